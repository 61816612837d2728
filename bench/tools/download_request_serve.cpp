// The relay's HTTP server with the "DownloadRequest" endpoint, on a loopback port, for
// bench/download_request_load.sh: each post is read as a list of targets and every target decided over the
// real download state and cache; the missing ones go to the download manager's intake, which no pass takes
// here (the same targets again and again, so its sets stay small). The cache holds the files "file 0" to
// "file {cached - 1}", each recorded COMPLETED as a dynamic target of action 1 with the url
// http://files/{n}. Settings live below the given directory, used as the system root. Only critical lines
// are written (to standard error). Ends on SIGINT or SIGTERM. The crypto library is opened from
// QRN_BENCH_CRYPTO_DIR (or ./cryptolib).
//
//   bench_download_request_serve <port> <directory> <cached>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../../tests/relay/ThrottleTestSupport.h"
#include "../../tests/support/TextTestSupport.h"
#include "../CryptoBenchSupport.h"
#include "ServeSupport.h"
#include "config/RegistryImplementation.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadRequestPlugIn.h"
#include "downloads/DownloadState.h"
#include "downloads/ServiceDownloadManager.h"
#include "gather/GatherOptionsManager.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/NamedLogLine.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "trust/MappedHashValue.h"

using TestSupport::Ref;

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 3, "<port> <directory> <cached>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();
  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);
  BenchSupport::InitializeCrypto();
  BenchServe::UseStoragePath(root);
  BenchServe::UseServerRootPath(root);

  BenchServe::LogCriticalOnly();
  // As in the relay with its default logs: the debug and performance lines are not formatted at all.
  SetNamedLogLineFilter([](const UStringRef<UTF8>& log) noexcept { return log == U8("critical"); });
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  GatherOptionsManager options;
  const RelayDownloadSettings settings(options);
  InitializeDownloadState(settings, false);
  DownloadCache cache(settings.DownloadCacheLocation(), settings.DownloadCacheDatabaseLocation(),
                      settings.CacheLimitBytes(), settings.CacheMinAge());
  {
    DownloadState state(settings);
    const int cached = std::atoi(argv[3]);
    for (int n = 0; n < cached; ++n) {
      const std::string text = "file " + std::to_string(n);
      const std::string incoming = root + "/incoming";
      std::ofstream(incoming, std::ios::binary) << text;
      const FileLocation file(Ref(incoming));
      const MappedOpenSSLHashValue digests(file, {});
      cache.MoveIntoCache(file, digests);
      state.MarkCompleted(DownloadRequestTarget::Dynamic(ActionID(1), digests.GetSHA1(), text.size(),
                                                         URL(Ref("http://files/" + std::to_string(n)))));
    }
  }

  RelayRegistrationList registrations(BenchServe::NewRegistrationDatabase(root));
  EventMaster stop;
  TestSupport::ThrottleSettings throttle;
  const FixedTLS12Requirement tls12(false);
  RelayHTTPRequester requester(throttle, tls12, stop);
  DisabledPersistentConnections persistent;
  OutgoingNotificationQueue outgoing(registrations, ClientRegisterConfiguration(), requester, persistent,
                                     [] { return URL(); });
  EventMaster managerStop;
  ServiceDownloadManager manager(settings, cache, outgoing, managerStop, false);
  HTTPPlugInRegistry registry;
  registry.Register(std::make_unique<DownloadRequestPlugIn>(settings, cache, manager));

  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]));
}
