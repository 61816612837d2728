// The relay's HTTP server with the "kvmirror/downloads" endpoint, on a loopback port, for
// bench/download_mirror_vs_nginx.sh: the given file is put into the real download cache and its SHA-1 (lower
// case) written to standard output, so that it is fetched by "kvmirror/downloads/sha1/{hex}". A miss would
// go to an intake that drops it. Settings live below the given directory, used as the system root. Only
// critical lines are written (to standard error). Ends on SIGINT or SIGTERM. The crypto library is opened
// from QRN_BENCH_CRYPTO_DIR (or ./cryptolib).
//
//   bench_download_mirror_serve <port> <directory> <file>

#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/support/TextTestSupport.h"
#include "../CryptoBenchSupport.h"
#include "ServeSupport.h"
#include "config/RegistryImplementation.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadMirrorPlugIn.h"
#include "downloads/DownloadState.h"
#include "gather/GatherOptionsManager.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "platform/NamedLogLine.h"
#include "trust/MappedHashValue.h"

using TestSupport::Ref;

namespace {

class DroppingIntake : public DownloadIntake {
public:
  void QueueUpstreamRequests(const std::vector<DownloadRequestTarget>& /*targets*/) override {}
  void QueueDownloads(const std::vector<DownloadRequestTarget>& /*targets*/, DownloadWhen /*when*/) override {
  }
};

} // namespace

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 3, "<port> <directory> <file>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();
  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);
  BenchSupport::InitializeCrypto();
  BenchServe::UseStoragePath(root);
  BenchServe::UseServerRootPath(root);

  BenchServe::LogCriticalOnly();
  SetNamedLogLineFilter([](const UStringRef<UTF8>& log) noexcept { return log == U8("critical"); });
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);

  GatherOptionsManager options;
  const RelayDownloadSettings settings(options);
  InitializeDownloadState(settings, false);
  DownloadCache cache(settings.DownloadCacheLocation(), settings.DownloadCacheDatabaseLocation(),
                      settings.CacheLimitBytes(), settings.CacheMinAge());
  const FileLocation file(Ref(std::string(argv[3])));
  const MappedOpenSSLHashValue digests(file, {});
  const std::string hex = digests.GetSHA1().AsHexString();
  cache.MoveIntoCache(file, digests);
  std::printf("%s\n", hex.c_str());
  std::fflush(stdout);

  DroppingIntake intake;
  HTTPPlugInRegistry registry;
  registry.Register(std::make_unique<DownloadMirrorPlugIn>(settings, cache, intake));

  EventMaster stop;
  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]));
}
