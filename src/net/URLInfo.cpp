#include "net/URLInfo.h"

#include <string>

#include "core/Numerals.h"

NoSchemeError::NoSchemeError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing Scheme.")) {}
NoAuthorityError::NoAuthorityError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing Authority.")) {}
NoUserInfoError::NoUserInfoError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing UserInfo.")) {}
NoHostError::NoHostError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing Host.")) {}
NoPortError::NoPortError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing Port.")) {}
NoPathError::NoPathError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing Path.")) {}
NoQueryError::NoQueryError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing Query.")) {}
NoFragmentError::NoFragmentError() : InvalidURLInfoUse(U8("URLInfo: Attempt to use missing Fragment.")) {}
InvalidPortNumber::InvalidPortNumber() : InvalidURLInfoUse(U8("URLInfo: Invalid port number.")) {}

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

} // namespace

URLInfo::URLInfo(const UStringRef<UTF8>& text) noexcept
    : begin_(text.begin()), end_(text.IsEmpty() ? text.begin() : text.end()) {
  Scan();
}

URLInfo::URLInfo(ConstData bytes)
    : begin_(bytes.Start()), end_(bytes.IsEmpty() ? bytes.Start() : bytes.End()) {
  for (const unsigned char* p = begin_; p < end_; ++p)
    if (*p >= 0x80)
      throw URLInfoNonAscii();
  Scan();
}

void URLInfo::Scan() noexcept {
  const unsigned char* bracketOpen = nullptr;
  const unsigned char* bracketClose = nullptr;
  for (const unsigned char* p = begin_; p < end_; ++p) {
    switch (*p) {
    case '#':
      fragmentStart_ = p;
      return;
    case '/':
      if (queryStart_ != nullptr)
        break;
      if (p == begin_ || (schemeEnd_ != nullptr && p == schemeEnd_ + 1)) {
        pathStart_ = p;
      } else if (authorityStart_ == nullptr && pathStart_ != nullptr && pathStart_ == p - 1) {
        authorityStart_ = pathStart_;
        pathStart_ = nullptr;
      } else if (authorityStart_ != nullptr && pathStart_ == nullptr) {
        pathStart_ = p;
      }
      break;
    case ':':
      if (pathStart_ != nullptr || queryStart_ != nullptr)
        break;
      if (authorityStart_ != nullptr) {
        if (bracketOpen == nullptr || bracketClose != nullptr)
          portSeparator_ = p;
      } else if (schemeEnd_ == nullptr) {
        schemeEnd_ = p;
      }
      break;
    case '?':
      if (queryStart_ == nullptr && !IsOpaque())
        queryStart_ = p;
      break;
    case '@':
      if (authorityStart_ != nullptr && pathStart_ == nullptr && queryStart_ == nullptr) {
        userInfoEnd_ = p;
        portSeparator_ = nullptr;
      }
      break;
    case '[':
      if (authorityStart_ != nullptr && pathStart_ == nullptr && bracketOpen == nullptr)
        bracketOpen = p;
      break;
    case ']':
      if (bracketOpen != nullptr)
        bracketClose = p;
      break;
    default:
      break;
    }
  }
}

bool URLInfo::IsOpaque() const noexcept {
  return schemeEnd_ != nullptr && authorityStart_ == nullptr && pathStart_ == nullptr;
}

const unsigned char* URLInfo::EndOfPath() const noexcept {
  if (queryStart_ != nullptr)
    return queryStart_;
  if (fragmentStart_ != nullptr)
    return fragmentStart_;
  return end_;
}

bool URLInfo::HasRelativePath() const noexcept {
  return authorityStart_ == nullptr && pathStart_ == nullptr && AfterScheme() < EndOfPath();
}

bool URLInfo::HasPath() const noexcept {
  return pathStart_ != nullptr || HasRelativePath();
}

const unsigned char* URLInfo::EndOfAuthority() const {
  if (authorityStart_ == nullptr)
    throw NoAuthorityError();
  return pathStart_ != nullptr ? pathStart_ : EndOfPath();
}

bool URLInfo::HasPort() const noexcept {
  return authorityStart_ != nullptr && portSeparator_ != nullptr && portSeparator_ + 1 < EndOfAuthority();
}

bool URLInfo::HasBracketedHost() const noexcept {
  if (authorityStart_ == nullptr)
    return false;
  const UStringRef<UTF8> host = UHost();
  return host.SizeInUnits() >= 2 && host.begin()[0] == '[' && host.end()[-1] == ']';
}

UStringRef<UTF8> URLInfo::Scheme() const {
  if (schemeEnd_ == nullptr)
    throw NoSchemeError();
  return UStringRef<UTF8>(begin_, schemeEnd_);
}

