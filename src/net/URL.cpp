#include "net/URL.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "net/URLInfo.h"
#include "text/PercentEncoding.h"

namespace {

using TextView::Ref;

bool IsAscii(ConstData bytes) noexcept {
  for (const unsigned char b : bytes)
    if (b >= 0x80)
      return false;
  return true;
}

// A relative path whose first segment holds ":" would read back as a scheme: escape its colons.
AutoUString<UTF8> EncodeColonInFirstComponent(const UStringRef<UTF8>& path) {
  AutoUString<UTF8> first = FirstURLPathComponent(path);
  const UStringRef<UTF8> rest(path.begin() + first.SizeInUnits(), path.end());
  if (std::memchr(first.begin(), ':', first.SizeInUnits()) == nullptr)
    return MakeUString(path);
  AutoUString<UTF8> result = PercentEncodeUTF8(first.Ref(), URLEncoder::SegmentNc());
  result += rest;
  return result;
}

} // namespace

// ----------------------------------------------------------------------------------------------------------

URL::URL(ConstData bytes) {
  if (!IsAscii(bytes))
    throw URLNonAscii();
  text_ = EncodingCast<UStringRef<UTF8>>(bytes);
}

URL& URL::operator=(ConstData bytes) {
  if (!IsAscii(bytes))
    throw URLNonAscii();
  text_ = EncodingCast<UStringRef<UTF8>>(bytes);
  return *this;
}

bool operator==(const URL& a, const URL& b) {
  if (a.text_.Ref() == b.text_.Ref())
    return true;
  return URLInfo(a) == URLInfo(b);
}

bool operator<(const URL& a, const URL& b) {
  // Equal texts parse alike; only differing texts need the parts.
  if (a.text_.Ref() == b.text_.Ref())
    return false;
  return Compare(URLInfo(a), URLInfo(b)) < 0;
}

URL& URL::operator+=(const URL& base) {
  URL resolved = *this + base;
  *this = std::move(resolved);
  return *this;
}

bool URL::EndsWith(const UStringRef<UTF8>& name) const {
  const unsigned char* const begin = text_.begin();
  const unsigned char* const end = text_.IsEmpty() ? begin : text_.end();
  const unsigned char* p = end;
  while (p > begin && p[-1] != '/')
    --p;
  return PercentDecodeUTF8(UStringRef<UTF8>(p, end)).Ref() == name;
}

URL operator+(const URL& reference, const URL& base) {
  return URLInfo(reference) + URLInfo(base);
}

// ----------------------------------------------------------------------------------------------------------

URL MakeRelativeURLFromFileName(const UStringRef<UTF8>& name) {
  URLBuilder builder;
  return builder.Path().Add(name).End().Finish();
}

URL MakeRelativeURLFromDirectoryName(const UStringRef<UTF8>& name) {
  URLBuilder builder;
  return builder.Path().Add(name).Add(U8("")).End().Finish();
}

URL AddFileName(const URL& base, const UStringRef<UTF8>& name) {
  return MakeRelativeURLFromFileName(name) + base;
}

URL AddFileName(const URLInfo& base, const UStringRef<UTF8>& name) {
  const URL relative = MakeRelativeURLFromFileName(name);
  return URLInfo(relative) + base;
}

URL AddDirectoryName(const URL& base, const UStringRef<UTF8>& name) {
  return MakeRelativeURLFromDirectoryName(name) + base;
}

URL AddDirectoryName(const URLInfo& base, const UStringRef<UTF8>& name) {
  const URL relative = MakeRelativeURLFromDirectoryName(name);
  return URLInfo(relative) + base;
}

URL MakeURLHttpsIfRequested(const URL& url, bool https) {
  if (!https)
    return url;
  return URLBuilder(url).Scheme("https").Finish();
}

URL MakeURLHttp(const URL& url) {
  return URLBuilder(url).Scheme("http").Finish();
}

