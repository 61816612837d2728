#pragma once

// The outermost shell of the relay process: detaching from the terminal, the signal dispositions, the one
// service-wide stop event and the call of the run function, inside which everything else happens.
//
// A stop signal only writes a byte to a pipe (all a signal handler may safely do); an ordinary thread reads
// it and calls the stop function, which logs and sets the stop event. The run function starts that thread
// once its log works (DeliverStopRequests); a signal that arrives earlier waits in the pipe, so no stop
// request and no stop line is lost.
//
// Ended child processes are reaped by the SIGCHLD handler as soon as they end, so code that waits for a
// child of its own must take "no such child" (ECHILD) as "ended"; the exit status is gone by then.

#include "core/UString.h"
#include "platform/Event.h"

// Set once a stop was requested, never reset. Components that must end on a stop get it by reference.
extern UnixPlatform::Event stopEvent;

class SystemService {
public:
  SystemService(const UStringRef<UTF8>& name, const UStringRef<UTF8>& displayName, void (*run)(),
                void (*stop)());
  virtual ~SystemService();
  SystemService(const SystemService&) = delete;
  SystemService& operator=(const SystemService&) = delete;

  // Detaches (fork, setsid, fork, setsid; "/" as working directory; descriptors 0 to 2 on /dev/null) unless
  // some argument is exactly "-noservice", installs the signal dispositions, stores the stop function and
  // calls the run function. Returns 0 in the detaching parents at once; 1 when a fork fails; in the service
  // process, once the run function has returned, the status it set (SetExitStatus), 0 by default.
  int RegisterService(int argc, char** argv);

  // The status the service process ends with; the run function sets it when the start failed.
  static void SetExitStatus(int status);
  // From now on stop requests, those that came before too, reach the stop function. The run function
  // calls it once the stop function can log; until then requests wait.
  static void DeliverStopRequests();

  UStringRef<UTF8> Name() const { return name_.Ref(); }
  UStringRef<UTF8> DisplayName() const { return displayName_.Ref(); }

private:
  CopiedUString<UTF8> name_;
  CopiedUString<UTF8> displayName_;
  void (*run_)();
  void (*stop_)();
};

// The relay's stop function: the critical line "QRN Relay received stop request" (when that log is
// written), then stopEvent is set. Runs on the stop thread, never inside a signal handler.
void Stop();
