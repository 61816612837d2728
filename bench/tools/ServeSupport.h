#pragma once

// The start-up the bench servers share, so that what nginx is measured against starts as the relay does:
// paths in UTF-8, SIGINT and SIGTERM taken by a thread of their own that stops the server, SIGPIPE ignored,
// the open-file limit raised for many idle connections, a plain keep-alive server on 127.0.0.1 without an
// access log, and only critical lines (to standard error).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "httpserver/HTTPServer.h"
#include "net/IPAddress.h"
#include "startup/RelayRun.h"
#include "startup/RunRelayService.h"

namespace BenchServe {

class CriticalOnly : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>& line) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.SizeInBytes()),
                 reinterpret_cast<const char*>(line.begin()));
  }
  void Debug(const UStringRef<UTF8>&) override {}
  void AuditSSL(const UStringRef<UTF8>&) override {}
  bool DebugEnabled() const override { return false; }
};

// Before any thread starts, so that every thread has the stop signals blocked; they are waited for by
// RunUntilStopped.
inline sigset_t PrepareProcess() {
  FixProcessLocale();
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  uint64_t softLimit = 0;
  (void)RaiseOpenFileLimit(softLimit);
  return stopSignals;
}

inline HTTPServerConfiguration LoopbackConfiguration(const char* port) {
  HTTPServerConfiguration configuration;
  configuration.SetDefaults();
  configuration.PortNumber = static_cast<uint32_t>(std::atoi(port));
  configuration.BindAddressList = CopiedUString<UTF8>(U8("127.0.0.1"));
  configuration.HttpLogDirectoryPath = NullOr<FileLocation>();
  configuration.UseKeepAlive = true;
  return configuration;
}

// Runs serve until a stop signal sets stop and it returns; the exit status (1 when it threw).
inline int RunUntilStopped(const sigset_t& stopSignals, EventMaster& stop,
                           const std::function<void()>& serve) {
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stop.SetEvent();
  });
  int status = 0;
  try {
    serve();
  } catch (...) {
    std::fprintf(stderr, "the server failed\n");
    status = 1;
    // Wakes the stopper, which is waiting for a signal.
    kill(getpid(), SIGTERM);
  }
  stopper.join();
  return status;
}

} // namespace BenchServe