AutoUString<UTF8> URLForLog(const URL& url) {
  static const char* const kUnreadable = "(unreadable URL)";
  const auto copy = [](const UStringRef<UTF8>& text) {
    AutoUString<UTF8> out;
    out += text;
    return out;
  };
  const URLInfo info(url);
  if (!info.HasAuthority()) {
    // Without an authority there is no user information to drop, but the text may still be a credential
    // that failed to parse as one ("user:secret@host").
    const std::string_view text = TextView::StdView(url.UTextWithFragment());
    return copy(TextView::Ref(text.find('@') == std::string_view::npos ? text : kUnreadable));
  }
  try {
    URLBuilder builder(info);
    builder.RemoveUserInfo();
    return copy(builder.Finish().UTextWithFragment());
  } catch (const std::exception&) {
    // A port that is not a numeral, say: the text is not shown, whatever it holds.
    return copy(TextView::Ref(kUnreadable));
  }
}

// ----------------------------------------------------------------------------------------------------------

URLBuilder::URLBuilder(const URL& url) {
  Init(URLInfo(url));
}

URLBuilder::URLBuilder(const URLInfo& info) {
  Init(info);
}

void URLBuilder::Init(const URLInfo& info) {
  if (info.HasScheme())
    scheme_ = CopiedUString<UTF8>(info.Scheme());
  if (info.IsOpaque()) {
    opaque_ = CopiedUString<UTF8>(info.SchemeSpecificPart().Text());
  } else {
    if (info.HasUserInfo())
      userInfo_ = CopiedUString<UTF8>(info.UserInfo().Text());
    if (info.HasAuthority())
      Host(info.UHost());
    if (info.HasPort())
      port_ = info.Port();
    if (info.HasPath())
      path_ = CopiedUString<UTF8>(info.Path().Text());
    if (info.HasQuery())
      query_ = CopiedUString<UTF8>(info.Query().Text());
  }
  if (info.HasFragment())
    fragment_ = CopiedUString<UTF8>(info.Fragment().Text());
}

URLBuilder& URLBuilder::Reset() {
  *this = URLBuilder();
  return *this;
}

URLBuilder& URLBuilder::Scheme(const UStringRef<UTF8>& scheme) {
  scheme_ = CopiedUString<UTF8>(scheme);
  return *this;
}

URLBuilder& URLBuilder::Scheme(const char* scheme) {
  return Scheme(Ref(scheme));
}

