#pragma once

// The certificate-and-key pair a TLS server context is built from (and reports are decrypted with); for a
// server without a configured certificate, a throw-away self-signed pair.

#include <functional>

#include "core/Bytes.h"
#include "crypto/OpenSSLHolders.h"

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
EncryptionCredentials GenericEncryptionCredentials(ConstData commonName,
                                                   const std::function<bool()>& goOn = {});
