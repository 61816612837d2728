#include "net/ServerLog.h"

#include <atomic>

#include "platform/NamedLogLine.h"

namespace ServerLog {
namespace {
std::atomic<Writer> installed{nullptr};

void Write(Level level, const UStringRef<UTF8>& line) noexcept {
  const Writer writer = installed.load();
  if (writer != nullptr)
    writer(level, line);
  else
    WriteNamedLogLine(level == Level::Critical ? U8("critical") : U8("debug"), line);
}
} // namespace

void SetWriter(Writer writer) noexcept {
  installed.store(writer);
}

void Critical(const UStringRef<UTF8>& line) noexcept {
  Write(Level::Critical, line);
}

void Debug(const UStringRef<UTF8>& line) noexcept {
  Write(Level::Debug, line);
}
} // namespace ServerLog
