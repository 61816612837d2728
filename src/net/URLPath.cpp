/*
 * Walks, compares, builds and rewrites percent-encoded URL paths without decoding them, except
 * where names are compared or a last name is returned. URLPathLoop steps over the segments by
 * pointers into the path's text, and URLPathComponent splits each one into name and parameters.
 * URLPathBuilder joins segments in its own string, and a bound one passes the result to its
 * URLBuilder only on End(). The free functions combine the two: they read with a loop and write
 * through a builder. Views and loops hold no text of their own, so the text they came from must
 * stay alive and unchanged.
 */
#include "net/URLPath.h"

#include <stdexcept>

#include "net/URL.h"
#include "net/URLEncoder.h"
#include "net/URLInfo.h"
#include "text/PercentEncoding.h"

namespace {

const unsigned char* FindSlash(const unsigned char* p, const unsigned char* end) noexcept {
  while (p < end && *p != '/')
    ++p;
  return p;
}

bool IsAscii(ConstData bytes) noexcept {
  for (const unsigned char b : bytes)
    if (b >= 0x80)
      return false;
  return true;
}

} // namespace

// ----------------------------------------------------------------------------------------------------------

URLPath URLPath::RelativePart() const noexcept {
  // Drops a single "/" only: "//a" gives "/a", whose first segment is empty.
  if (IsAbsolute())
    return URLPath(UStringRef<UTF8>(text_.begin() + 1, text_.end()));
  return *this;
}

URL URLPath::URL() const {
  return ::URL(text_);
}

bool operator==(const URLPath& a, const URLPath& b) {
  if (a.text_ == b.text_)
    return true;
  // The loops below skip a leading "/", so without this test "/a" and "a" would compare equal.
  if (a.IsAbsolute() != b.IsAbsolute())
    return false;
  URLPathLoop la(a, URLPathLoop::AtStart());
  URLPathLoop lb(b, URLPathLoop::AtStart());
  for (; !la.Finished() && !lb.Finished(); ++la, ++lb)
    if (!(la.Current() == lb.Current()))
      return false;
  // The loop stops at the shorter path, so both must be finished: "a" against "a/b" ends with only
  // the first one finished.
  return la.Finished() && lb.Finished();
}

int Compare(const URLPath& a, const URLPath& b) noexcept {
  if (a.text_ == b.text_)
    return 0;
  if (a.IsAbsolute() != b.IsAbsolute())
    return a.IsAbsolute() ? 1 : -1;
  URLPathLoop la(a, URLPathLoop::AtStart());
  URLPathLoop lb(b, URLPathLoop::AtStart());
  for (; !la.Finished() && !lb.Finished(); ++la, ++lb)
    if (const int c = Compare(la.Current(), lb.Current()); c != 0)
      return c;
  // All shared segments are equal here. For "a" against "a/b" this is 0 - 1 = -1, so the path with
  // fewer segments comes first; two finished loops give 0.
  return (la.Finished() ? 0 : 1) - (lb.Finished() ? 0 : 1);
}

URL CopiedURLPath::URL() const {
  return ::URL(text_.Ref());
}

// ----------------------------------------------------------------------------------------------------------

URLPathComponent::URLPathComponent(const unsigned char* begin, const unsigned char* end) noexcept {
  // Splits at the first ";" or "?": "a;x?y" gives the name "a" and the parameters ";x?y". Without
  // a separator the parameters are empty but still placed at the end of the name. Text() and the
  // steps of URLPathLoop rely on that, as they take the segment's end from the parameters.
  const unsigned char* p = begin;
  while (p < end && *p != ';' && *p != '?')
    ++p;
  name_ = UStringRef<UTF8>(begin, p);
  parameters_ = UStringRef<UTF8>(p, end < p ? p : end);
}

URLPathComponent::URLPathComponent(ConstData segment) noexcept
    : URLPathComponent(segment.Start(), segment.IsEmpty() ? segment.Start() : segment.End()) {}

URLPathComponent::URLPathComponent(const UStringRef<UTF8>& segment) noexcept
    : URLPathComponent(segment.begin(), segment.IsEmpty() ? segment.begin() : segment.end()) {}

bool operator==(const URLPathComponent& a, const URLPathComponent& b) noexcept {
  // Only the names are compared as encoded data: the name "%41" matches "A", but the parameters
  // ";%41" and ";A" differ.
  return URLEncodedData(a.name_) == URLEncodedData(b.name_) && a.parameters_ == b.parameters_;
}

int Compare(const URLPathComponent& a, const URLPathComponent& b) noexcept {
  if (const int c = Compare(URLEncodedData(a.name_), URLEncodedData(b.name_)); c != 0)
    return c;
  if (a.parameters_ == b.parameters_)
    return 0;
  return a.parameters_ < b.parameters_ ? -1 : 1;
}

// ----------------------------------------------------------------------------------------------------------

