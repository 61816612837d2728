#pragma once

// Start and end of the Xerces-C library, which must be initialised once per process before any XML is read
// through it and terminated when the process is done with it. InitializeXerces does the first and hands back
// an owner whose destruction does the second, so an early return or an exception of the service's run still
// terminates the library. The library's panics, which would otherwise end the process, become
// XercesPanicError exceptions of the call that panicked.

#include <xercesc/util/PanicHandler.hpp>

#include <string>

#include "core/DebuggableException.h"
#include "core/Holders.h"

class XercesPanicError : public DebuggableException {
public:
  // A null reason reads "Unknown reason".
  explicit XercesPanicError(const char* reason);
  const std::string& Reason() const noexcept { return reason_; }

private:
  std::string reason_;
};

// Installed in the library for as long as it is initialised; one object for the whole process.
class XercesCPanicHandler : public xercesc_3_2::PanicHandler {
public:
  [[noreturn]] void panic(const xercesc_3_2::PanicHandler::PanicReasons reason) override;

  static XercesCPanicHandler& Instance();
};

struct DisposeByTerminate {
  void operator()() const;
};

// Logs a failure at "critical" and passes it on; nothing is then left to terminate.
OwnedFunctionInvocation<DisposeByTerminate> InitializeXerces();
