#pragma once

// Owners of the crypto library's certificate and key objects. Disposal goes through the binding like every
// other call.

#include <openssl/evp.h>
#include <openssl/x509.h>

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
