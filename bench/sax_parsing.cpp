// A 50 MB index document (entries with attributes, escaped text and non-ASCII names) read through SAXParser
// with a receiver that does nothing, against Xerces' own SAX2 reader with an empty DefaultHandler on the same
// bytes. The "ratio" counter is Xerces' best time over ours (1: as fast; the UTF-16 to UTF-8 conversion and
// the attribute map are what SAXParser adds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "XercesBenchSupport.h"
#include "formats/SAXParser.h"
#include "formats/XercesInitialization.h"

namespace {

constexpr std::size_t kSize = 50u << 20;

const std::string& Document() {
  static const std::string bytes = [] {
    std::string out = "<?xml version='1.0' encoding='UTF-8'?>\n<index version='2'>\n";
    uint32_t seed = 4711;
    for (uint32_t id = 0; out.size() < kSize; ++id) {
      seed = seed * 1103515245u + 12345u;
      out += "  <file name='pkg-" + std::to_string(id) + "-caf\xc3\xa9.bin' size='" +
             std::to_string(seed >> 8) + "' sha256='" + std::to_string(seed) + std::string(54, 'a') +
             "'>\n    <url>http://relay" + std::to_string(seed % 97) + ".example.com:52311/files/" +
             std::to_string(id) + "?a=1&amp;b=2</url>\n  </file>\n";
    }
    out += "</index>\n";
    return out;
  }();
  return bytes;
}

void Xerces() {
  static OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
}

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Each iteration parses with both, one after the other, so that load on the machine weighs on both alike;
// the best of each counts. On a busy machine the thread's CPU time ("cpu_ratio") is the steadier figure.
void BM_SAXParserEmptyReceiver(benchmark::State& state) {
  Xerces();
  const std::string& bytes = Document();
  XMLReceiver receiver;
  SAXParser parser(receiver, NullOr<FileLocation>(), U8(""), nullptr);
  double best = 1e9, xerces = 1e9, bestCPU = 1e9, xercesCPU = 1e9;
  for (auto _ : state) {
    const double c0 = ThreadCPUSeconds();
    const auto t = std::chrono::steady_clock::now();
    parser.Parse(ConstData(bytes.data(), bytes.data() + bytes.size()));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    const double c1 = ThreadCPUSeconds();
    xerces = std::min(xerces, BenchSupport::XercesSAX2Seconds(bytes, 1));
    bestCPU = std::min(bestCPU, c1 - c0);
    xercesCPU = std::min(xercesCPU, ThreadCPUSeconds() - c1);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["xerces_s"] = xerces;
  state.counters["ratio"] = xerces / best;
  state.counters["cpu_ratio"] = xercesCPU / bestCPU;
  std::printf("SAXParser %.4f s, Xerces SAX2 %.4f s, ratio %.2f (thread CPU time: ratio %.2f)\n", best,
              xerces, xerces / best, xercesCPU / bestCPU);
}
BENCHMARK(BM_SAXParserEmptyReceiver)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