URLEncodedData URLInfo::SchemeSpecificPart() const {
  if (schemeEnd_ == nullptr)
    throw NoSchemeError();
  return URLEncodedData(UStringRef<UTF8>(schemeEnd_ + 1, fragmentStart_ != nullptr ? fragmentStart_ : end_));
}

URLEncodedData URLInfo::Authority() const {
  const unsigned char* end = EndOfAuthority();
  return URLEncodedData(UStringRef<UTF8>(authorityStart_ + 2, end));
}

URLEncodedData URLInfo::UserInfo() const {
  if (authorityStart_ == nullptr)
    throw NoAuthorityError();
  if (userInfoEnd_ == nullptr)
    throw NoUserInfoError();
  return URLEncodedData(UStringRef<UTF8>(authorityStart_ + 2, userInfoEnd_));
}

UStringRef<UTF8> URLInfo::UHost() const {
  if (authorityStart_ == nullptr)
    throw NoHostError();
  const unsigned char* start = userInfoEnd_ != nullptr ? userInfoEnd_ + 1 : authorityStart_ + 2;
  const unsigned char* end = portSeparator_ != nullptr ? portSeparator_ : EndOfAuthority();
  return UStringRef<UTF8>(start, end < start ? start : end);
}

UStringRef<UTF8> URLInfo::UnbracketedHost() const {
  const UStringRef<UTF8> host = UHost();
  if (HasBracketedHost())
    return UStringRef<UTF8>(host.begin() + 1, host.end() - 1);
  return host;
}

uint32_t URLInfo::Port() const {
  if (!HasPort())
    throw NoPortError();
  uint32_t port = 0;
  if (TryReadAsciiDecimalNumeral(ConstData(portSeparator_ + 1, EndOfAuthority()), port) !=
      ReadNumeralResult::Read)
    throw InvalidPortNumber();
  return port;
}

URLPath URLInfo::Path() const {
  if (!HasPath())
    throw NoPathError();
  const unsigned char* start = pathStart_ != nullptr ? pathStart_ : AfterScheme();
  return URLPath(UStringRef<UTF8>(start, EndOfPath()));
}

URLEncodedData URLInfo::Query() const {
  if (queryStart_ == nullptr)
    throw NoQueryError();
  return URLEncodedData(UStringRef<UTF8>(queryStart_ + 1, fragmentStart_ != nullptr ? fragmentStart_ : end_));
}

URLEncodedData URLInfo::Fragment() const {
  if (fragmentStart_ == nullptr)
    throw NoFragmentError();
  return URLEncodedData(UStringRef<UTF8>(fragmentStart_ + 1, end_));
}

UStringRef<UTF8> URLInfo::UTextWithoutFragment() const noexcept {
  return UStringRef<UTF8>(begin_, fragmentStart_ != nullptr ? fragmentStart_ : end_);
}

int Compare(const URLInfo& a, const URLInfo& b) {
  // Presence orders before the part itself; a missing part sorts first.
  if (a.HasScheme() != b.HasScheme())
    return a.HasScheme() ? 1 : -1;
  if (a.HasScheme()) {
    const UStringRef<UTF8> sa = a.Scheme(), sb = b.Scheme();
    if (!(sa == sb))
      return sa < sb ? -1 : 1;
  }
  if (a.IsOpaque() != b.IsOpaque())
    return a.IsOpaque() ? 1 : -1;
  if (a.IsOpaque())
    return Compare(a.SchemeSpecificPart(), b.SchemeSpecificPart());
  if (a.HasAuthority() != b.HasAuthority())
    return a.HasAuthority() ? 1 : -1;
  if (a.HasAuthority())
    if (const int c = Compare(a.Authority(), b.Authority()); c != 0)
      return c;
  if (a.HasPath() != b.HasPath())
    return a.HasPath() ? 1 : -1;
  if (a.HasPath())
    if (const int c = Compare(a.Path(), b.Path()); c != 0)
      return c;
  if (a.HasQuery() != b.HasQuery())
    return a.HasQuery() ? 1 : -1;
  if (a.HasQuery())
    if (const int c = Compare(a.Query(), b.Query()); c != 0)
      return c;
  if (a.HasFragment() != b.HasFragment())
    return a.HasFragment() ? 1 : -1;
  return a.HasFragment() ? Compare(a.Fragment(), b.Fragment()) : 0;
}

bool operator==(const URLInfo& a, const URLInfo& b) {
  if (a.HasScheme() != b.HasScheme())
    return false;
  if (a.HasScheme() && !(a.Scheme() == b.Scheme()))
    return false;
  if (a.IsOpaque() != b.IsOpaque())
    return false;
  if (a.IsOpaque())
    return a.SchemeSpecificPart() == b.SchemeSpecificPart();
  if (a.HasAuthority() != b.HasAuthority())
    return false;
  if (a.HasAuthority() && !(a.Authority() == b.Authority()))
    return false;
  if (a.HasPath() != b.HasPath())
    return false;
  if (a.HasPath() && !(a.Path() == b.Path()))
    return false;
  if (a.HasQuery() != b.HasQuery())
    return false;
  if (a.HasQuery() && !(a.Query() == b.Query()))
    return false;
  if (a.HasFragment() != b.HasFragment())
    return false;
  return !a.HasFragment() || a.Fragment() == b.Fragment();
}

