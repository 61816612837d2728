// A 1 GiB file in the page cache sent as a file response: AsyncHTTPFileReader handing 1 MiB budgets to a
// writer that takes everything, against `dd bs=1M` copying the same file to /dev/null (the time dd reports).
// Both are timed in one benchmark; the ratio (ours over dd's throughput; at least 0.8 is the goal) comes out
// as a counter. The file lives in a temporary directory that is removed at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "httpserver/AsyncHTTPReaders.h"

namespace {

constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr uint32_t kBudget = 1u << 20;

const BenchSupport::BenchDataFile& Bench() {
  static const BenchSupport::BenchDataFile d(kFileSize, "qrn-bench-files");
  return d;
}

class NullWriter : public AsyncDataWriter {
public:
  void Write(ConstBuffer& buffer) override {
    benchmark::DoNotOptimize(buffer.Next());
    total += buffer.RemainingLength();
    buffer.Advance(buffer.RemainingLength());
  }
  uint64_t total = 0;
};

using BenchSupport::Seconds;

void BM_FileReaderVersusDd(benchmark::State& state) {
  const BenchSupport::BenchDataFile& d = Bench();
  if (d.file.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(d.file.data());
  const FileLocation location(UStringRef<UTF8>(b, b + d.file.size()));
  // dd's own account of its copy, so that starting the process is not charged to it.
  const std::string peer =
      "LC_ALL=C dd if='" + d.file + "' of=/dev/null bs=1M 2>&1 | awk '/copied/ {print $(NF-3)}'";
  // Warm the page cache.
  if (BenchSupport::RunAndReadNumber(peer) <= 0)
    state.SkipWithError("dd failed");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      AsyncHTTPFileReader reader(std::make_unique<FileReadingPath>(location, false), {0, ~uint64_t{0}},
                                 Instant(0), HTTPResponse(), ConstData());
      NullWriter writer;
      while (!reader.Finished())
        reader.Write(writer, kBudget);
      if (writer.total < kFileSize)
        state.SkipWithError("short transfer");
    }
    ours += Seconds(start);
    const double seconds = BenchSupport::RunAndReadNumber(peer);
    if (seconds <= 0)
      state.SkipWithError("dd failed");
    theirs += seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["AsyncHTTPFileReader_GiB_per_s"] = n / ours;
  state.counters["dd_GiB_per_s"] = n / theirs;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_FileReaderVersusDd)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
