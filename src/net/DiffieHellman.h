#pragma once

// The finite-field Diffie-Hellman groups of RFC 7919 (appendix A) that a TLS server offers for ephemeral key
// exchange, held as constant bytes rather than generated, so every context uses a well-known safe prime. The
// server contexts take the 3072-bit group; the others are there for the same use.

#include "core/Holders.h"
#include "crypto/EncryptionCredentials.h"

struct dh_st;

namespace DiffieHellman {
struct DisposeDH {
  void Dispose(dh_st* group) const noexcept;
};

// Each call gives a new object holding the group's p and g = 2; OpenSSLError when it cannot be built.
Owned<dh_st*, DisposeDH> RFC7919_ffdhe2048();
Owned<dh_st*, DisposeDH> RFC7919_ffdhe3072();
Owned<dh_st*, DisposeDH> RFC7919_ffdhe4096();
Owned<dh_st*, DisposeDH> RFC7919_ffdhe6144();
Owned<dh_st*, DisposeDH> RFC7919_ffdhe8192();

// The same groups as key-parameter objects, the form TLS contexts take (SSL_CTX_set0_tmp_dh_pkey).
AutoEVP_PKEY RFC7919_ffdhe2048_PKEY();
AutoEVP_PKEY RFC7919_ffdhe3072_PKEY();
AutoEVP_PKEY RFC7919_ffdhe4096_PKEY();
AutoEVP_PKEY RFC7919_ffdhe6144_PKEY();
AutoEVP_PKEY RFC7919_ffdhe8192_PKEY();
} // namespace DiffieHellman