URLBuilder& URLBuilder::RemoveScheme() {
  scheme_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::OpaquePart(URLEncodedData part) {
  opaque_ = CopiedUString<UTF8>(part.Text());
  return *this;
}

URLBuilder& URLBuilder::RemoveOpaquePart() {
  opaque_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::Authority(URLEncodedData authority) {
  RemoveAuthority();
  const unsigned char* const begin = authority.begin();
  const unsigned char* const end = authority.IsEmpty() ? begin : authority.end();
  const unsigned char* at = begin;
  while (at < end && *at != '@')
    ++at;
  const bool hasUserInfo = at < end;
  const unsigned char* const hostStart = hasUserInfo ? at + 1 : begin;
  const unsigned char* p = hostStart;
  if (end - hostStart >= 2 && *hostStart == '[') {
    const unsigned char* close = hostStart;
    while (close < end && *close != ']')
      ++close;
    if (close < end)
      p = close + 1;
  }
  while (p < end && *p != ':')
    ++p;
  if (hasUserInfo) {
    const ConstData userInfo(begin, at);
    if (!IsAscii(userInfo))
      throw URLEncodedDataNonAscii();
    userInfo_ = CopiedUString<UTF8>(UStringRef<UTF8>(begin, at));
  }
  Host(UStringRef<UTF8>(hostStart, p));
  if (p < end) {
    uint32_t port = 0;
    if (TryReadAsciiDecimalNumeral(ConstData(p + 1, end), port) == ReadNumeralResult::Read)
      port_ = port;
  }
  return *this;
}

URLBuilder& URLBuilder::RemoveAuthority() {
  userInfo_.MakeNull();
  host_.MakeNull();
  port_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::UserInfo(const UStringRef<UTF8>& userInfo) {
  userInfo_ = CopiedUString<UTF8>(PercentEncodeUTF8(userInfo, URLEncoder::UserInfo()));
  return *this;
}

URLBuilder& URLBuilder::UserInfo(URLEncodedData userInfo) {
  userInfo_ = CopiedUString<UTF8>(userInfo.Text());
  return *this;
}

URLBuilder& URLBuilder::RemoveUserInfo() {
  userInfo_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::Host(const UStringRef<UTF8>& host) {
  const bool hasColon = !host.IsEmpty() && std::memchr(host.begin(), ':', host.SizeInUnits()) != nullptr;
  if (hasColon && *host.begin() != '[') {
    CopiedUString<UTF8> bracketed(U8("["));
    bracketed += host;
    bracketed += U8("]");
    host_ = std::move(bracketed);
  } else {
    host_ = CopiedUString<UTF8>(host);
  }
  return *this;
}

URLBuilder& URLBuilder::Host(const char* host) {
  return Host(Ref(host));
}

URLBuilder& URLBuilder::RemoveHost() {
  host_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::Port(uint32_t port) {
  port_ = port;
  return *this;
}

URLBuilder& URLBuilder::RemovePort() {
  port_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::Path(const UStringRef<UTF8>& path) {
  path_ = CopiedUString<UTF8>(path);
  return *this;
}

URLBuilder& URLBuilder::Path(const char* path) {
  const UStringRef<UTF8> text = Ref(path);
  if (!IsAscii(EncodingCast<ConstData>(text)))
    throw URLPathNonAscii();
  return Path(text);
}

URLPathBuilder URLBuilder::Path() {
  return path_ ? URLPathBuilder(*this, URLPath(path_->Ref())) : URLPathBuilder(*this);
}

URLBuilder& URLBuilder::RemovePath() {
  path_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::Query(const UStringRef<UTF8>& query) {
  query_ = CopiedUString<UTF8>(PercentEncodeUTF8(query, URLEncoder::Query()));
  return *this;
}

URLQueryBuilder URLBuilder::Query() {
  return query_ ? URLQueryBuilder(*this, URLEncodedData(query_->Ref())) : URLQueryBuilder(*this);
}

URLBuilder& URLBuilder::Query(URLEncodedData query) {
  query_ = CopiedUString<UTF8>(query.Text());
  return *this;
}

URLBuilder& URLBuilder::RemoveQuery() {
  query_.MakeNull();
  return *this;
}

URLBuilder& URLBuilder::Fragment(const UStringRef<UTF8>& fragment) {
  fragment_ = CopiedUString<UTF8>(PercentEncodeUTF8(fragment, URLEncoder::Fragment()));
  return *this;
}

URLBuilder& URLBuilder::Fragment(URLEncodedData fragment) {
  fragment_ = CopiedUString<UTF8>(fragment.Text());
  return *this;
}

URLBuilder& URLBuilder::RemoveFragment() {
  fragment_.MakeNull();
  return *this;
}

URL URLBuilder::Finish() const {
  AutoUString<UTF8> text;
  if (scheme_) {
    text += scheme_->Ref();
    text += U8(":");
  }
  if (opaque_) {
    text += opaque_->Ref();
  } else {
    if (host_) {
      text += U8("//");
      if (userInfo_) {
        text += userInfo_->Ref();
        text += U8("@");
      }
      text += host_->Ref();
      if (port_) {
        text += U8(":");
        text += EncodingCast<UStringRef<UTF8>>(MakeAsciiDecimalNumeral(*port_, 1).AsConstData());
      }
    }
    if (path_) {
      const UStringRef<UTF8> path = path_->Ref();
      if (host_) {
        // Always absolute and free of dot segments below a host.
        CopiedUString<UTF8> absolute(U8("/"));
        absolute += URLPath(path).RelativePart().Text();
        text += RemoveDotSegments(URLPath(absolute.Ref())).Text();
      } else if (!scheme_ && !URLPath(path).IsAbsolute()) {
        text += EncodeColonInFirstComponent(path).Ref();
      } else {
        // Without a host, a path that starts with "//" would read back as an authority; "/." keeps it a path
        // and goes again when dot segments are removed.
        if (path.SizeInUnits() >= 2 && path.begin()[0] == '/' && path.begin()[1] == '/')
          text += U8("/.");
        text += path;
      }
    }
    if (query_ && !query_->IsEmpty()) {
      text += U8("?");
      text += query_->Ref();
    }
  }
  if (fragment_) {
    text += U8("#");
    text += fragment_->Ref();
  }
  return URL(text.Ref());
}
