#pragma once

// The finite-field Diffie-Hellman group that the TLS server offers for ephemeral key exchange: the published
// 3072-bit group of RFC 7919 (appendix A.2), held as constant bytes rather than generated, so every context
// uses a well-known safe prime.

#include "core/Holders.h"
#include "crypto/EncryptionCredentials.h"

struct dh_st;

namespace DiffieHellman {
struct DisposeDH {
  void Dispose(dh_st* group) const noexcept;
};

// A new object holding p (3072 bits) and g = 2; OpenSSLError when it cannot be built.
Owned<dh_st*, DisposeDH> RFC7919_ffdhe3072();
// The same group as a key-parameter object, the form TLS contexts take.
AutoEVP_PKEY RFC7919_ffdhe3072_PKEY();
} // namespace DiffieHellman
