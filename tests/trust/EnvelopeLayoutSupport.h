#pragma once

// Where the parts of an enveloped message made by "openssl smime -encrypt -binary -stream -outform DER
// -aes256" lie, for the decryptor's test and benchmark to cut, swap or read them. Header-only and without the
// test framework, so that the benchmark can include it too.

#include <cstddef>
#include <string>

namespace TestSupport {

// Offset of a definite element's end, the element starting at `at`.
inline std::size_t ElementEnd(const std::string& der, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der.at(i)); };
  std::size_t length = byte(at + 1);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | byte(at + 2 + i);
    header += count;
  }
  return at + header + length;
}

// 30 80, OID, A0 80, 30 80, 02 01 00, then the recipient SET at 20; after it 30 80, the data OID and the
// 31-byte AlgorithmIdentifier of AES-256-CBC, whose last 16 bytes are the IV.
constexpr std::size_t kSetAt = 20;
inline std::size_t HeaderLength(const std::string& message) {
  return ElementEnd(message, kSetAt) + 2 + 11 + 31;
}

} // namespace TestSupport
