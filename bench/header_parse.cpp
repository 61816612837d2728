// LineMaker and HeaderMaker over 100,000 header lines (a tenth of them folded continuation lines), against
// python3's email.parser.HeaderParser on the same bytes. The "ratio" counter is python's best time over ours
// (above 1: we are faster); "python_s" is python's best time for one pass.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "core/Streams.h"
#include "formats/MessageMaker.h"

namespace {

constexpr int kLines = 100000;

std::string MakeHeader() {
  std::string text;
  uint32_t seed = 4711;
  for (int i = 0; i < kLines; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i % 10 == 9) {
      text += "\tcontinued value " + std::to_string(seed % 100000) + "\r\n";
      continue;
    }
    text += "X-Field-" + std::to_string(seed % 1000) + ": value " + std::to_string(seed) +
            "; param=" + std::to_string(i) + "\r\n";
  }
  return text + "\r\n";
}

// python3's best of five parses of the file's header, in seconds; 0 when python3 cannot be run.
double PythonSeconds(const std::string& bytes) {
  return BenchSupport::PythonBestSeconds(bytes, "email.parser",
                                         "m = email.parser.HeaderParser().parsestr(d); n = len(m.items())", 5,
                                         "open(sys.argv[1], 'rb').read().decode('ascii')");
}

// Counts fields and value bytes, so that the values are really delivered.
struct Fields : MessageReceiver {
  struct Value : DataReceiver {
    void Start() override {}
    void Receive(ConstData d) override { bytes += d.Length(); }
    void ReceiveEnd() override {}
    using DataReceiver::Receive;
    uint64_t bytes = 0;
  } value;
  uint64_t fields = 0;
  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long, ConstData) override {
    ++fields;
    return value;
  }
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
  void ReceiveEnd(unsigned long long) override {}
};

void BM_HeaderMakerAgainstPython(benchmark::State& state) {
  const std::string header = MakeHeader();
  const double python = PythonSeconds(header);
  double best = 1e9;
  Fields fields;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    HeaderMaker maker;
    LineMaker lines(maker(fields));
    lines.Start();
    // Pieces of 2,048 bytes, as files are read.
    for (std::size_t at = 0; at < header.size(); at += 2048)
      lines.Receive(ConstData(header.data() + at,
                              static_cast<uint32_t>(std::min<std::size_t>(2048, header.size() - at))));
    lines.ReceiveEnd();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  benchmark::DoNotOptimize(fields.fields);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(header.size()));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("header lines: ours %.4f s, python3 %.4f s, ratio %.2f\n", best, python, python / best);
}
BENCHMARK(BM_HeaderMakerAgainstPython)->Unit(benchmark::kMillisecond);

} // namespace
