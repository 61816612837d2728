// The QRNRelay program.

#include <sys/stat.h>

#include "platform/ThreadLocal.h"
#include "startup/RunRelayService.h"
#include "startup/SystemService.h"
#include "startup/internal/ServiceSignals.h"

int main(int argc, char** argv) {
  // Before any thread exists: each thread inherits the block, and a stop signal from now on is a stop
  // request once the handlers are in place, never the end of the process.
  ServiceSignals::BlockStopSignals();
  // Before any file exists. The registration database, the logs and the stored keys are the relay's own;
  // what it serves to others is given its mode where it is made.
  ::umask(027);
  // Before anything reads the locale or starts a thread.
  FixProcessLocale();
  SetNewHandler();
  SystemService service(U8("QRNRelay"), U8("Kelvar Enterprise QRNRelay"), &RunRelayService, &Stop);
  return service.RegisterService(argc, argv);
}
