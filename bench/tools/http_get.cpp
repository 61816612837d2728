// Downloads a URL into a receiver that drops the bytes, the given number of times, and prints the seconds of
// each download and the bytes it took: bench/http_client_vs_curl.sh times it against curl. "new" (the
// default) is HTTPGet, a sender and a connection for each download; "kept" is one sender for all of them,
// so that libcurl keeps the connection between them.
// Usage: bench_http_get URL [COUNT [new|kept]]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "net/HTTPRequest.h"

namespace {

class Counting : public DataReceiver {
public:
  void Start() override {}
  void Receive(ConstData data) override { bytes += data.Length(); }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  uint64_t bytes = 0;
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [COUNT [new|kept]]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1;
  const bool kept = argc > 3 && std::strcmp(argv[3], "kept") == 0;
  const auto* b = reinterpret_cast<const uint8_t*>(argv[1]);
  const URL url(UStringRef<UTF8>(b, b + std::strlen(argv[1])));
  try {
    HTTPRequestOptions options;
    std::unique_ptr<HTTPRequestSender> sender;
    if (kept)
      sender = std::make_unique<HTTPRequestSender>(options);
    for (int i = 0; i < count; ++i) {
      Counting sink;
      const auto start = std::chrono::steady_clock::now();
      if (kept) {
        HTTP200ResponseReceiver response(sink);
        HTTPRequest(*sender, HTTPMethod::GET, url, DataReader::Empty(), 0, response, options, HTTPHeaders());
      } else {
        HTTPGet(url, sink, options);
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf("%.6f %llu\n", took.count(), static_cast<unsigned long long>(sink.bytes));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