// ----------------------------------------------------------------------------------------------------------

URL operator+(const URLInfo& reference, const URLInfo& base) {
  const URLInfo& r = reference;
  const URLInfo& b = base;
  URLBuilder builder;
  if (r.HasScheme()) {
    builder.Scheme(r.Scheme());
    if (r.HasAuthority())
      builder.Authority(r.Authority());
    if (r.HasPath())
      builder.Path(RemoveDotSegments(r.Path()).Text());
    if (r.HasQuery())
      builder.Query(r.Query());
  } else if (r.HasAuthority()) {
    builder.Authority(r.Authority());
    if (r.HasPath())
      builder.Path(RemoveDotSegments(r.Path()).Text());
    if (r.HasQuery())
      builder.Query(r.Query());
    if (b.HasScheme())
      builder.Scheme(b.Scheme());
  } else {
    if (r.HasPath()) {
      if (r.Path().IsAbsolute())
        builder.Path(RemoveDotSegments(r.Path()).Text());
      else
        builder.Path(RemoveDotSegments(MergePaths(b, r)).Text());
      if (r.HasQuery())
        builder.Query(r.Query());
    } else {
      if (b.HasPath())
        builder.Path(b.Path().Text());
      if (r.HasQuery())
        builder.Query(r.Query());
      else if (b.HasQuery())
        builder.Query(b.Query());
    }
    if (b.HasAuthority())
      builder.Authority(b.Authority());
    if (b.HasScheme())
      builder.Scheme(b.Scheme());
  }
  if (r.HasFragment())
    builder.Fragment(r.Fragment());
  return builder.Finish();
}

CopiedURLPath MergePaths(const URLInfo& base, const URLInfo& reference) {
  const UStringRef<UTF8> relative = reference.HasPath() ? reference.Path().Text() : UStringRef<UTF8>();
  if (base.HasAuthority() && !base.HasPath()) {
    CopiedUString<UTF8> merged(U8("/"));
    merged += relative;
    return CopiedURLPath(merged.Ref());
  }
  if (base.HasPath()) {
    const UStringRef<UTF8> path = base.Path().Text();
    const unsigned char* const begin = path.begin();
    const unsigned char* p = path.IsEmpty() ? begin : path.end();
    while (p > begin && p[-1] != '/')
      --p;
    if (p > begin) {
      CopiedUString<UTF8> merged(UStringRef<UTF8>(begin, p));
      merged += relative;
      return CopiedURLPath(merged.Ref());
    }
  }
  return CopiedURLPath(relative);
}

// ----------------------------------------------------------------------------------------------------------

void RemoveLastURLPathSegment(CopiedUString<UTF8>& output) {
  if (output.IsEmpty())
    return;
  const unsigned char* b = output.begin();
  const unsigned char* e = output.end();
  if (e[-1] == '/')
    --e;
  const unsigned char* p = e;
  while (p > b && p[-1] != '/')
    --p;
  // p is just after the last "/" (cut the "/" too), or the start when there is none (empty the output).
  output = UStringRef<UTF8>(b, p > b ? p - 1 : b);
}

AutoUString<UTF8> FirstURLPathComponent(const UStringRef<UTF8>& path) {
  if (path.IsEmpty())
    return AutoUString<UTF8>();
  const unsigned char* p = path.begin() + 1;
  while (p < path.end() && *p != '/')
    ++p;
  return MakeUString(UStringRef<UTF8>(path.begin(), p));
}

CopiedURLPath RemoveDotSegments(URLPath path) {
  const UStringRef<UTF8> text = path.Text();
  std::string input(text.begin(), text.IsEmpty() ? text.begin() : text.end());
  CopiedUString<UTF8> output;
  while (!input.empty()) {
    if (StartsWith(input, "../")) {
      input.erase(0, 3);
    } else if (StartsWith(input, "./")) {
      input.erase(0, 2);
    } else if (StartsWith(input, "/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (StartsWith(input, "/../")) {
      input.erase(0, 3);
      RemoveLastURLPathSegment(output);
    } else if (input == "/..") {
      input = "/";
      RemoveLastURLPathSegment(output);
    } else if (input == ".." || input == ".") {
      break;
    } else {
      const std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      const std::size_t n = next == std::string::npos ? input.size() : next;
      output += EncodingCast<UStringRef<UTF8>>(ConstData(input.data(), static_cast<uint32_t>(n)));
      input.erase(0, n);
    }
  }
  return CopiedURLPath(output.Ref());
}
