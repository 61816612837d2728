#pragma once

// The start-up the bench servers share, so that what nginx is measured against starts as the relay does:
// paths in UTF-8, SIGINT and SIGTERM taken by a thread of their own that stops the server, SIGPIPE ignored,
// the open-file limit raised for many idle connections, a plain keep-alive server on 127.0.0.1 without an
// access log, and only critical lines (to standard error); the settings most of them write (the storage
// root, the server's file root), an empty registration database, and the server run until a stop signal.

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

#include "config/RegistryImplementation.h"
#include "core/TextView.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "net/IPAddress.h"
#include "platform/FileOperations.h"
#include "registration/RelayRegistrationList.h"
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

// True when the program was given the count of arguments its usage names; else the usage line goes to
// standard error.
inline bool HasArguments(int argc, char** argv, int count, const char* usage) {
  if (argc == count + 1)
    return true;
  std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
  return false;
}

// Only critical lines (to standard error) from the server and its endpoints, for the rest of the process.
inline void LogCriticalOnly() {
  static CriticalOnly logger;
  HTTPServerLogger::Install(&logger);
}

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

// The relay's storage root (its "StoragePath") root/storage.
inline void UseStoragePath(const std::string& root) {
  RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("GlobalOptions"),
                                      U8("StoragePath"), TextView::Ref(root + "/storage"));
}

// The HTTP server's file root (its "ServerRootPath") root/www.
inline void UseServerRootPath(const std::string& root) {
  RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                      U8("ServerRootPath"), TextView::Ref(root + "/www"));
}

// An empty registration database root/registrationlist.db; its location.
inline FileLocation NewRegistrationDatabase(const std::string& root) {
  const FileLocation database(TextView::Ref(root + "/registrationlist.db"));
  InitializeRelayRegistrationDatabase(database);
  return database;
}

// Serves the registry's endpoints with the configuration until a stop signal, the banner written to
// standard error once the server is made; the exit status.
inline int ServeUntilStopped(const sigset_t& stopSignals, EventMaster& stop,
                             const HTTPServerConfiguration& configuration, const HTTPPlugInRegistry& registry,
                             const std::string& banner) {
  return RunUntilStopped(stopSignals, stop, [&] {
    HTTPServer server(configuration, registry, stop);
    std::fprintf(stderr, "%s\n", banner.c_str());
    server.Run();
  });
}

} // namespace BenchServe
