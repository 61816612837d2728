#pragma once

// Cryptographically secure random bytes and numbers from the crypto library's generator, and the one-call
// digests and digest tokens built on them: sequence numbers of
// client messages, boundaries, nonces, keys and time skews all come from here, never from rand() or a
// home-made generator. Every request is one RAND_bytes call for its whole length.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/Bytes.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "crypto/OpenSSLError.h"

// The crypto library could not deliver random bytes; nothing partial is returned.
class RAND_bytesFailed : public OpenSSLError {
public:
  ~RAND_bytesFailed() override;
};

std::vector<unsigned char> SecureRandomBytes(unsigned int count);
uint32_t SecureRandom32();
// 0 to max - 1 (0 when max is 0), by scaling a 32-bit draw in double precision: below max for every draw,
// not exactly uniform.
uint32_t SecureRandom32(uint32_t max);
uint64_t SecureRandom64();
// 0 to max inclusive, uniformly (draws outside the largest whole number of buckets are repeated).
uint64_t SecureRandom64(unsigned long long max);

// The digest of the bytes in one pass; NewDigestBIOFailed for a NID outside the six.
OpenSSLHashValue HashData(ConstData data, const EVP_MD* digest);
OpenSSLHashValue HashData(ConstData data, long nid);

// Base64 of the SHA-1 digest without its one pad: 27 characters. OpenSSLNotInitialized before set-up.
AutoUString<UTF8> SHA1Base64(ConstData data);
AutoUString<UTF8> SHA1Base64(const UStringRef<UTF8>& text);
// SHA1Base64 of the data followed directly by the salt.
AutoUString<UTF8> SHA1Base64Salted(ConstData data, ConstData salt);
AutoUString<UTF8> SHA1Base64Salted(const UStringRef<UTF8>& text, const UStringRef<UTF8>& salt);

namespace SecureRandomTesting {
// Replaces the byte source (same contract as RAND_bytes: 1 is success) until reset with an empty function.
void SetByteSource(std::function<int(unsigned char*, int)> source);
} // namespace SecureRandomTesting
