// The relay's HTTP server with the upload endpoint ("PostFile"), on a loopback port, for
// bench/upload_intake.sh: each chunk posted is appended to its upload's temporary file and a complete file
// is digested against the digest announced, below the given directory, used as the system root (put it on
// the file system to be measured). No upload manager is installed, so a finished file stays where it was
// written. The buffer limits are lifted. Only critical lines are written (to standard error). Ends on
// SIGINT or SIGTERM. The crypto library is opened from QRN_BENCH_CRYPTO_DIR (or ./cryptolib).
//
//   bench_upload_serve <port> <directory>

#include <cstdio>
#include <string>

#include "../CryptoBenchSupport.h"
#include "ServeSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "platform/FileOperations.h"
#include "reports/PostFileOptionsManager.h"
#include "reports/PostFilePlugIn.h"
// Header-only test support: text views.
#include "../../tests/support/TextTestSupport.h"

using TestSupport::Ref;

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 2, "<port> <directory>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();

  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);
  for (const char* name : {"BufferDirectoryMaxCount", "BufferDirectoryMaxSize"})
    RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("UploadManager"),
                                        Ref(name), U8("18446744073709551615"));
  RegistryImplementation::WriteInteger(ConfigurationTypeClient, U8("HTTPServer"), U8("ThreadLimit"),
                                       U8("PostFile"), 1000);

  BenchSupport::InitializeCrypto();
  BenchServe::LogCriticalOnly();
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  EventMaster stop;
  PostFileOptionsManager options;
  HTTPPlugInRegistry registry;
  registry.Register(std::make_unique<RelayPostFilePlugIn>(options));

  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]));
}