URLPathLoop::URLPathLoop(const URLPath& path, AtStart) noexcept {
  // first_ and last_ bound the path without its leading "/" and point into the caller's text. Both
  // "/" and the empty path leave an empty range, so the loop starts out finished.
  const UStringRef<UTF8> range = path.RelativePart().Text();
  first_ = range.begin();
  last_ = range.IsEmpty() ? range.begin() : range.end();
  finished_ = range.IsEmpty();
  if (!finished_)
    current_ = URLPathComponent(first_, FindSlash(first_, last_));
}

URLPathLoop::URLPathLoop(const URLPath& path, AtEnd) noexcept {
  const UStringRef<UTF8> range = path.RelativePart().Text();
  first_ = range.begin();
  last_ = range.IsEmpty() ? range.begin() : range.end();
  finished_ = range.IsEmpty();
  if (!finished_) {
    // Goes back to just after the last "/". For "a/b/" it does not move at all, and the current
    // segment is the empty one at the end.
    const unsigned char* p = last_;
    while (p > first_ && p[-1] != '/')
      --p;
    current_ = URLPathComponent(p, last_);
  }
}

URLPathLoop& URLPathLoop::operator++() noexcept {
  // Finishing is final: once finished_ is set, neither ++ nor -- moves the loop again, though
  // Current() keeps the last segment visited.
  if (finished_)
    return *this;
  const unsigned char* segmentEnd = current_.Text().end();
  if (segmentEnd >= last_) {
    finished_ = true;
    return *this;
  }
  // The segment ended before last_, so segmentEnd is on a "/". In "a/" the next segment starts at
  // last_ and is empty; the step after that finishes the loop.
  const unsigned char* next = segmentEnd + 1;
  current_ = URLPathComponent(next, FindSlash(next, last_));
  return *this;
}

URLPathLoop& URLPathLoop::operator--() noexcept {
  if (finished_)
    return *this;
  const unsigned char* segmentStart = current_.Text().begin();
  // Stepping back from the first segment finishes the loop instead of staying there.
  if (segmentStart <= first_) {
    finished_ = true;
    return *this;
  }
  const unsigned char* end = segmentStart - 1; // the "/" before the current segment
  const unsigned char* p = end;
  while (p > first_ && p[-1] != '/')
    --p;
  current_ = URLPathComponent(p, end);
  return *this;
}

bool operator==(const URLPathLoop& a, const URLPathLoop& b) noexcept {
  // Finished loops are equal whatever paths they walked. Otherwise the positions in memory are
  // compared, not the segments' text, so loops over two copies of the same path differ.
  if (a.finished_ && b.finished_)
    return true;
  return !a.finished_ && !b.finished_ && a.current_.Text().begin() == b.current_.Text().begin();
}

// ----------------------------------------------------------------------------------------------------------

URLPathBuilder& URLPathBuilder::Reset() {
  path_ = CopiedUString<UTF8>();
  return *this;
}

URLPathBuilder& URLPathBuilder::Absolute() {
  // An empty path becomes "/", and a path already starting with "/" is left alone.
  if (path_.IsEmpty() || *path_.begin() != '/') {
    CopiedUString<UTF8> absolute(U8("/"));
    absolute += path_.Ref();
    path_ = std::move(absolute);
  }
  return *this;
}

URLPathBuilder& URLPathBuilder::Relative() {
  if (!path_.IsEmpty() && *path_.begin() == '/')
    path_ = UStringRef<UTF8>(path_.begin() + 1, path_.end());
  return *this;
}

void URLPathBuilder::StartSegment() {
  // No separator goes into an empty path or after a "/", so a segment added after Absolute() on an
  // empty path gives "/a", not "//a".
  if (!path_.IsEmpty() && path_.end()[-1] != '/')
    path_ += U8("/");
}

URLPathBuilder& URLPathBuilder::Add(const UStringRef<UTF8>& segment) {
  StartSegment();
  path_ += PercentEncodeUTF8(segment, URLEncoder::PChar()).Ref();
  return *this;
}

URLPathBuilder& URLPathBuilder::Add(const UStringRef<UTF8>& name, const UStringRef<UTF8>& parameters) {
  StartSegment();
  path_ += PercentEncodeUTF8(name, URLEncoder::PChar()).Ref();
  // Written unencoded, because this is the mark at which URLPathComponent separates the parameters
  // from the name.
  path_ += U8(";");
  path_ += PercentEncodeUTF8(parameters, URLEncoder::PChar()).Ref();
  return *this;
}

URLPathBuilder& URLPathBuilder::Add(URLPath path) {
  StartSegment();
  // StartSegment leaves an empty path empty, so this test still tells whether anything was there
  // before. Adding "/a/b" to an empty path keeps "/a/b"; adding it to "x" gives "x/a/b".
  path_ += path_.IsEmpty() ? path.Text() : path.RelativePart().Text();
  return *this;
}

URLPathBuilder& URLPathBuilder::Add(ConstData segment) {
  // Checked before anything is appended, so a rejected segment leaves the path as it was.
  if (!IsAscii(segment))
    throw URLPathBuilderaNonAscii();
  return Add(EncodingCast<UStringRef<UTF8>>(segment));
}

