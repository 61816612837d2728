// The relay's own HTTP server serving a directory on a loopback port, for bench/http_vs_nginx.sh: no
// endpoints, no access log, no TLS, and only critical lines (to standard error). Every request passes the
// relay's hooks, the epoch check among them: the deployment masthead's file (QRNClientActionMastheadPath,
// when set) is looked at and both epochs are read from the settings, as the relay does when its masthead is
// unchanged. Ends on SIGINT or SIGTERM.
//
//   bench_http_serve <port> <document root> [MaxConnections]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "net/IPAddress.h"
#include "platform/FileItem.h"
#include "relay/DeploymentMastheadLocation.h"
#include "relay/QRNRelayEpoch.h"
#include "relay/server/RelayHTTPServer.h"
#include "relay/startup/RelayRun.h"
#include "relay/startup/RunRelayService.h"

namespace {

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

// What the deployment masthead's refresh costs when its file is unchanged: the location and one look at it.
void LookAtMasthead() {
  if (std::getenv("QRNClientActionMastheadPath") == nullptr)
    return;
  const FileItem item(GetDeploymentMastheadLocation());
  (void)item.ModificationTime();
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <document root> [MaxConnections]\n", argv[0]);
    return 2;
  }
  // As the relay itself starts: paths are UTF-8.
  FixProcessLocale();
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // As the relay's start-up does: many idle connections need many descriptors.
  uint64_t softLimit = 0;
  (void)RaiseOpenFileLimit(softLimit);

  CriticalOnly logger;
  HTTPServerLogger::Install(&logger);
  HTTPServerConfiguration configuration;
  configuration.SetDefaults();
  configuration.PortNumber = static_cast<uint32_t>(std::atoi(argv[1]));
  configuration.BindAddressList = CopiedUString<UTF8>(U8("127.0.0.1"));
  configuration.ServerRootPath = FileLocation(EncodingCast<UStringRef<UTF8>>(std::string(argv[2])));
  configuration.HttpLogDirectoryPath = NullOr<FileLocation>();
  configuration.UseKeepAlive = true;
  configuration.ServeFiles = true;
  if (argc == 4)
    configuration.MaxConnections = static_cast<uint32_t>(std::atoi(argv[3]));

  HTTPPlugInRegistry registry;
  EventMaster stop;
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stop.SetEvent();
  });
  int status = 0;
  SetDeploymentMastheadRefresh(&LookAtMasthead);
  try {
    boost::ptr_vector<ServerSocket> sockets;
    if (!TryBindWithRetry(configuration, stop, &sockets))
      throw HTTPServerInitalizationError();
    // QRN_BENCH_BASE_SERVER=1: the base server without the relay's hooks, for comparison.
    std::unique_ptr<HTTPServer> made;
    if (std::getenv("QRN_BENCH_BASE_SERVER") != nullptr)
      made = std::make_unique<HTTPServer>(configuration, registry, stop, &sockets);
    else
      made = std::make_unique<RelayHTTPServer>(configuration, registry, stop, sockets, false, false);
    HTTPServer& server = *made;
    std::fprintf(stderr, "serving %s on 127.0.0.1:%s\n", argv[2], argv[1]);
    server.Run();
  } catch (...) {
    std::fprintf(stderr, "the server failed\n");
    status = 1;
    kill(getpid(), SIGTERM);
  }
  stopper.join();
  return status;
}
