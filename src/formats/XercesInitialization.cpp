/*
 * Brings the Xerces library up and gives back an owner that shuts it down again. InitializeXerces
 * passes the real start-up call to StartWith, which runs it, logs a failure and throws on; the
 * owner is made only after the call has returned, so a failed start never leads to Terminate. A
 * panic during start-up reaches StartWith as an exception thrown by the handler given to the
 * library.
 */
#include "formats/XercesInitialization.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <exception>
#include <string>

#include "formats/internal/XercesStart.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"

XercesPanicError::XercesPanicError(const char* reason)
    : reason_(reason != nullptr ? reason : "Unknown reason") {}

void XercesCPanicHandler::panic(const xercesc_3_2::PanicHandler::PanicReasons reason) {
  throw XercesPanicError(xercesc_3_2::PanicHandler::getPanicReasonString(reason));
}

XercesCPanicHandler& XercesCPanicHandler::Instance() {
  // Built on the first call and kept until static destruction, so the pointer given to Initialize
  // stays good while the service runs.
  static XercesCPanicHandler handler;
  return handler;
}

void DisposeByTerminate::operator()() const {
  xercesc_3_2::XMLPlatformUtils::Terminate();
}

namespace {

void Critical(const std::string& line) {
  WriteNamedLogLine(U8("critical"), EncodingCast<UStringRef<UTF8>>(line.c_str()));
}

void InitializeLibrary() {
  xercesc_3_2::XMLPlatformUtils::Initialize(xercesc_3_2::XMLUni::fgXercescDefaultLocale, nullptr,
                                            &XercesCPanicHandler::Instance(), nullptr);
}

} // namespace

OwnedFunctionInvocation<DisposeByTerminate> XercesInternal::StartWith(void (*initialize)()) {
  try {
    initialize();
  } catch (const XercesPanicError& e) {
    Critical("Got Xerces panic at initialization: " + e.Reason());
    throw XercesPanicError(e);
  } catch (const std::exception& e) {
    Critical(std::string("Got exception initializing Xerces: ") + e.what());
    // Only the text goes on; the caller can no longer tell which exception type was thrown.
    throw CopiedStdException(e.what());
  } catch (...) {
    // Xerces' own XMLException does not derive from std::exception, so it ends up here and its
    // text is not logged.
    Critical("Got exception initializing Xerces");
    throw;
  }
  return SeizeFunctionInvocation(DisposeByTerminate());
}

OwnedFunctionInvocation<DisposeByTerminate> InitializeXerces() {
  return XercesInternal::StartWith(&InitializeLibrary);
}
