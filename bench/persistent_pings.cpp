// The ping task's sending rate: 10,000 reachability pings (three datagrams each, one sequence number) queued
// to 127.0.0.1, "BatchDelay" 0, persistent connections enabled with none held, and the task's run timed until
// it returns, into one receiving socket on 127.0.0.1. Against python3 sending the same 30,000 datagrams with
// a plain sendto loop over one socket. A run lasts some tens of milliseconds, so one stray task switch moves
// a round by tens of per cent: there are nine rounds, ours and python3's in turns, first one then the other.
// "ratio" is ours in datagrams per second over python3's, best round of each (above 1: ours is faster);
// "median_round_ratio" the median of the rounds' own ratios. The receiver runs on one CPU and both senders
// on another, so where the scheduler puts the receiver does not move the senders' cost of waking it.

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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "SettingsBenchSupport.h"
#include "UDPBenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "log/LogManager.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/PersistentConnectionTable.h"
#include "platform/FileOperations.h"
#include "registration/RelayRegistrationList.h"

namespace {

constexpr unsigned kPings = 10000;
constexpr unsigned kRepeats = 3;
constexpr unsigned kDatagrams = kPings * kRepeats;

using UDPBench::ChooseCPUs;
using UDPBench::LoadAverage;
using UDPBench::PinnedCPUs;
using UDPBench::Receiver;

void BM_PersistentPingsAgainstPythonSendto(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  BenchSupport::SettingsRoot settings("qrn-bench-pings");
  if (settings.Root().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  LogWriterThread logs; // as in the daemon: the "debug" lines go to a log that is off
  const std::string database = settings.Root() + "/registrationlist.db";
  InitializeRelayRegistrationDatabase(BenchSupport::Location(database));
  RelayRegistrationList list(BenchSupport::Location(database), TimeInterval(3600 * 1000000LL));

  const PinnedCPUs cpus = ChooseCPUs();
  std::printf("receiver on CPU %d, both senders on CPU %d\n", cpus.receiver, cpus.sender);
  Receiver receiver(kDatagrams, cpus.receiver);
  if (!BenchSupport::SetClientNumber("Razedaredu Riraro", "ClientRegister", "UDPMessagePort",
                                     receiver.Port()) ||
      !BenchSupport::SetClientNumber("Razedaredu Riraro", "ClientRegister", "BatchDelay", 0) ||
      !BenchSupport::SetClientNumber("QRNRelay", "PersistentConnection", "Enabled", 1)) {
    state.SkipWithError("cannot write the settings");
    return;
  }
  PersistentConnectionTable table(list, false);
  PersistentConnectionRegistrationPing& ping = table.Ping();
  UnixPlatform::Event stop;
  const IPAddressUnified loopback(127, 0, 0, 1);
  const ClientNotification reachable = ClientNotificationMaker::IsReachable();
  const auto queueAll = [&] {
    for (unsigned i = 0; i < kPings; ++i)
      ping.SendPersistentConnectionMessage(loopback, reachable, kRepeats);
  };

  // A first run gives python3 the very datagrams ours sends.
  queueAll();
  ping.SendPing(table, stop);
  if (!receiver.WaitFor(kDatagrams)) {
    state.SkipWithError("not every datagram arrived");
    return;
  }
  const std::string file = settings.Root() + "/datagrams.hex";
  UDPBench::WriteHexLines(file, receiver.Kept());

  double ours = 1e9;
  uint64_t expected = kDatagrams;
  int round = 0;
  std::vector<double> roundRatios;
  UDPBench::PythonSendtoRuns python(file, receiver, cpus.sender, kDatagrams, expected);
  UDPBench::ThreadPin pin(cpus.sender);
  for (auto _ : state) {
    // Python3 goes first in every other round.
    const double before = round % 2 == 1 ? python.Run() : 0;
    receiver.WaitFor(expected);
    queueAll();
    const auto t = std::chrono::steady_clock::now();
    ping.SendPing(table, stop);
    const double sent = BenchSupport::Seconds(t);
    expected += kDatagrams;
    if (!receiver.WaitFor(expected))
      state.SkipWithError("not every datagram arrived");
    ours = std::min(ours, sent);
    const double p = round % 2 == 1 ? before : python.Run();
    if (p > 0)
      roundRatios.push_back(p / sent);
    std::printf("round %d (load average %s): ours %.0f datagrams/s, python3 sendto %.0f datagrams/s\n",
                ++round, LoadAverage().c_str(), kDatagrams / sent, p > 0 ? kDatagrams / p : 0.0);
  }
  pin.Restore();
  const UDPBench::Rates rates =
      UDPBench::SetRateCounters(state, kDatagrams, ours, python.Best(), roundRatios);
  std::printf("10000 reachability pings (30000 datagrams): ours %.0f datagrams/s, python3 sendto %.0f "
              "datagrams/s, ratio %.2f, median round ratio %.2f\n",
              rates.ours, rates.python, rates.ratio, rates.median);
}
BENCHMARK(BM_PersistentPingsAgainstPythonSendto)->Unit(benchmark::kMillisecond)->Iterations(9);

} // namespace
