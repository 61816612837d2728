#pragma once

// X.509 extensions and authority key identifiers: their owners, the registration of extension types of our
// own, encoding values into extensions, the key-usage extension, the authority key identifier that names a
// certificate's key, and the library's cache of a certificate's decoded extensions (subject key identifier,
// key usage), which must be filled before those values are read.

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/Holders.h"
#include "crypto/OpenSSLError.h"

class RegisterX509ExtensionType_Failed : public OpenSSLError {};
class DuplicateX509Extension_Failed : public OpenSSLError {};
class MakeX509Extension_Failed : public OpenSSLError {};
class NewAuthorityKeyID_Failed : public OpenSSLError {};
class MakeAuthorityKeyID_Failed : public OpenSSLError {};

struct DisposeX509ExtensionHandle {
  void Dispose(X509_EXTENSION* extension) const noexcept;
};
struct DisposeAuthorityKeyIDHandle {
  void Dispose(AUTHORITY_KEYID* identifier) const noexcept;
};

class AutoX509Extension : public Owned<X509_EXTENSION*, DisposeX509ExtensionHandle> {
public:
  using Owned::Owned;
  static void DisposeX509Extension(X509_EXTENSION* extension) noexcept;
};

class AutoAuthorityKeyID : public Owned<AUTHORITY_KEYID*, DisposeAuthorityKeyIDHandle> {
public:
  using Owned::Owned;
  static void DisposeAuthorityKeyID(AUTHORITY_KEYID* identifier) noexcept;
};

// Makes the library know an extension type of ours; answers the method's NID. The method must live as long as
// the process.
int RegisterX509ExtensionType(X509V3_EXT_METHOD* method);
AutoX509Extension DuplicateX509Extension(X509_EXTENSION* extension);
// Encodes the value with the registered method of the NID.
AutoX509Extension MakeX509Extension(int nid, bool critical, void* value);
// The authority-key-identifier extension, not critical.
AutoX509Extension MakeX509Extension(AUTHORITY_KEYID* identifier);
// The critical key usage whose named bit i is bit i of the mask (0 digitalSignature ... 5 keyCertSign, 6
// cRLSign, 7 encipherOnly, 8 decipherOnly).
AutoX509Extension MakeKeyUsageExtension(unsigned long mask);

AutoAuthorityKeyID NewAuthorityKeyID();
// The key identifier only: a copy of the certificate's subject key identifier, without issuer or serial
// number. MakeAuthorityKeyID_Failed for a null certificate or one without a subject key identifier.
AutoAuthorityKeyID MakeAuthorityKeyID(X509* certificate);

// Fills the library's cache of the certificate's decoded extensions; nothing for null.
void CacheExtensions(X509* certificate);
