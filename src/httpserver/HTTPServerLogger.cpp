/*
 * Holds the process-wide logger pointer and bridges the socket layer's log lines to whichever
 * logger is installed.
 */
#include "httpserver/HTTPServerLogger.h"

#include "net/ServerLog.h"
#include "platform/NamedLogLine.h"

namespace {
NamedLogHTTPServerLogger namedLogLogger;

// Log failures never reach the socket layer.
void ToServerLogger(ServerLog::Level level, const UStringRef<UTF8>& line) noexcept {
  // An exception leaving this noexcept function would end the process; a line that cannot be
  // logged is dropped instead.
  try {
    if (level == ServerLog::Level::Critical)
      HTTPServerLogger::s_logger->Critical(line);
    else
      HTTPServerLogger::s_logger->Debug(line);
  } catch (...) {
  }
}
} // namespace

HTTPServerLogger* HTTPServerLogger::s_logger = &namedLogLogger;

HTTPServerLogger::~HTTPServerLogger() = default;

void HTTPServerLogger::Install(HTTPServerLogger* logger) noexcept {
  // The logger is not owned: it must outlive its use here. The pointer is set before the writer
  // that reads it.
  s_logger = logger != nullptr ? logger : &namedLogLogger;
  ServerLog::SetWriter(logger != nullptr ? &ToServerLogger : nullptr);
}

void NamedLogHTTPServerLogger::Critical(const UStringRef<UTF8>& line) {
  WriteNamedLogLine(U8("critical"), line);
}

void NamedLogHTTPServerLogger::Debug(const UStringRef<UTF8>& line) {
  WriteNamedLogLine(U8("debug"), line);
}

void NamedLogHTTPServerLogger::AuditSSL(const UStringRef<UTF8>& line) {
  WriteNamedLogLine(U8("audit-ssl"), line);
}
