// The QRNRelay program.

#include "platform/ThreadLocal.h"
#include "relay/server/RelayHTTPServerLogger.h"
#include "relay/startup/RunRelayService.h"
#include "relay/startup/SystemService.h"

int main(int argc, char** argv) {
  // Before anything reads the locale or starts a thread.
  FixProcessLocale();
  SetNewHandler();
  RelayHTTPServerLogger::Install();
  SystemService service(U8("QRNRelay"), U8("Kelvar Enterprise QRNRelay"), &RunRelayService, &Stop);
  return service.RegisterService(argc, argv);
}
