#pragma once

// Owners of the crypto library's certificate and key objects, and the certificate-and-key pair a TLS
// server context is built from (and reports are decrypted with); for a server without a configured
// certificate, a throw-away self-signed pair. Disposal goes through the binding like every other call.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/Bytes.h"
#include "core/Holders.h"

struct DisposeX509Handle {
  void Dispose(X509* certificate) const noexcept;
};
struct DisposeEVP_PKEYHandle {
  void Dispose(EVP_PKEY* key) const noexcept;
};

class AutoX509 : public Owned<X509*, DisposeX509Handle> {
public:
  using Owned::Owned;
  static void DisposeX509(X509* certificate) noexcept;
};

class AutoEVP_PKEY : public Owned<EVP_PKEY*, DisposeEVP_PKEYHandle> {
public:
  using Owned::Owned;
  static void DisposeEVP_PKEY(EVP_PKEY* key) noexcept;
};

// A certificate and its private key, both owned; either may be null. Copies duplicate both objects (a null
// part stays null), so every value owns its own; moving hands them over.
struct EncryptionCredentials {
  EncryptionCredentials() = default;
  EncryptionCredentials(const EncryptionCredentials& other);
  EncryptionCredentials(EncryptionCredentials&& other) noexcept;
  EncryptionCredentials& operator=(const EncryptionCredentials& other);
  EncryptionCredentials& operator=(EncryptionCredentials&& other) noexcept;
  ~EncryptionCredentials() = default;

  AutoX509 certificate;
  AutoEVP_PKEY privateKey;
};

// A new 4096-bit RSA key (exponent 65537) and a version-1 certificate of it, self-signed with SHA-256:
// subject and issuer are one common-name entry of the bytes taken as US-ASCII, valid from now for 3650 days,
// with a random positive serial number. Takes seconds of CPU.
EncryptionCredentials GenericEncryptionCredentials(ConstData commonName);
