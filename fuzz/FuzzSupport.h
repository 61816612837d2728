#pragma once

// What the fuzz targets share: a check that aborts (so libFuzzer keeps the input) naming the line that
// failed, and a server logger that drops every line.

#include <cstdio>
#include <cstdlib>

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

} // namespace FuzzSupport
