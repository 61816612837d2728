/*
 * Routes the HTTP server's log lines to named logs: plain lines go through LogLine, and TLS audit
 * lines are streamed into a record whose unused fields are left empty.
 */
#include "relayserver/RelayHTTPServerLogger.h"

#include <limits>

#include "log/AuditFields.h"
#include "log/NamedLog.h"

namespace {

// Outside every named range, so the writers give the empty field.
template <class Enum>
constexpr Enum None() {
  return static_cast<Enum>(std::numeric_limits<uint32_t>::max());
}

} // namespace

void RelayHTTPServerLogger::Critical(const UStringRef<UTF8>& line) {
  LogLine(U8("critical"), line);
}

void RelayHTTPServerLogger::Debug(const UStringRef<UTF8>& line) {
  LogLine(U8("debug"), line);
}

bool RelayHTTPServerLogger::DebugEnabled() const {
  return IsLogging(U8("debug"));
}

void RelayHTTPServerLogger::AuditSSL(const UStringRef<UTF8>& line) {
  const UStringRef<UTF8> log = U8("audit-ssl");
  // Asked before the handler is built, so no record is put together for a log that is not written.
  if (!IsLogging(log))
    return;
  LogStreamHandler(log, AuditMessageVersion1, AuditPriorityInfo, U8(""), None<AuditEventSource>(),
                   None<AuditEventLabel>(), None<AuditEventType>(), U8(""), U8(""))
      << line;
}

RelayHTTPServerLogger& RelayHTTPServerLogger::The() {
  // The language runs this initialisation once, even when several threads ask first together.
  static RelayHTTPServerLogger* const instance = new RelayHTTPServerLogger;
  return *instance;
}

void RelayHTTPServerLogger::Install() {
  HTTPServerLogger::Install(&The());
}
