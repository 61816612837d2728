// Request heads through a reading connection over a socket pair: a 15-field browser head, and heads of 1,000
// and 10,000 one-byte fields (the second should cost about ten times the first: the header memory bound is a
// running total, not a sum over every field per addition).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "httpserver/ReadingHTTPConnection.h"
#include "net/Sockets.h"

namespace {

class QuietLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>&) override {}
  void Debug(const UStringRef<UTF8>&) override {}
  void AuditSSL(const UStringRef<UTF8>&) override {}
};

const std::string& BrowserHead() {
  static const std::string head =
      "GET /cgi-bin/status.exe?computer=1234&view=full HTTP/1.1\r\n"
      "Host: relay.example.net:52311\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Referer: https://relay.example.net:52311/\r\n"
      "Connection: keep-alive\r\n"
      "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
      "Upgrade-Insecure-Requests: 1\r\n"
      "Sec-Fetch-Dest: document\r\n"
      "Sec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-Site: same-origin\r\n"
      "Sec-Fetch-User: ?1\r\n"
      "Pragma: no-cache\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n";
  return head;
}

std::string ManyFields(int count) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) {
    head += 'X';
    head += std::to_string(i);
    head += ": v\r\n";
  }
  return head + "\r\n";
}

void ReadHead(benchmark::State& state, const std::string& head) {
  HTTPServerConfiguration configuration;
  configuration.MaxRequestLineLength = 32768;
  configuration.ReadTimeOut = TimeInterval(60000000);
  QuietLogger logger;
  for (auto _ : state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      state.SkipWithError("socketpair");
    int size = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    AutoSOCKET ours(pair[0]);
    ReadingHTTPConnection c(ConnectedSocket(ours, nullptr, IPAddressUnified(), false), configuration, logger,
                            TimeMark::Now(), ConstData());
    std::size_t sent = 0;
    while (!c.IsComplete()) {
      if (sent < head.size()) {
        const ssize_t n = ::write(pair[1], head.data() + sent, head.size() - sent);
        if (n > 0)
          sent += static_cast<std::size_t>(n);
      }
      c.Read(TimeMark::Now());
    }
    benchmark::DoNotOptimize(c.Parameters()->headers.EstimatedSize());
    ::close(pair[1]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BrowserHead(benchmark::State& state) {
  ReadHead(state, BrowserHead());
}
BENCHMARK(BM_BrowserHead);

void BM_OneByteFields(benchmark::State& state) {
  ReadHead(state, ManyFields(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_OneByteFields)->Arg(1000)->Arg(10000);

} // namespace
