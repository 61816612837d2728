#pragma once

// The start-up the bench servers share, so that what nginx is measured against starts as the relay does:
// paths in UTF-8, SIGINT and SIGTERM taken by a thread of their own that stops the server, SIGPIPE ignored,
// the open-file limit raised for many idle connections, a plain keep-alive server on 127.0.0.1 without an
// access log, and only critical lines (to standard error).

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/TextView.h"
#include "httpserver/HTTPServer.h"
#include "net/IPAddress.h"
#include "platform/FileOperations.h"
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

// Makes the directory the system root of the process: the relay's and the agent's folders below it and an
// empty configuration file, so every setting not written afterwards takes its default.
inline void UseSystemRoot(const std::string& root) {
  for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient"})
    ::mkdir((root + d).c_str(), 0777);
  { std::ofstream created(root + "/var/opt/QRNRelay/qrnrelay.config"); }
  UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(TextView::Ref(root)));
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
