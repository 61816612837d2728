#pragma once

// Owners of the crypto library's certificate and key objects, and the certificate-and-key pair a TLS
// server context is built from.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/Holders.h"

struct DisposeX509 {
  void Dispose(X509* certificate) const noexcept { X509_free(certificate); }
};
struct DisposeEVP_PKEY {
  void Dispose(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

using AutoX509 = Owned<X509*, DisposeX509>;
using AutoEVP_PKEY = Owned<EVP_PKEY*, DisposeEVP_PKEY>;

// A certificate and its private key, both owned; either may be null.
struct EncryptionCredentials {
  AutoX509 certificate;
  AutoEVP_PKEY privateKey;
};
