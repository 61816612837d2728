#pragma once

// The relay's HTTP server logger: the server, its writing pool, the socket layer and the TLS context builders
// report through HTTPServerLogger::s_logger, and in the relay their lines belong in the relay's own named
// logs, the TLS audit lines as audit records. The process installs the one instance at start-up (Install),
// before any server exists.

#include "core/Text.h"
#include "httpserver/HTTPServerLogger.h"

class RelayHTTPServerLogger : public HTTPServerLogger {
public:
  // Each writes one line, only while its log ("critical", "debug", "audit-ssl") is written; errors of the
  // log layer pass to the caller.
  void Critical(const UStringRef<UTF8>& line) override;
  void Debug(const UStringRef<UTF8>& line) override;
  bool DebugEnabled() const override;
  // An audit line of message version 0, priority "INFO", no user, source, label, type or address.
  void AuditSSL(const UStringRef<UTF8>& line) override;

  // The process's instance (never destroyed: threads may log until the very end).
  static RelayHTTPServerLogger& The();
  // Makes The() the server logger of the process.
  static void Install();
};
