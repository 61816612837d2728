// The dynamic throttle on simulated links (the table of the policy's tests): the share of the link each row
// achieves against an ideal pacer, which sends exactly target x link (ratio 1.0) and queues nothing. The time
// measured is what one simulated minute costs in processor time.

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
};

void PrintRow(const Row& row, const TestSupport::LinkResult& r) {
  const TestSupport::LinkCase& c = row.link;
  const double link = static_cast<double>(c.dropAtSecond > 0 ? c.droppedBytesPerSecond : c.bytesPerSecond);
  const double share = r.Rate(c.dropAtSecond > 0 ? 35 : 30, 60) / link;
  std::printf("%-28s %6.2f %8.3f %8.3f %6.3f %12llu %8lld\n", row.name, c.target, share, share / c.target,
              1.0, static_cast<unsigned long long>(r.largestQueued),
              static_cast<long long>(r.longestStallMs));
}

void SimulatedLinks(benchmark::State& state) {
  bool printed = false;
  for (auto _ : state) {
    if (!printed)
      std::printf("%-28s %6s %8s %8s %6s %12s %8s\n", "link, socket buffer", "target", "share", "ratio",
                  "ideal", "largest queue", "stall ms");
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
