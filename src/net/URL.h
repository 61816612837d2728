#pragma once
// The URL value (its text only; parts are found on demand by URLInfo) and the builder that assembles a URL
// from parts.
#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/URLEncoder.h"
#include "net/URLPath.h"

class URLNonAscii : public DebuggableException {};
class URLPathNonAscii : public DebuggableException {};
class URLEncodedDataNonAscii : public DebuggableException {};

class URL {
public:
  URL() = default;
  // Every byte must be below 0x80, else URLNonAscii.
  explicit URL(ConstData bytes);
  URL(const UStringRef<UTF8>& text) : text_(text) {} // NOLINT: implicit by design, no check
  URL& operator=(ConstData bytes);
  URL& operator=(const UStringRef<UTF8>& text) {
    text_ = text;
    return *this;
  }

  UStringRef<UTF8> UTextWithFragment() const noexcept { return text_.Ref(); }

  // Equal texts, or equal parts as URLInfo compares them.
  friend bool operator==(const URL& a, const URL& b);
  friend bool operator<(const URL& a, const URL& b);

private:
  CopiedUString<UTF8> text_;
};

class URLBuilder {
public:
  URLBuilder() = default;

  URLBuilder& Reset();
  URLBuilder& Scheme(const UStringRef<UTF8>& scheme);
  URLBuilder& Scheme(const char* scheme);
  URLBuilder& RemoveScheme();
  URLBuilder& OpaquePart(URLEncodedData part);
  URLBuilder& RemoveOpaquePart();
  // Replaces user info, host and port by those of the encoded authority text; the empty text gives an empty
  // host and neither user info nor port.
  URLBuilder& Authority(URLEncodedData authority);
  URLBuilder& RemoveAuthority();
  URLBuilder& UserInfo(URLEncodedData userInfo);
  URLBuilder& RemoveUserInfo();
  // Never percent-encoded; a text with ":" not already in brackets is put in brackets (an IPv6 literal).
  URLBuilder& Host(const UStringRef<UTF8>& host);
  URLBuilder& Host(const char* host);
  URLBuilder& RemoveHost();
  URLBuilder& Port(uint32_t port);
  URLBuilder& RemovePort();
  // The path, already encoded.
  URLBuilder& Path(const UStringRef<UTF8>& path);
  // ASCII only, else URLPathNonAscii.
  URLBuilder& Path(const char* path);
  // A path builder bound to this builder, starting from the current path.
  URLPathBuilder Path();
  URLBuilder& RemovePath();
  URLBuilder& Query(URLEncodedData query);
  URLBuilder& RemoveQuery();
  URLBuilder& Fragment(URLEncodedData fragment);
  URLBuilder& RemoveFragment();

  // Renders the URL; the builder keeps its parts.
  URL Finish() const;

private:
  NullOr<CopiedUString<UTF8>> scheme_;
  NullOr<CopiedUString<UTF8>> opaque_;
  NullOr<CopiedUString<UTF8>> userInfo_;
  NullOr<CopiedUString<UTF8>> host_;
  NullOr<uint32_t> port_;
  NullOr<CopiedUString<UTF8>> path_;
  NullOr<CopiedUString<UTF8>> query_;
  NullOr<CopiedUString<UTF8>> fragment_;
};
