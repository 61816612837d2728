// The dynamic throttle on simulated links (the tables of the policy's tests): the share of the link each row
// achieves against an ideal pacer, which sends exactly target x link (ratio 1.0) and queues nothing; on a
// busy machine also the share of what the link could carry while the far side ran. The time measured is what
// one simulated minute costs in processor time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "../tests/net/SimulatedLinkSupport.h"

namespace {

struct Row {
  const char* name;
  TestSupport::LinkCase link;
};

constexpr uint64_t kKiB = 1024;

const Row kRows[] = {
    {"1 MB/s 50 ms, 64 KiB", {1000000, 50, 1.0, 64 * kKiB}},
    {"1 MB/s 50 ms, 64 KiB", {1000000, 50, 0.5, 64 * kKiB}},
    {"1 MB/s 50 ms, 64 KiB", {1000000, 50, 0.1, 64 * kKiB}},
    {"10 MB/s 10 ms, 64 KiB", {10000000, 10, 1.0, 64 * kKiB}},
    {"10 MB/s 10 ms, 64 KiB", {10000000, 10, 0.5, 64 * kKiB}},
    {"100 kB/s 150 ms, 64 KiB", {100000, 150, 1.0, 64 * kKiB}},
    {"100 kB/s 150 ms, 64 KiB", {100000, 150, 0.5, 64 * kKiB}},
    {"1 MB/s 50 ms, 1 MiB", {1000000, 50, 1.0, 1024 * kKiB}},
    {"1 MB/s 50 ms, 1 MiB", {1000000, 50, 0.5, 1024 * kKiB}},
    {"1 MB/s 50 ms, 4 MiB", {1000000, 50, 1.0, 4096 * kKiB}},
    {"1 MB/s 50 ms, 4 MiB", {1000000, 50, 0.5, 4096 * kKiB}},
    {"1 MB/s 50 ms, 4 MiB", {1000000, 50, 0.1, 4096 * kKiB}},
    {"1 MB/s -> 250 kB/s at 30 s", {1000000, 50, 0.5, 64 * kKiB, 0, 60, 30, 250000}},
    {"1 MB/s, 250 kB/s 20-25 s", {1000000, 50, 1.0, 64 * kKiB, 0, 60, 20, 250000, 25}},
    {"1 MB/s, 250 kB/s 20-25 s", {1000000, 50, 0.5, 64 * kKiB, 0, 60, 20, 250000, 25}},
    {"1 MB/s busy, 64 KiB", {1000000, 50, 1.0, 64 * kKiB, 0, 60, 0, 0, 0, 4, 40, 1}},
    {"1 MB/s busy, 64 KiB", {1000000, 50, 0.5, 64 * kKiB, 0, 60, 0, 0, 0, 4, 40, 4}},
    {"1 MB/s busy, 64 KiB", {1000000, 50, 0.1, 64 * kKiB, 0, 60, 0, 0, 0, 4, 40, 5}},
    {"1 MB/s busy, 4 MiB", {1000000, 50, 1.0, 4096 * kKiB, 0, 60, 0, 0, 0, 4, 40, 6}},
    {"1 MB/s busy, 4 MiB", {1000000, 50, 0.5, 4096 * kKiB, 0, 60, 0, 0, 0, 4, 40, 7}},
};

void PrintRow(const Row& row, const TestSupport::LinkResult& r) {
  const TestSupport::LinkCase& c = row.link;
  // A path that slowed for good is measured against its new rate from 5 s after the change; one that
  // recovered against its full rate, over the last 30 s like the others.
  const bool dropped = c.dropAtSecond > 0 && c.recoverAtSecond == 0;
  const double link = static_cast<double>(dropped ? c.droppedBytesPerSecond : c.bytesPerSecond);
  const int64_t from = dropped ? c.dropAtSecond + 5 : 30;
  const double share = r.Rate(from, 60) / link;
  // On a busy machine the far side's stalls leave the link idle: the share of what it could carry.
  int64_t stalled = 0;
  for (int64_t w = from / 5; w < 12; ++w)
    stalled += r.farSideStalledMsPerWindow[static_cast<std::size_t>(w)];
  const double available = 1.0 - static_cast<double>(stalled) / static_cast<double>((60 - from) * 1000);
  std::printf("%-28s %6.2f %8.3f %8.3f %10.3f %6.3f %12llu %8lld\n", row.name, c.target, share,
              share / c.target, share / available, 1.0, static_cast<unsigned long long>(r.largestQueued),
              static_cast<long long>(r.longestStallMs));
}

void SimulatedLinks(benchmark::State& state) {
  bool printed = false;
  for (auto _ : state) {
    if (!printed)
      std::printf("%-28s %6s %8s %8s %10s %6s %12s %8s\n", "link, socket buffer", "target", "share", "ratio",
                  "of usable", "ideal", "largest queue", "stall ms");
    for (const Row& row : kRows) {
      const TestSupport::LinkResult r = TestSupport::SimulateLink(row.link);
      benchmark::DoNotOptimize(r.delivered);
      if (!printed)
        PrintRow(row, r);
    }
    printed = true;
  }
}
BENCHMARK(SimulatedLinks)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
