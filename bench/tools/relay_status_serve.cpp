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
  if (!BenchServe::HasArguments(argc, argv, 2, "<port> <directory>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();
  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);

  BenchServe::LogCriticalOnly();
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  RelayRegistrationList registrations(BenchServe::NewRegistrationDatabase(root));
  RelayStatusMap map;
  HTTPPlugInRegistry registry;
  registry.Register(
      std::make_unique<IncomingRelayStatusPlugIn>(map, registrations, false, CertifiedComputerQuery()));

  EventMaster stop;
  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]));
}
