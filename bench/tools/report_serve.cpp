// The relay's HTTP server with the report endpoint ("PostResults"), on a loopback port, for
// bench/report_post_load.sh: every body posted is streamed through the intake into a numbered file of the
// collection directory, below the given directory, used as the system root (put it on the file system to be
// measured). The forwarders run, but their first pass comes only after an hour, and the buffer limits are
// lifted, so that the figures are those of taking reports in. Only critical lines are written (to standard
// error). Ends on SIGINT or SIGTERM.
//
//   bench_report_serve <port> <directory>

#include <cstdio>
#include <string>

#include "ServeSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "httpserver/BufferDirCounter.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "platform/FileOperations.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "reports/PostResultsPlugIn.h"
// Header-only test support: the default throttle settings and text views.
#include "../../tests/relay/ThrottleTestSupport.h"
#include "../../tests/support/TextTestSupport.h"

using TestSupport::Ref;

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 2, "<port> <directory>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();

  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);
  BenchServe::UseStoragePath(root);
  RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("PostResults"),
                                      U8("ResultTimeLimit"), U8("3600"));
  const UStringRef<UTF8> key = U8("Software\\Kelvar\\Razedaredu Riraro\\PostResults");
  SetRegUint32(0, key, U8("BufferDirectoryMaxCount"), 4294967295u);
  SetRegUint32(0, key, U8("BufferDirectoryMaxSize"), 4294967295u);
  RegistryImplementation::WriteInteger(ConfigurationTypeClient, U8("HTTPServer"), U8("ThreadLimit"),
                                       U8("PostResults"), 1000);

  BenchServe::LogCriticalOnly();
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  EventMaster stop;
  TestSupport::ThrottleSettings throttle; // none, as the gather options give it by default
  const FixedTLS12Requirement tls12(false);
  RelayHTTPRequester requester(throttle, tls12, stop);
  BufferDirCounter normal;
  BufferDirCounter fast;
  HTTPPlugInRegistry registry;
  registry.Register(std::make_unique<PostResultsPlugIn>(normal, fast, stop, requester));

  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]));
}
