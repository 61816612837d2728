// A 50 MB index document (entries with attributes, escaped text and non-ASCII names) read through SAXParser
// with a receiver that does nothing, against Xerces' own SAX2 reader with an empty DefaultHandler on the same
// bytes. The "ratio" counter is Xerces' best time over ours (1: as fast; the UTF-16 to UTF-8 conversion and
// the attribute map are what SAXParser adds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "formats/SAXParser.h"
#include "formats/XercesInitialization.h"

#include "XercesBenchSupport.h"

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

double XercesSeconds() {
  static const double best = [] {
    Xerces();
    return BenchSupport::XercesSAX2Seconds(Document());
  }();
  return best;
}

void BM_SAXParserEmptyReceiver(benchmark::State& state) {
  const double xerces = XercesSeconds();
  const std::string& bytes = Document();
  XMLReceiver receiver;
  SAXParser parser(receiver, NullOr<FileLocation>(), U8(""), nullptr);
  double best = 1e9;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    parser.Parse(ConstData(bytes.data(), bytes.data() + bytes.size()));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["xerces_s"] = xerces;
  state.counters["ratio"] = xerces / best;
  std::printf("SAXParser %.4f s, Xerces SAX2 %.4f s, ratio %.2f\n", best, xerces, xerces / best);
}
BENCHMARK(BM_SAXParserEmptyReceiver)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
