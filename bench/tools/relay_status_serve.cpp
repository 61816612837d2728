// The relay's HTTP server with the "relay-status" endpoint, on a loopback port, for
// bench/relay_status_load.sh: each post is inflated, read into a tree, checked as a relay status document
// and merged into the relay status map, which nothing empties here (the posts replace the same entries).
// Posts come from loopback, so the sender check trusts them. Settings live below the given directory, used
// as the system root. Only critical lines are written (to standard error). Ends on SIGINT or SIGTERM.
//
//   bench_relay_status_serve <port> <directory>

#include <cstdio>
#include <string>

#include "../../tests/support/TextTestSupport.h"
#include "ServeSupport.h"
#include "diagnostics/IncomingRelayStatusPlugIn.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "registration/RelayRegistrationList.h"

using TestSupport::Ref;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <directory>\n", argv[0]);
    return 2;
  }
  const sigset_t stopSignals = BenchServe::PrepareProcess();
  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);

  BenchServe::CriticalOnly logger;
  HTTPServerLogger::Install(&logger);
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  const FileLocation database(Ref(root + "/registrationlist.db"));
  InitializeRelayRegistrationDatabase(database);
  RelayRegistrationList registrations(database);
  RelayStatusMap map;
  HTTPPlugInRegistry registry;
  registry.Register(
      std::make_unique<IncomingRelayStatusPlugIn>(map, registrations, false, CertifiedComputerQuery()));

  EventMaster stop;
  return BenchServe::RunUntilStopped(stopSignals, stop, [&] {
    HTTPServer server(configuration, registry, stop);
    std::fprintf(stderr, "serving on 127.0.0.1:%s\n", argv[1]);
    server.Run();
  });
}
