// Fetches a URL COUNT times through the relay's parent requester, the URL's authority configured as the
// parent, so every request after the first reuses a pooled TLS connection with the agent's client
// certificate; prints the seconds of the whole run and the bytes taken. bench/parent_requester_vs_curl.sh
// times it against curl. ROOT is a system root that holds the relay's configuration folders, CLIENT the
// agent's storage directory (its KeyStorage holds the credentials), CRYPTO the directory of the crypto
// library's links.
// Usage: bench_parent_get ROOT CLIENT CRYPTO URL COUNT
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "crypto/OpenSSLInitialization.h"
#include "gather/GatherOptionsManager.h"
#include "platform/Event.h"
#include "platform/FileOperations.h"
#include "relay/RelayHTTPRequester.h"

namespace {

UStringRef<UTF8> Text(const char* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  return UStringRef<UTF8>(b, b + std::strlen(text));
}

class Counting : public HTTPResponseReceiver {
public:
  class Bytes : public DataReceiver {
  public:
    void Start() override {}
    void Receive(ConstData data) override { count += data.Length(); }
    void ReceiveEnd() override {}
    using DataReceiver::Receive;
    uint64_t count = 0;
  };
  void Start(HTTP::StatusCode s, const UStringRef<UTF8>&) override { status = s; }
  DataReceiver& StartBody() override { return bytes; }
  HTTP::StatusCode status = 0;
  Bytes bytes;
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s ROOT CLIENT CRYPTO URL COUNT\n", argv[0]);
    return 2;
  }
  try {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(Text(argv[1])));
    ConfigurationRegistryTesting::Reset();
    const URL url(Text(argv[4]));
    const std::string parent = std::string(argv[4]).substr(0, std::string(argv[4]).find('/', 8));
    RegistryImplementation::WriteString(ConfigurationTypeNative, U8("ZuzederidoZaziza"), U8("GlobalOptions"),
                                        U8("StoragePath"), Text(argv[2]));
    RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"),
                                        U8("Server1"), EncodingCast<UStringRef<UTF8>>(parent));
    const FileLocation crypto(Text(argv[3]));
    InitializeOpenSSL(false, &crypto);
    const GatherOptionsManager options;
    const UnixPlatform::Event stop;
    const FixedTLS12Requirement masthead(true);
    const RelayHTTPRequester requester(options, masthead, stop);
    const int count = std::atoi(argv[5]);
    uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      Counting answer;
      requester.Get(url, answer, HTTPHeaders(), ParentRequest::kStopEventOnly,
                    ParentRequest::kApplyDeploymentTLS12, HTTPRequestOptions());
      if (answer.status != 200) {
        std::fprintf(stderr, "status %d\n", answer.status);
        return 1;
      }
      bytes += answer.bytes.count;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %llu %zu\n", took.count(), static_cast<unsigned long long>(bytes),
                requester.PooledConnectionCount());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
