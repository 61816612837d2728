#pragma once

// What the fuzz targets share: a check that aborts (so libFuzzer keeps the input) naming the line that
// failed, a server logger that drops every line (and one that checks each), and the crypto set-up
// (QRN_FUZZ_CRYPTO_DIR names the directory of libQRNcrypto.so; default build/cryptolib).

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/OpenSSLInitialization.h"
#include "httpserver/HTTPServerLogger.h"

namespace FuzzSupport {

inline void Check(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

class QuietLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>&) override {}
  void Debug(const UStringRef<UTF8>&) override {}
  void AuditSSL(const UStringRef<UTF8>&) override {}
};

// A log line holds no control byte: a client's bytes must never reach a log raw (terminal escapes, NUL, a
// forged line break).
inline void CheckLogLine(const unsigned char* line, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    Check(line[i] >= 0x20 && line[i] != 0x7F);
}

// Silent, and checks every line it is given.
class CleanLineLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>& line) override { CheckLogLine(line.begin(), line.SizeInBytes()); }
  void Debug(const UStringRef<UTF8>& line) override { CheckLogLine(line.begin(), line.SizeInBytes()); }
  void AuditSSL(const UStringRef<UTF8>& line) override { CheckLogLine(line.begin(), line.SizeInBytes()); }
};

// Loads the crypto library once per process.
inline void InitializeCrypto() {
  static const bool done = [] {
    const char* dir = std::getenv("QRN_FUZZ_CRYPTO_DIR");
    const std::string path = dir != nullptr ? dir : "build/cryptolib";
    const auto* b = reinterpret_cast<const uint8_t*>(path.data());
    const FileLocation directory(UStringRef<UTF8>(b, b + path.size()));
    InitializeOpenSSL(false, &directory);
    return true;
  }();
  (void)done;
}

} // namespace FuzzSupport
