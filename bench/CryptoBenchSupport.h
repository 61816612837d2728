#pragma once

// Set-up shared by the benchmarks of the crypto binding. The library is opened from ./cryptolib below the
// build directory, or from QRN_BENCH_CRYPTO_DIR.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/UString.h"
#include "crypto/OpenSSLInitialization.h"
#include "platform/FileLocation.h"

namespace BenchSupport {

// A file location from a path text.
inline FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

// Opens and sets up the crypto library once per process.
inline void InitializeCrypto() {
  static const bool done = [] {
    const char* dir = std::getenv("QRN_BENCH_CRYPTO_DIR");
    const FileLocation directory = Location(dir != nullptr ? dir : "cryptolib");
    InitializeOpenSSL(false, &directory);
    return true;
  }();
  (void)done;
}

} // namespace BenchSupport
