// A 20 MB state file (site-ID map entries with escaped texts, as XMLWriterPL writes them through CR LF lines)
// read by the small parser into its tree, against Xerces' SAX2 parse of the same bytes with a handler that
// does nothing. The "ratio" counter is Xerces' best time over ours (above 1: we are faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "XercesBenchSupport.h"
#include "core/Streams.h"
#include "formats/SimpleXMLParserPL.h"
#include "formats/XMLWriterPL.h"
#include "formats/XercesInitialization.h"

namespace {

// Builds one document in memory and times three ways of parsing it: a new tree parser for each
// pass, one tree parser reset between passes, and the event parser alone. Each benchmark hands its
// pass to Timed, which gets the Xerces time before its own loop starts. The document and the
// Xerces time are function-local statics, made on first use and then shared by the benchmarks.
constexpr std::size_t kSize = 20u << 20;

std::string MakeStateFile() {
  std::string bytes;
  StringReceiver sink(bytes);
  LineFlattener lines(LineFlattener::crlf, sink);
  XMLWriterPL writer(lines, XMLWriterPL::Indented);
  writer.BeginDocument(U8("URLtoID"), U8("UTF-8"));
  uint32_t seed = 4711;
  // The size is tested only between entries, so the result runs somewhat past 20,971,520 bytes.
  for (uint32_t id = 0; bytes.size() < kSize; ++id) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes the bytes the same in every
    // run.
    seed = seed * 1103515245u + 12345u;
    const std::string url = "http://relay" + std::to_string(seed % 97) +
                            ".example.com:52311/cgi-bin/site?id=" + std::to_string(id) + "&name=Site%20" +
                            std::to_string(seed >> 20);
    const std::string number = std::to_string(id);
    XMLAttributeListPL pair;
    pair.Append(
        {CopiedUString<UTF8>(U8("url")), CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(url.c_str()))});
    pair.Append(
        {CopiedUString<UTF8>(U8("id")), CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(number.c_str()))});
    writer.BeginElement(U8("UrlToIdPair"), pair);
    // Ids 0, 4, 8 and so on get a child whose text holds a two-byte character and characters that
    // need escaping.
    if (id % 4 == 0) {
      writer.BeginElement(U8("DisplayName"), XMLWriterPL::m_emptyAttributeList);
      writer.WriteString(U8("Caf\xc3\xa9 & Co <main>"));
      writer.EndElement();
    }
    writer.EndElement();
  }
  writer.EndDocument();
  return bytes;
}

const std::string& StateFile() {
  static const std::string bytes = MakeStateFile();
  return bytes;
}

double XercesSeconds() {
  static const double best = [] {
    // Static so that it outlives the lambda; a plain local would be destroyed on return.
    static OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
    return BenchSupport::XercesSAX2Seconds(StateFile());
  }();
  return best;
}

template <class Pass>
void Timed(benchmark::State& state, const char* name, Pass pass) {
  // Fetched before the loop, so that building the document and running Xerces on first use stay
  // out of the timed passes.
  const double xerces = XercesSeconds();
  double best = 1e9;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(StateFile().size()));
  state.counters["xerces_s"] = xerces;
  // Uses the fastest pass, while the byte rate covers all iterations: 0.30 s against a best of
  // 0.10 s gives 3.
  state.counters["ratio"] = xerces / best;
  std::printf("%s: ours %.4f s, Xerces SAX2 %.4f s, ratio %.2f\n", name, best, xerces, xerces / best);
}

UStringRef<UTF8> Bytes() {
  const std::string& b = StateFile();
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(b.data()),
                          reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}

void BM_SimpleXMLTreeFresh(benchmark::State& state) {
  Timed(state, "tree, fresh parser", [&] {
    // Constructed and destroyed within the pass, so allocating and freeing the tree is timed too.
    XMLTreeParserPL parser;
    parser.Parse(Bytes());
    if (parser.Root() == nullptr || !parser.OpenElements().empty())
      state.SkipWithError("damaged");
  });
}
BENCHMARK(BM_SimpleXMLTreeFresh)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SimpleXMLTreeReused(benchmark::State& state) {
  XMLTreeParserPL parser;
  Timed(state, "tree, nodes reused", [&] {
    // Reset is part of the measured time.
    parser.Reset();
    parser.Parse(Bytes());
    if (parser.Root()->GetElementList().empty())
      state.SkipWithError("empty");
  });
}
BENCHMARK(BM_SimpleXMLTreeReused)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SimpleXMLEventsOnly(benchmark::State& state) {
  Timed(state, "events only", [&] {
    SimpleXMLParserPL parser;
    parser.Parse(Bytes());
  });
}
BENCHMARK(BM_SimpleXMLEventsOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
