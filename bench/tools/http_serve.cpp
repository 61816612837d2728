// The relay's own HTTP server serving a directory on a loopback port, for bench/http_vs_nginx.sh: of the
// endpoints only "kvsites" (site files below the root's "kvsites" folder, answered on the server's thread
// as in the relay), no access log, and only critical lines (to standard error). Every request passes the
// relay's hooks, the epoch check among them: the deployment masthead's file (QRNClientActionMastheadPath,
// when set) is looked at and both epochs are read from the settings, as the relay does when its masthead is
// unchanged. With --tls it serves HTTPS only, from a PEM certificate and key file as the relay's own
// configuration names them ("SSLCertificateFilePath", "SSLPrivateKeyFilePath"), with the default cipher
// list; the crypto library is then opened from QRN_BENCH_CRYPTO_DIR (or ./cryptolib). Ends on SIGINT or
// SIGTERM.
//
//   bench_http_serve <port> <document root> [MaxConnections] [--tls <certificate file> <key file>]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../CryptoBenchSupport.h"
#include "ServeSupport.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "net/IPAddress.h"
#include "notify/PersistentConnectionTable.h"
#include "platform/FileItem.h"
#include "registration/RelayRegistrationList.h"
#include "relay/DeploymentMastheadLocation.h"
#include "relayserver/RelayHTTPServer.h"
#include "sitefiles/SiteFileDownloadPlugIn.h"

namespace {

// What the deployment masthead's refresh costs when its file is unchanged: the location and one look at it.
void LookAtMasthead() {
  if (std::getenv("QRNClientActionMastheadPath") == nullptr)
    return;
  const FileItem item(GetDeploymentMastheadLocation());
  (void)item.ModificationTime();
}

} // namespace

int main(int argc, char** argv) {
  // The TLS files come last.
  const bool tls = argc >= 6 && std::strcmp(argv[argc - 3], "--tls") == 0;
  const int positional = tls ? argc - 3 : argc;
  if (positional != 3 && positional != 4) {
    std::fprintf(stderr,
                 "usage: %s <port> <document root> [MaxConnections] [--tls <certificate file> <key file>]\n",
                 argv[0]);
    return 2;
  }
  const sigset_t stopSignals = BenchServe::PrepareProcess();

  BenchServe::CriticalOnly logger;
  HTTPServerLogger::Install(&logger);
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServerRootPath = BenchSupport::Location(argv[2]);
  configuration.ServeFiles = true;
  if (positional == 4)
    configuration.MaxConnections = static_cast<uint32_t>(std::atoi(argv[3]));
  if (tls) {
    BenchSupport::InitializeCrypto();
    configuration.UseSSLFlag = true;
    configuration.SSLCertificateFilePath = BenchSupport::Location(argv[argc - 2]);
    configuration.SSLPrivateKeyFilePath = BenchSupport::Location(argv[argc - 1]);
  }

  HTTPPlugInRegistry registry;
  registry.Register(std::make_unique<SiteFileDownloadPlugIn>());
  EventMaster stop;
  // An empty registration list: no endpoint here asks who is a descendant.
  char directory[] = "/tmp/bench-http-serve-XXXXXX";
  if (::mkdtemp(directory) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string database = std::string(directory) + "/registrationlist.db";
  int status = 0;
  {
    const FileLocation location(EncodingCast<UStringRef<UTF8>>(database));
    InitializeRelayRegistrationDatabase(location);
    const RelayRegistrationList registrations(location);
    // Kept-open connections as the settings have them (off by default).
    PersistentConnectionTable persistent(registrations, false);
    status = BenchServe::RunUntilStopped(stopSignals, stop, [&] {
      boost::ptr_vector<ServerSocket> sockets;
      if (!TryBindWithRetry(configuration, stop, &sockets))
        throw HTTPServerInitalizationError();
      // QRN_BENCH_BASE_SERVER=1: the base server without the relay's hooks, for comparison.
      std::unique_ptr<HTTPServer> made;
      if (std::getenv("QRN_BENCH_BASE_SERVER") != nullptr)
        made = std::make_unique<HTTPServer>(configuration, registry, stop, &sockets);
      else
        made = std::make_unique<RelayHTTPServer>(configuration, registry, stop, sockets, registrations,
                                                 persistent, &LookAtMasthead, false, false);
      HTTPServer& server = *made;
      std::fprintf(stderr, "serving %s on %s://127.0.0.1:%s\n", argv[2], tls ? "https" : "http", argv[1]);
      server.Run();
    });
  }
  // The list wrote its pending registrations (none) on the way out; the database goes with its directory.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    ::unlink((database + suffix).c_str());
  ::rmdir(directory);
  return status;
}
