#pragma once
// The parts of a URL text (RFC 3986), found in one pass without copying or validating. A URLInfo views the
// text it was made from, which must outlive it.
#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/URL.h"
#include "net/URLEncoder.h"
#include "net/URLPath.h"
#include "text/Exceptions.h"

class InvalidURLInfoUse : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};
class NoSchemeError : public InvalidURLInfoUse {
public:
  NoSchemeError();
};
class NoAuthorityError : public InvalidURLInfoUse {
public:
  NoAuthorityError();
};
class NoUserInfoError : public InvalidURLInfoUse {
public:
  NoUserInfoError();
};
class NoHostError : public InvalidURLInfoUse {
public:
  NoHostError();
};
class NoPortError : public InvalidURLInfoUse {
public:
  NoPortError();
};
class NoPathError : public InvalidURLInfoUse {
public:
  NoPathError();
};
class NoQueryError : public InvalidURLInfoUse {
public:
  NoQueryError();
};
class NoFragmentError : public InvalidURLInfoUse {
public:
  NoFragmentError();
};
class InvalidPortNumber : public InvalidURLInfoUse {
public:
  InvalidPortNumber();
};
class URLInfoNonAscii : public DebuggableException {};

class URLInfo {
public:
  explicit URLInfo(const URL& url) noexcept : URLInfo(url.UTextWithFragment()) {}
  explicit URLInfo(const UStringRef<UTF8>& text) noexcept;
  // Every byte must be below 0x80, else URLInfoNonAscii.
  explicit URLInfo(ConstData bytes);

  bool IsOpaque() const noexcept;
  bool HasRelativePath() const noexcept;
  bool HasPath() const noexcept;
  bool HasScheme() const noexcept { return schemeEnd_ != nullptr; }
  bool HasAuthority() const noexcept { return authorityStart_ != nullptr; }
  bool HasUserInfo() const noexcept { return authorityStart_ != nullptr && userInfoEnd_ != nullptr; }
  bool HasPort() const noexcept;
  bool HasQuery() const noexcept { return queryStart_ != nullptr; }
  bool HasFragment() const noexcept { return fragmentStart_ != nullptr; }
  bool HasBracketedHost() const noexcept;

  UStringRef<UTF8> Scheme() const;
  URLEncodedData SchemeSpecificPart() const;
  const unsigned char* EndOfAuthority() const;
  URLEncodedData Authority() const;
  URLEncodedData UserInfo() const;
  UStringRef<UTF8> UHost() const;
  UStringRef<UTF8> UnbracketedHost() const;
  uint32_t Port() const;
  URLPath Path() const;
  URLEncodedData Query() const;
  URLEncodedData Fragment() const;
  UStringRef<UTF8> UTextWithoutFragment() const noexcept;

  friend bool operator==(const URLInfo& a, const URLInfo& b);
  // The order whose equivalence is ==: the parts in the order == compares them, each as == compares it.
  friend int Compare(const URLInfo& a, const URLInfo& b);

private:
  void Scan() noexcept;
  const unsigned char* AfterScheme() const noexcept { return schemeEnd_ ? schemeEnd_ + 1 : begin_; }
  const unsigned char* EndOfPath() const noexcept;

  const unsigned char* begin_;
  const unsigned char* end_;
  // Each null when the part is missing.
  const unsigned char* schemeEnd_ = nullptr;
  const unsigned char* authorityStart_ = nullptr;
  const unsigned char* userInfoEnd_ = nullptr;
  const unsigned char* portSeparator_ = nullptr;
  const unsigned char* pathStart_ = nullptr;
  const unsigned char* queryStart_ = nullptr;
  const unsigned char* fragmentStart_ = nullptr;
};

// Reference resolution (RFC 3986 section 5.2), the reference on the left. It differs from the RFC where
// the scanner finds a scheme the RFC would not ("dir/a:b"), where an empty last segment meets ".." (see
// RemoveDotSegments), in normalising the path of every result with a host, in dropping an empty query and
// in rebuilding the authority from its parts (an invalid port text is dropped).
URL operator+(const URLInfo& reference, const URLInfo& base);
// The reference's path put after the base path's last "/".
CopiedURLPath MergePaths(const URLInfo& base, const URLInfo& reference);

// Dot-segment removal of RFC 3986 section 5.2.4, except that an empty last segment of the output is removed
// together with the segment before it.
CopiedURLPath RemoveDotSegments(URLPath path);
void RemoveLastURLPathSegment(CopiedUString<UTF8>& output);
// A leading "/" if there is one, then every byte up to the next "/".
AutoUString<UTF8> FirstURLPathComponent(const UStringRef<UTF8>& path);
