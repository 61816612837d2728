#pragma once

// HTTP Basic authentication (RFC 7617): the client side answers a server's or proxy's challenge with an
// Authorization value, the server side reads the user name and password out of one. Basic is the only
// scheme answered; Negotiate, NTLM and Digest offers are recognised and passed over.

#include <cstdint>

#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "crypto/ClientAuthenticationCredentials.h"
#include "net/SocketAddress.h"

// A user name and password; the password's bytes are overwritten before its storage is released.
struct BasicAuthCredentials {
  BasicAuthCredentials() = default;
  BasicAuthCredentials(const UStringRef<UTF8>& user, const UStringRef<UTF8>& password)
      : user(user), password(password) {}
  BasicAuthCredentials(const BasicAuthCredentials&) = default;
  BasicAuthCredentials& operator=(const BasicAuthCredentials&) = default;
  ~BasicAuthCredentials();

  CopiedUString<UTF8> user;
  CopiedUString<UTF8> password;
};

class AuthenticationHandler {
public:
  // Every text empty, numbers 0, flags false, scheme name "None".
  AuthenticationHandler();
  AuthenticationHandler(const UStringRef<UTF8>& proxyUser, const UStringRef<UTF8>& proxyPassword,
                        const UStringRef<UTF8>& proxyOther, const UStringRef<UTF8>& serverUser,
                        const UStringRef<UTF8>& serverPassword, const UStringRef<UTF8>& serverOther,
                        unsigned short number, bool basicRefused, bool otherFlag,
                        ResolveHostAddressesOrderingMode orderingMode);
  ~AuthenticationHandler();

  // Replaces the settings and empties the cached text when any of them differs; otherwise changes nothing.
  void Set(const UStringRef<UTF8>& proxyUser, const UStringRef<UTF8>& proxyPassword,
           const UStringRef<UTF8>& proxyOther, const UStringRef<UTF8>& serverUser,
           const UStringRef<UTF8>& serverPassword, const UStringRef<UTF8>& serverOther, unsigned short number,
           bool basicRefused, bool otherFlag, ResolveHostAddressesOrderingMode orderingMode);

  // Answers the challenges (one per line) of a response's authenticate fields. True with authorization and
  // realm set when Basic was offered, permitted and not refused, and the credentials for the status (the
  // proxy's for 407, the server's otherwise) are both non-empty; false with the outputs untouched otherwise.
  bool GetAuthorization(const UStringRef<UTF8>& unused1, const UStringRef<UTF8>& challenges,
                        const UStringRef<UTF8>& unused2, CopiedUString<UTF8>& authorization,
                        CopiedUString<UTF8>& realm, bool basicPermitted, int status);

  // "Basic " and the Base64 of user ":" password.
  AutoUString<UTF8> EncodeBasicAuthorization(const UStringRef<UTF8>& user,
                                             const UStringRef<UTF8>& password) const;

  // "None", "Not supported" or "basic".
  UStringRef<UTF8> SchemeName() const noexcept { return schemeName_.Ref(); }
  bool BasicOffered() const noexcept { return basicOffered_; }
  UStringRef<UTF8> CachedText() const noexcept { return cachedText_.Ref(); }

private:
  CopiedUString<UTF8> proxyUser_;
  CopiedUString<UTF8> proxyPassword_;
  CopiedUString<UTF8> proxyOther_;
  CopiedUString<UTF8> serverUser_;
  CopiedUString<UTF8> serverPassword_;
  CopiedUString<UTF8> serverOther_;
  unsigned short number_ = 0;
  bool basicRefused_ = false;
  bool basicOffered_ = false;
  bool otherFlag_ = false;
  ClientAuthenticationCredentials clientCredentials_;
  ResolveHostAddressesOrderingMode orderingMode_ = ResolveHostAddressesOrderingMode(0);
  CopiedUString<UTF8> schemeName_;
  CopiedUString<UTF8> cachedText_;
};

// The credentials in the Base64 text that follows "Basic " (the caller strips it): bytes outside the Base64
// alphabet are skipped, the first ":" divides user from password. Null without ":" or when either part is
// not well-formed UTF-8.
NullOr<BasicAuthCredentials> ParseBasicAuth(const UStringRef<UTF8>& encoded);
