// The relay's HTTP server with the registration and "notify" endpoints, on a loopback port, for
// bench/registration_load.sh and bench/notify_post_load.sh: registrations go to the parent URL given, through
// the relay's parent requester and its pooled connections, and are recorded in a registration list (in
// memory; nothing is written to the database while it runs); batches posted to "notify" wait, merged, on the
// incoming queue, which nothing takes here. Settings live below the given directory, used as the system
// root. Only critical lines are written (to standard error). Ends on SIGINT or SIGTERM.
//
//   bench_registration_serve <port> <directory> <parent registration URL>

#include <cstdio>
#include <string>

#include "ServeSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "net/IPAddress.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/IncomingNotificationPlugIn.h"
#include "notify/OutgoingNotificationQueue.h"
#include "notify/RegistrationQueues.h"
#include "platform/FileOperations.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayHTTPRequester.h"
// Header-only test support: the default throttle settings and text views.
#include "../../tests/relay/ThrottleTestSupport.h"
#include "../../tests/support/TextTestSupport.h"

using TestSupport::Ref;

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 3, "<port> <directory> <parent registration URL>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();

  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);
  RegistryImplementation::WriteString(ConfigurationTypeNative, U8("ZuzederidoZaziza"), U8("GlobalOptions"),
                                      U8("ComputerId"), U8("4711"));
  RegistryImplementation::WriteString(ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"),
                                      U8("ParentRelayURL"), Ref(argv[3]));
  // As on a relay whose agent registered: the agent's parent is the relay's, so that the requester pools
  // its connections to it.
  RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"),
                                      U8("Server1"), Ref(argv[3]));

  BenchServe::LogCriticalOnly();
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  RelayRegistrationList registrations(BenchServe::NewRegistrationDatabase(root));
  EventMaster stop;
  TestSupport::ThrottleSettings throttle; // none, as the gather options give it by default
  const FixedTLS12Requirement tls12(true);
  RelayHTTPRequester requester(throttle, tls12, stop);
  DisabledPersistentConnections persistent;
  RegistrationMastheadSource masthead;
  masthead.GatherURL = [] {
    return URL(U8("http://root.example:52311/cgi-bin/kventerprise/gather.exe?id=1"));
  };
  masthead.SerialNumber = [] { return 0u; };
  masthead.Parameters = [] { return MastheadParams(); };
  OutgoingNotificationQueue outgoing(registrations, ClientRegisterConfiguration(), requester, persistent,
                                     masthead.GatherURL);
  HTTPPlugInRegistry registry;
  static IncomingNotificationQueue incoming;
  RegisterClientRegisterPlugIn(registry, registrations, requester, persistent,
                               std::make_unique<RegistrationQueues>(incoming, outgoing.ClientQueue()),
                               std::move(masthead), false);
  registry.Register(std::make_unique<IncomingNotificationPlugIn>(incoming));

  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]) +
                                           ", registering through " + argv[3]);
}
