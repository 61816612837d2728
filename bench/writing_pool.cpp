// A 1 GiB file in the page cache sent by the writing pool over loopback to a reader that discards it, against
// a plain sendfile(2) loop sending the same file over the same kind of connection. The pool runs as the
// server loop drives it (a readiness wait, then a pump), with no throttle configured, so its body must go
// out without a copy through user space. Both are timed in one benchmark; the ratio (ours over the loop's
// throughput; at least 0.9 is the goal) comes out as a counter. The file is removed at exit.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "httpserver/WritingHTTPConnectionPool.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{1} << 30;

const BenchSupport::BenchDataFile& File() {
  static const BenchSupport::BenchDataFile f(kFileSize, "qrn-bench-pool");
  return f;
}

using BenchSupport::Seconds;

uint16_t PortOf(int descriptor) {
  UnifiedSockAddr a{};
  socklen_t length = sizeof a;
  ::getsockname(descriptor, &a.sa, &length);
  return ntohs(a.in4.sin_port);
}

// The discarding reader: connects, sends the request, and reads until it has at least expected bytes or the
// connection ends; returns what it read.
uint64_t DiscardingReader(uint16_t port, const std::string& request, uint64_t expected) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return 0;
  }
  if (!request.empty() && ::send(s, request.data(), request.size(), 0) < 0) {
    ::close(s);
    return 0;
  }
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  while (total < expected) {
    const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
    if (n <= 0)
      break;
    total += static_cast<uint64_t>(n);
  }
  ::close(s);
  return total;
}

class QuietLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>&) override {}
  void Debug(const UStringRef<UTF8>&) override {}
  void AuditSSL(const UStringRef<UTF8>&) override {}
};

// The pool answering one GET for the file, driven as the server loop drives it.
bool SendWithPool(ServerSocket& server, const HTTPServerConfiguration& configuration,
                  HTTPServerLogger& logger, WritingHTTPConnectionPool& pool, const FileLocation& location) {
  const uint64_t head = 512; // more than the answer's head; the reader stops at the end of the body anyway
  uint64_t received = 0;
  std::thread reader([&] {
    received = DiscardingReader(PortOf(server.Descriptor()), "GET /file HTTP/1.1\r\nHost: x\r\n\r\n",
                                kFileSize + head);
  });
  if (!SelectReadSocket(server.Descriptor(), TimeInterval(10000000))) {
    reader.join();
    return false;
  }
  {
    ReadingHTTPConnection reading(server.Accept(nullptr), configuration, logger, TimeMark::Now(),
                                  ConstData());
    while (!reading.IsComplete())
      if (SelectReadSocket(reading.Parameters()->socket.Descriptor(), TimeInterval(10000)))
        reading.Read(TimeMark::Now());
    pool.SendFile(reading.Parameters(), location, false);
  }
  while (!pool.IsEmpty()) {
    SocketSet set;
    pool.AddSocketsForSelect(set);
    set.Select(TimeInterval(10000));
    pool.PumpSockets(set, TimeMark::Now());
  }
  reader.join();
  return received > kFileSize;
}

// The reference: a blocking socket and sendfile until the file is out.
bool SendWithSendfile(ServerSocket& server, const std::string& path) {
  uint64_t received = 0;
  std::thread reader([&] { received = DiscardingReader(PortOf(server.Descriptor()), "", kFileSize); });
  if (!SelectReadSocket(server.Descriptor(), TimeInterval(10000000))) {
    reader.join();
    return false;
  }
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const int s = ::accept(server.Descriptor(), reinterpret_cast<sockaddr*>(&from), &length);
  const int f = ::open(path.c_str(), O_RDONLY);
  off_t offset = 0;
  while (s >= 0 && f >= 0 && static_cast<uint64_t>(offset) < kFileSize)
    if (::sendfile(s, f, &offset, kFileSize - static_cast<uint64_t>(offset)) <= 0)
      break;
  ::close(f);
  ::close(s);
  reader.join();
  return received == kFileSize;
}

void BM_PoolVersusSendfile(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const BenchSupport::BenchDataFile& f = File();
  if (f.file.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  QuietLogger logger;
  HTTPServerLogger::Install(&logger);
  HTTPServerConfiguration configuration;
  configuration.SetDefaults();
  ServerSocketSettings settings;
  settings.PortNumber = 0;
  ServerSocket server(TryUTextToIPAddress(U8("127.0.0.1")), settings);
  const auto* b = reinterpret_cast<const uint8_t*>(f.file.data());
  const FileLocation location(UStringRef<UTF8>(b, b + f.file.size()));
  {
    WritingHTTPConnectionPool pool(configuration);
    // Warm the page cache with one run of each.
    if (!SendWithSendfile(server, f.file) || !SendWithPool(server, configuration, logger, pool, location))
      state.SkipWithError("warm-up transfer failed");
    double ours = 0, theirs = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      if (!SendWithPool(server, configuration, logger, pool, location))
        state.SkipWithError("short transfer from the pool");
      ours += Seconds(start);
      start = std::chrono::steady_clock::now();
      if (!SendWithSendfile(server, f.file))
        state.SkipWithError("short transfer from sendfile");
      theirs += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pool_GiB_per_s"] = n / ours;
    state.counters["sendfile_GiB_per_s"] = n / theirs;
    state.counters["ratio"] = theirs / ours;
  }
  HTTPServerLogger::Install(nullptr);
}
BENCHMARK(BM_PoolVersusSendfile)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
