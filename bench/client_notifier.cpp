// The client notifier's sending rate: 10,000 agents registered at 127.0.0.1, one new action site queued for
// all of them, "BatchDelay" 0, and the sender's run timed until every datagram has gone out, into one
// receiving socket on 127.0.0.1. Against python3 sending the same 10,000 datagrams with a plain sendto loop
// over one socket. A run lasts some 60 ms, so one stray task switch moves a round by tens of per cent: there
// are nine rounds, ours and python3's in turns, first one then the other. "ratio" is ours in datagrams per
// second over python3's, best round of each (above 1: ours is faster); "median_round_ratio" the median of the
// rounds' own ratios. Each round prints the load average. Where the scheduler puts the receiver moves the
// sender's cost of waking it, so the receiver runs on one CPU and both senders on another.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "SettingsBenchSupport.h"
#include "UDPBenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "log/LogManager.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/ClientNotificationQueue.h"
#include "notify/DisabledPersistentConnections.h"
#include "platform/FileOperations.h"
#include "registration/RelayRegistrationList.h"

namespace {

constexpr unsigned kAgents = 10000;

std::string TempPath(const char* name) {
  return std::string("/tmp/qrn-bench-") + std::to_string(::getpid()) + "-" + name;
}

FileLocation Loc(const std::string& path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

using UDPBench::ChooseCPUs;
using UDPBench::LoadAverage;
using UDPBench::PinnedCPUs;
using UDPBench::Receiver;

void BM_ClientNotifierAgainstPythonSendto(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  BenchSupport::SettingsRoot settings("qrn-bench-notifier");
  LogWriterThread logs; // as in the daemon: the "debug" lines go to a log that is off
  const std::string database = TempPath("notifier.db");
  std::remove(database.c_str());
  InitializeRelayRegistrationDatabase(Loc(database));
  RelayRegistrationList list(Loc(database), TimeInterval(3600 * 1000000LL));
  std::vector<unsigned long long> ids;
  for (unsigned i = 1; i <= kAgents; ++i) {
    RegisterMeRequest request(
        URL(EncodingCast<UStringRef<UTF8>>("/x?Body=" + std::to_string(i) + "&ParentID=0")), HTTPHeaders());
    list.Register(request, UTextToIPAddress(U8("127.0.0.1")));
    ids.push_back(i);
  }
  list.CommitUpdatedRegistrations();

  const PinnedCPUs cpus = ChooseCPUs();
  std::printf("receiver on CPU %d, both senders on CPU %d\n", cpus.receiver, cpus.sender);
  Receiver receiver(kAgents, cpus.receiver);
  ClientRegisterConfiguration::Overrides overrides;
  overrides.UDPMessagePort = receiver.Port();
  overrides.BatchDelay = TimeInterval(0);
  overrides.BatchCount = 100;
  overrides.PingRepetitionCount = 1;
  overrides.DisableChildUDPMessages = false;
  const ClientRegisterConfiguration configuration(overrides);
  DisabledPersistentConnections connections;
  ClientNotificationQueue queue(list, configuration, connections);
  UnixPlatform::Event stop;
  ManyVersionOfSize<128u> version;
  version[0] = 9;
  version[1] = 1;
  const ClientNotification actionSite = ClientNotificationMaker::ActionSite(version);

  // A first run gives python3 the very datagrams ours sends.
  queue.QueueAll(ids, actionSite);
  queue.SendBatch(stop);
  if (!receiver.WaitFor(kAgents)) {
    state.SkipWithError("not every datagram arrived");
    return;
  }
  const std::string file = TempPath("datagrams.hex");
  UDPBench::WriteHexLines(file, receiver.Kept());

  double ours = 1e9;
  double queuing = 1e9;
  uint64_t expected = kAgents;
  int round = 0;
  std::vector<double> roundRatios;
  UDPBench::PythonSendtoRuns python(file, receiver, cpus.sender, kAgents, expected);
  UDPBench::ThreadPin pin(cpus.sender);
  for (auto _ : state) {
    // Python3 goes first in every other round.
    const double before = round % 2 == 1 ? python.Run() : 0;
    receiver.WaitFor(expected);
    auto t = std::chrono::steady_clock::now();
    queue.QueueAll(ids, actionSite);
    const double queued = BenchSupport::Seconds(t);
    t = std::chrono::steady_clock::now();
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    queue.SendBatch(stop);
    const double sent = BenchSupport::Seconds(t);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double cpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
    expected += kAgents;
    if (!receiver.WaitFor(expected))
      state.SkipWithError("not every datagram arrived");
    ours = std::min(ours, sent);
    queuing = std::min(queuing, queued);
    const double p = round % 2 == 1 ? before : python.Run();
    if (p > 0)
      roundRatios.push_back(p / sent);
    std::printf("round %d (load average %s): ours %.0f datagrams/s (%.2f us of the sender's CPU each), "
                "python3 sendto %.0f datagrams/s\n",
                ++round, LoadAverage().c_str(), kAgents / sent, cpu * 1e6 / kAgents,
                p > 0 ? kAgents / p : 0.0);
  }
  pin.Restore();
  std::remove(file.c_str());
  std::remove(database.c_str());
  const UDPBench::Rates rates = UDPBench::SetRateCounters(state, kAgents, ours, python.Best(), roundRatios);
  std::printf("10000 agents, one action site: ours %.0f datagrams/s (queued in %.4f s), python3 sendto %.0f "
              "datagrams/s, ratio %.2f, median round ratio %.2f\n",
              rates.ours, queuing, rates.python, rates.ratio, rates.median);
}
BENCHMARK(BM_ClientNotifierAgainstPythonSendto)->Unit(benchmark::kMillisecond)->Iterations(9);

} // namespace
