// The relay's HTTP server with the masthead endpoint over a real gather state, on a loopback port, for
// bench/masthead_vs_nginx.sh: the action site is committed in a folder of the content directory below the
// given directory (the system root), holding a copy of the given file as "ActionSite.avdm". Only critical
// lines are written (to standard error). The crypto library (the gather state keeps the revocation store)
// is opened from QRN_BENCH_CRYPTO_DIR (or ./cryptolib). Ends on SIGINT or SIGTERM.
//
//   bench_masthead_serve <port> <directory> <masthead file>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../CryptoBenchSupport.h"
#include "ServeSupport.h"
#include "config/RegistryImplementation.h"
#include "diagnostics/MastheadPlugin.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/NamedLogLine.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
// Header-only test support: the default throttle settings and text views.
#include "../../tests/relay/ThrottleTestSupport.h"
#include "../../tests/support/TextTestSupport.h"

using TestSupport::Ref;

namespace {

void CriticalLinesOnly(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  if (TextView::StdView(name) == "critical")
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.SizeInBytes()),
                 reinterpret_cast<const char*>(line.begin()));
}

} // namespace

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 3, "<port> <directory> <masthead file>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();
  BenchSupport::InitializeCrypto();
  SetNamedLogLineWriter(&CriticalLinesOnly);
  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);
  ::mkdir((root + "/storage").c_str(), 0700);
  BenchServe::UseStoragePath(root);

  BenchServe::LogCriticalOnly();
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  const URL actionSite(U8("http://root.example:52311/cgi-bin/kvgather/actionsite"));
  EventMaster stop;
  GatherOptionsManager options;
  const FixedTLS12Requirement tls12(true);
  RelayHTTPRequester requester(options, tls12, stop);
  RelayRegistrationList registrations(BenchServe::NewRegistrationDatabase(root));
  DisabledPersistentConnections persistent;
  OutgoingNotificationQueue notifications(registrations, ClientRegisterConfiguration(), requester, persistent,
                                          [&] { return actionSite; });
  const FileLocation inbox = options.GetInboxLocation();
  const FileLocation content = options.GetContentLocation();
  std::filesystem::create_directories(std::string(TextView::StdView(inbox.PathRef())));
  std::filesystem::create_directories(std::string(TextView::StdView(content.PathRef())));
  URLToGatherIDMap siteIDs(inbox, content);
  GatherState state(inbox, options, siteIDs, notifications, requester);

  state.QueueSiteGatherRequest(actionSite, VersionOrCRC(), 0, false);
  state.PopSiteGatherRequest();
  const uint32_t id = siteIDs.GetID(actionSite);
  const std::string folder = std::string(TextView::StdView(content.PathRef())) + "/actionsite_1";
  ::mkdir(folder.c_str(), 0755);
  {
    std::ifstream in(argv[3], std::ios::binary);
    std::ofstream out(folder + "/ActionSite.avdm", std::ios::binary);
    out << in.rdbuf();
  }
  state.SuccessfulSiteGather(id, U8("done"), 1, ManyVersionOfSize<128u>(), VersionOrCRC(),
                             FileLocation(Ref(folder)));

  HTTPPlugInRegistry registry;
  registry.Register(std::make_unique<MastheadPlugin>(state, actionSite));
  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving the masthead on 127.0.0.1:" + std::string(argv[1]));
}
