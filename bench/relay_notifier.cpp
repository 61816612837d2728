// The relay notifier's delivery rate: 1,000 child relays (version 9) registered at 127.0.1.1 ... 127.0.4.250,
// one batch each, taken and POSTed over TLS by ten sender runs (the task's default thread count) until the
// queue is empty. The children are one python3 server (bench/tools/notify_children.py) listening on every
// address on the notify port, with worker processes sharing the listeners. Against a python3 http.client
// loop posting the same bodies with the same headers, one new TLS connection each, to the same server.
// Rounds run ours and python3's in turns; "ratio" is ours in POSTs per second over python3's, best round of
// each (above 1: ours is faster).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "SettingsBenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "core/Compression.h"
#include "formats/JSONMapping.h"
#include "log/LogManager.h"
#include "notify/PersistentConnectionTable.h"
#include "notify/RelayNotificationQueue.h"
#include "platform/FileOperations.h"
#include "platform/ThreadGroup.h"
#include "registration/RegisterMeRequest.h"
#include "registration/RelayRegistrationList.h"
#include "relay/TLS12Requirement.h"

#ifndef QRN_BENCH_TOOLS
#define QRN_BENCH_TOOLS "bench/tools"
#endif

namespace {

constexpr unsigned kChildren = 1000;
constexpr unsigned kSenders = 10;
constexpr unsigned kServerWorkers = 8;

std::string ChildAddress(unsigned i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// No download limit, the gather options' default group, no dynamic throttle.
class NoThrottle : public ThrottleSettingsSource {
public:
  uint32_t GetDownloadLimitBytesPerSecond() const override { return 0; }
  AutoUString<UTF8> GetThrottleGroup() const override { return MakeUString(U8("ipaddress")); }
  bool GetDynamicThrottleEnabled() const override { return false; }
  uint32_t GetDynamicThrottleMaxBytesPerSecond() const override { return 4294967295u; }
  uint32_t GetDynamicThrottleMinBytesPerSecond() const override { return 0; }
  uint32_t GetDynamicThrottlePercentage() const override { return 0; }
};

// The python3 children, started with their port read from the first line; killed (with their workers)
// and reaped at the end.
class Children {
public:
  Children(const std::string& certificate, const std::string& key) {
    int out[2];
    if (::pipe(out) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(QRN_BENCH_TOOLS) + "/notify_children.py";
      const std::string count = std::to_string(kChildren), workers = std::to_string(kServerWorkers);
      ::execlp("python3", "python3", script.c_str(), certificate.c_str(), key.c_str(), count.c_str(),
               workers.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    if (FILE* in = ::fdopen(out[0], "r")) {
      if (std::fscanf(in, "%u", &port_) != 1)
        port_ = 0;
      std::fclose(in);
    } else {
      ::close(out[0]);
    }
  }
  ~Children() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  uint32_t Port() const { return port_; }

private:
  pid_t pid_ = -1;
  uint32_t port_ = 0;
};

// python3's seconds for posting each body of the file (address and hex body a line) over a new TLS
// connection; 0 when it cannot run or a POST failed.
double PythonSeconds(const std::string& file, uint32_t port) {
  const std::string command =
      "python3 -c \"import http.client, ssl, sys, time\n"
      "context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
      "context.check_hostname = False\n"
      "context.verify_mode = ssl.CERT_NONE\n"
      "posts = [(a, bytes.fromhex(b)) for a, b in (l.split() for l in open(sys.argv[1]))]\n"
      "headers = {'Content-Encoding': 'deflate', 'Content-Type': 'application/json'}\n"
      "t = time.perf_counter()\n"
      "for address, body in posts:\n"
      "  c = http.client.HTTPSConnection(address, int(sys.argv[2]), context=context)\n"
      "  c.request('POST', '/notify', body, headers)\n"
      "  r = c.getresponse()\n"
      "  r.read()\n"
      "  c.close()\n"
      "  if r.status != 200: sys.exit(1)\n"
      "print(time.perf_counter() - t)\" " +
      file + " " + std::to_string(port);
  return BenchSupport::RunAndReadNumber(command);
}

ManyVersionOfSize<128u> Version(uint32_t a) {
  ManyVersionOfSize<128u> v;
  v[0] = a;
  return v;
}

void BM_RelayNotifierAgainstPythonHTTPClient(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  BenchSupport::SettingsRoot settings("qrn-bench-notifier");
  if (settings.Root().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string certificate = settings.Root() + "/child.pem", key = settings.Root() + "/child.key";
  if (!BenchSupport::RunQuietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                "-subj /CN=child -days 2 -keyout " +
                                key + " -out " + certificate)) {
    state.SkipWithError("openssl cannot make the children's certificate");
    return;
  }
  LogWriterThread logs; // as in the daemon: the "debug" lines go to a log that is off
  const std::string database = settings.Root() + "/registrationlist.db";
  InitializeRelayRegistrationDatabase(BenchSupport::Location(database));
  RelayRegistrationList list(BenchSupport::Location(database), TimeInterval(3600 * 1000000LL));
  std::vector<ClientRoute> routes;
  for (unsigned i = 0; i < kChildren; ++i) {
    RegisterMeRequest request;
    request.ComputerID = 1000 + i;
    request.IsRelay = true;
    request.RelayVersion = WinVersion(9, 0, 0, 0, 4);
    list.Register(request, UTextToIPAddress(EncodingCast<UStringRef<UTF8>>(ChildAddress(i).c_str())));
    routes.push_back({ClientRoute::ViaRelay, 1000 + i});
  }

  const Children children(certificate, key);
  if (children.Port() == 0 || !BenchSupport::SetClientNumber("Razedaredu Riraro", "ClientRegister",
                                                             "PingRequestPort", children.Port())) {
    state.SkipWithError("the python3 children did not start");
    return;
  }
  NoThrottle throttle;
  const FixedTLS12Requirement tls12(true);
  UnixPlatform::Event requesterStop, stop;
  RelayHTTPRequester requester(throttle, tls12, requesterStop);
  PersistentConnectionTable table(list, false);
  const ClientRegisterConfiguration configuration;
  RelayNotificationQueue queue(list, configuration, requester, table);

  // The bodies ours sends, for python3: each child's batch holds the one action-site version.
  const std::string file = settings.Root() + "/posts";
  {
    RelayNotification notification;
    notification.actionSite = Version(7);
    const AutoUString<UTF8> text = JSONSerialize(notification);
    const std::string body = Compress(ConstData(text.begin(), text.SizeInUnits()));
    std::string hex;
    for (unsigned char c : body) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    std::ofstream out(file, std::ios::trunc);
    for (unsigned i = 0; i < kChildren; ++i)
      out << ChildAddress(i) << ' ' << hex << '\n';
  }

  std::atomic<unsigned> failures{0};
  const auto ours = [&] {
    queue.QueueActionSite(routes, Version(7));
    const auto t = std::chrono::steady_clock::now();
    // The scheduler's kind of threads, which give back their thread-local state when they end.
    ThreadGroup senders;
    for (unsigned i = 0; i < kSenders; ++i)
      CreateThread(senders, [&] {
        // As the scheduler does: a failed run is counted, and the event task runs again while news waits.
        while (queue.Pending().IsSet()) {
          try {
            queue.SendBatch(stop);
          } catch (...) {
            ++failures;
          }
        }
      });
    senders.JoinAll();
    return BenchSupport::Seconds(t);
  };

  double best = 1e9, python = 0;
  int round = 0;
  for (auto _ : state) {
    const double p = round % 2 == 1 ? PythonSeconds(file, children.Port()) : 0;
    const double o = ours();
    const double q = round % 2 == 1 ? p : PythonSeconds(file, children.Port());
    best = std::min(best, o);
    if (q > 0)
      python = python > 0 ? std::min(python, q) : q;
    std::printf("round %d: ours %.0f POSTs/s, python3 http.client %.0f POSTs/s\n", ++round, kChildren / o,
                q > 0 ? kChildren / q : 0.0);
  }
  if (failures != 0)
    state.SkipWithError("some deliveries failed");
  const double oursRate = kChildren / best;
  const double pythonRate = python > 0 ? kChildren / python : 0;
  state.counters["ours_per_s"] = oursRate;
  state.counters["python_per_s"] = pythonRate;
  state.counters["ratio"] = pythonRate > 0 ? oursRate / pythonRate : 0;
  std::printf("1000 child relays, one batch each: ours %.0f POSTs/s, python3 http.client %.0f POSTs/s, "
              "ratio %.2f, failed deliveries %u\n",
              oursRate, pythonRate, pythonRate > 0 ? oursRate / pythonRate : 0.0, failures.load());
}
BENCHMARK(BM_RelayNotifierAgainstPythonHTTPClient)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace
