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
#include "net/URLQueryBuilder.h"

class URLInfo;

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
  // A strict weak order whose equivalence is ==: the parts that == compares, each decoded as == decodes
  // it, so "/%41" and "/A" are one key of a map. It is not the byte order of the texts.
  friend bool operator<(const URL& a, const URL& b);

  // This URL, as a reference, resolved against the base.
  URL& operator+=(const URL& base);
  // Whether the text after the last "/" (the whole text when there is none), percent-decoded, is the name
  // byte for byte. An unfinished escape at the end stays as it stands.
  bool EndsWith(const UStringRef<UTF8>& name) const;

private:
  CopiedUString<UTF8> text_;
};

// The reference resolved against the base (the reference is the left operand).
URL operator+(const URL& reference, const URL& base);

class URLBuilder {
public:
  URLBuilder() = default;
  // Filled from the parts of the URL; a port text that is not a numeral throws InvalidPortNumber.
  explicit URLBuilder(const URL& url);
  explicit URLBuilder(const URLInfo& info);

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
  // Plain text, percent-encoded with URLEncoder::UserInfo.
  URLBuilder& UserInfo(const UStringRef<UTF8>& userInfo);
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
  // Plain text, percent-encoded with URLEncoder::Query.
  URLBuilder& Query(const UStringRef<UTF8>& query);
  URLBuilder& Query(URLEncodedData query);
  // A query builder bound to this builder, starting from the current query.
  URLQueryBuilder Query();
  URLBuilder& RemoveQuery();
  // Plain text, percent-encoded with URLEncoder::Fragment.
  URLBuilder& Fragment(const UStringRef<UTF8>& fragment);
  URLBuilder& Fragment(URLEncodedData fragment);
  URLBuilder& RemoveFragment();

  // Renders the URL; the builder keeps its parts.
  URL Finish() const;

  bool HasPath() const noexcept { return !path_.IsNull(); }

private:
  void Init(const URLInfo& info);

  NullOr<CopiedUString<UTF8>> scheme_;
  NullOr<CopiedUString<UTF8>> opaque_;
  NullOr<CopiedUString<UTF8>> userInfo_;
  NullOr<CopiedUString<UTF8>> host_;
  NullOr<uint32_t> port_;
  NullOr<CopiedUString<UTF8>> path_;
  NullOr<CopiedUString<UTF8>> query_;
  NullOr<CopiedUString<UTF8>> fragment_;
};

// The name as one path segment (a "/" in it escaped, a "%" kept), no scheme and no host.
URL MakeRelativeURLFromFileName(const UStringRef<UTF8>& name);
// As MakeRelativeURLFromFileName, followed by "/".
URL MakeRelativeURLFromDirectoryName(const UStringRef<UTF8>& name);
// The name put in place of the base's last segment; the base's query goes.
URL AddFileName(const URL& base, const UStringRef<UTF8>& name);
URL AddFileName(const URLInfo& base, const UStringRef<UTF8>& name);
URL AddDirectoryName(const URL& base, const UStringRef<UTF8>& name);
URL AddDirectoryName(const URLInfo& base, const UStringRef<UTF8>& name);
// The URL unchanged when https is false; otherwise rebuilt with the scheme "https", which also normalises
// the path of a URL with a host and drops an empty query.
URL MakeURLHttpsIfRequested(const URL& url, bool https);
// The URL rebuilt with the scheme "http".
URL MakeURLHttp(const URL& url);
// The only form of a URL that goes into a log line or an error text: its text without the user information.
// A text that does not parse as a URL with an authority is given as "(unreadable URL)" when it holds an "@",
// since it may hold a password anywhere.
AutoUString<UTF8> URLForLog(const URL& url);