URLPathBuilder& URLPathBuilder::Add(const char* segment) {
  const char* end = segment;
  // A null pointer skips the scan and is passed on as an empty range.
  while (end != nullptr && *end != '\0')
    ++end;
  return Add(ConstData(segment, end));
}

URLBuilder& URLPathBuilder::End() {
  if (builder_ == nullptr)
    throw std::logic_error("URLPathBuilder::End on a builder that is not bound");
  return builder_->Path(path_.Ref());
}

// ----------------------------------------------------------------------------------------------------------

URLPathComponent FirstComponent(const URLPath& path) {
  // The component returned is a view into the path's text, not a copy; the same holds for
  // LastComponent and PathComponent.
  const URLPathLoop loop(path, URLPathLoop::AtStart());
  if (loop.Finished())
    throw NoSuchURLPathComponent();
  return loop.Current();
}

URLPathComponent LastComponent(const URLPath& path) {
  const URLPathLoop loop(path, URLPathLoop::AtEnd());
  if (loop.Finished())
    throw NoSuchURLPathComponent();
  return loop.Current();
}

bool HasPathComponent(unsigned n, const URLPath& path) {
  URLPathLoop loop(path, URLPathLoop::AtStart());
  // Stops early when the path runs out. In "a/b", n = 1 stops on "b", while n = 2 finishes the
  // loop and yields false.
  for (unsigned i = 0; i < n && !loop.Finished(); ++i)
    ++loop;
  return !loop.Finished();
}

URLPathComponent PathComponent(unsigned n, const URLPath& path) {
  URLPathLoop loop(path, URLPathLoop::AtStart());
  for (unsigned i = 0; i < n && !loop.Finished(); ++i)
    ++loop;
  if (loop.Finished())
    throw NoSuchURLPathComponent();
  return loop.Current();
}

CopiedURLPath PopLastComponent(const URLPath& path) {
  URLPathBuilder builder;
  URLPathLoop loop(path, URLPathLoop::AtStart());
  // Adds a segment only once a later one is known to exist, except when the first is the only one.
  // Segments travel in their encoded form.
  while (!loop.Finished()) {
    builder.Add(URLPath(loop.Current().Text()));
    ++loop;
    if (loop.Finished())
      break;
    // Looks one segment further to learn whether the one after the current is the last, then steps
    // back. With "a/b/c", "a" is added, the loop reaches "c" and returns to "b"; "b" is added, the
    // second step finishes, and the result is "a/b". The step back works only because the loop has
    // not finished.
    ++loop;
    if (loop.Finished())
      break;
    --loop;
  }
  return CopiedURLPath(builder.Result().Text());
}

URL PopLastPathComponent(const URL& url) {
  const URLInfo info(url);
  const CopiedURLPath shorter = PopLastComponent(info.Path());
  return URLBuilder(info).Path(shorter.Text()).Finish();
}

void ReplacePathComonents(URLBuilder& builder, const URLPathComponent& old,
                          const URLPathComponent& replacement) {
  if (!builder.HasPath())
    return;
  URLPathBuilder bound = builder.Path();
  // The walk views a copy: the builder's path is rewritten underneath it.
  const CopiedURLPath original(bound.Result().Text());
  // Empties the text but keeps the binding to the builder, which End() below needs.
  bound.Reset();
  for (URLPathLoop loop(original, URLPathLoop::AtStart()); !loop.Finished(); ++loop) {
    const URLPathComponent& segment = loop.Current();
    // Wrapped in URLPath so that the encoded text is appended unchanged; the UStringRef overload
    // of Add would encode its "%" signs again.
    bound.Add(URLPath(segment == old ? replacement.Text() : segment.Text()));
  }
  bound.End();
}

CopiedURLPath ReplacePathComponent(const URLPath& path, const URLPathComponent& old,
                                   const URLPathComponent& replacement) {
  // A temporary URLBuilder lets the path go through the same replacement as a whole URL. The
  // result is copied out because the builder ends with this function.
  URLBuilder builder;
  builder.Path(path.Text());
  ReplacePathComonents(builder, old, replacement);
  return CopiedURLPath(builder.Path().Result().Text());
}

URL ReplacePathComponent(const URL& url, const URLPathComponent& old, const URLPathComponent& replacement) {
  URLBuilder builder(url);
  ReplacePathComonents(builder, old, replacement);
  return builder.Finish();
}

AutoUString<UTF8> LastComponentName(const URL& url) {
  return LastComponentName(URLInfo(url));
}

AutoUString<UTF8> LastComponentName(const URLInfo& info) {
  // Tested before Path() is called, so a URL without a path is reported by this exception and not
  // by NoPathError.
  if (!info.HasPath())
    throw URLHasNoLastComponent();
  const URLPathLoop loop(info.Path(), URLPathLoop::AtEnd());
  if (loop.Finished())
    throw URLHasNoLastComponent();
  // The limit counts decoded bytes, so "%20" uses one of the 256. out.Next() marks where the
  // decoded name ends.
  unsigned char name[256];
  Buffer out(Data(name, name + sizeof name));
  URLEncodedData(loop.Current().Name()).DecodeInto(out);
  return MakeUString(UStringRef<UTF8>(name, out.Next()));
}
