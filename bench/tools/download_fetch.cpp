// One download through the relay downloader's worker body, as the manager starts it: a dynamic target by its
// SHA-1, fetched from the parent's download mirror path (the URL's authority configured as the parent) into
// a progress file, with the digest computed while the bytes arrive. Prints the seconds of the download and
// the digest reported. bench/download_fetch_vs_curl.sh times it against curl -o followed by sha1sum.
// ROOT is a system root that holds the relay's configuration folders, STORAGE the relay's storage folder;
// the crypto library's links are in QRN_BENCH_CRYPTO_DIR (default ./cryptolib).
// Usage: bench_download_fetch ROOT STORAGE PARENT SHA1 SIZE FILE
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "../CryptoBenchSupport.h"
#include "config/ClientSettings.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "core/TextView.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/RelayDownloader.h"
#include "formats/XercesInitialization.h"
#include "gather/GatherOptionsManager.h"
#include "platform/Event.h"
#include "platform/FileOperations.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"

namespace {

UStringRef<UTF8> Text(const char* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  return UStringRef<UTF8>(b, b + std::strlen(text));
}

class Outcome : public DownloadResults {
public:
  void DownloadSuccessful(const DownloadRequestTarget&, const NullOr<OpenSSLHashValue>& hash) override {
    digest = hash ? hash->AsHexString() : std::string("none");
  }
  void DownloadFailed(const DownloadRequestTarget&, const DownloadError& error) override {
    failure = std::string(TextView::StdView(error.Text()));
  }
  void DownloadInterrupted(const DownloadRequestTarget&) override { failure = "interrupted"; }
  std::string digest;
  std::string failure;
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s ROOT STORAGE PARENT SHA1 SIZE FILE\n", argv[0]);
    return 2;
  }
  try {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(Text(argv[1])));
    ConfigurationRegistryTesting::Reset();
    RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("GlobalOptions"),
                                        U8("StoragePath"), Text(argv[2]));
    RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"),
                                        U8("Server1"), Text(argv[3]));
    // Only the parent is asked: the target's own URL names no host.
    SetSettingValueString(U8("_QRNGather_Download_CheckInternetFlag"), U8("0"));
    BenchSupport::InitializeCrypto();
    const auto xerces = InitializeXerces();
    const GatherOptionsManager options;
    const RelayDownloadSettings settings(options);
    InitializeDownloadState(settings, false);
    const UnixPlatform::Event stop;
    const FixedTLS12Requirement masthead(false);
    const RelayHTTPRequester requester(options, masthead, stop);
    Outcome outcome;
    RelayDownloader downloader(settings, outcome, options, stop, requester);
    const OpenSSLHashValue sha1 =
        MakeOpenSSLHashValueFromHex(TextView::Bytes(std::string(argv[4])), U8("sha1"));
    const DownloadRequestTarget target = DownloadRequestTarget::Dynamic(
        ActionID(1), sha1, std::strtoull(argv[5], nullptr, 10), URL(U8("http://files.example/f.bin")));
    const FileLocation file(Text(argv[6]));
    ThreadInterruptor interruptor;
    const auto start = std::chrono::steady_clock::now();
    downloader.DownloadAsync(target, file, interruptor);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!outcome.failure.empty()) {
      std::fprintf(stderr, "%s\n", outcome.failure.c_str());
      return 1;
    }
    std::printf("%.6f %s\n", took.count(), outcome.digest.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
