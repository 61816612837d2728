#pragma once

// The HTTP server's logging interface. The server, its writing pool, the socket layer and the TLS context
// builders all log through the one process-wide instance; the service installs its own before it builds the
// server, and tests install a recording one. Until then the instance writes to the named logs "critical",
// "debug" and "audit-ssl".

#include "core/Text.h"

class HTTPServerLogger {
public:
  virtual ~HTTPServerLogger();
  virtual void Critical(const UStringRef<UTF8>& line) = 0;
  virtual void Debug(const UStringRef<UTF8>& line) = 0;
  virtual void AuditSSL(const UStringRef<UTF8>& line) = 0;
  // False when Debug lines go nowhere: the lines made for every request are then not made at all.
  virtual bool DebugEnabled() const { return true; }

  // Makes logger the process's instance (null puts back the named-log one) and routes the socket layer's
  // lines to it. Not for use while a server runs.
  static void Install(HTTPServerLogger* logger) noexcept;

  // Never null.
  static HTTPServerLogger* s_logger;
};

// Writes each line to the named log of its level.
class NamedLogHTTPServerLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>& line) override;
  void Debug(const UStringRef<UTF8>& line) override;
  void AuditSSL(const UStringRef<UTF8>& line) override;
};
