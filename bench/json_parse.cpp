// The JSON parser on a 20 MB document into a receiver that does nothing, against RapidJSON's SAX Reader with
// a handler that does nothing, on the same bytes. BM_JSONParserAgainstRapidJSON reports the ratio of their
// speeds (ours / RapidJSON's).

#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "formats/JSONParser.h"

namespace {

constexpr std::size_t kSize = 20u << 20;

// Objects of the kinds the relay reads: keys, short and escaped strings, integers, floats, literals.
const std::string& Document() {
  static const std::string document = [] {
    std::string d = "[";
    uint32_t seed = 18;
    for (uint32_t i = 0; d.size() < kSize; ++i) {
      seed = seed * 1103515245u + 12345u;
      if (i != 0)
        d += ",";
      d += "{\"id\":" + std::to_string(seed) + ",\"name\":\"computer-" + std::to_string(i) +
           "\",\"path\":\"C:\\\\Program Files\\\\Client\\\\" + std::to_string(seed % 977) +
           "\",\"ratio\":" + std::to_string((seed % 100000) / 1000.0) +
           ",\"big\":18446744073709551615,\"active\":" + (seed & 1 ? "true" : "false") +
           ",\"note\":null,\"tags\":[\"a\",\"b\\u00e9\",\"\xc3\xa9t\xc3\xa9\"],\"nested\":{\"x\":-" +
           std::to_string(seed % 1000) + ",\"y\":1.5e-3}}";
    }
    d += "]";
    return d;
  }();
  return document;
}

void ParseOurs(const std::string& d, std::size_t chunk) {
  IgnoringJSONReceiver receiver;
  JSONParser parser;
  UTextReceiver<UTF8>& in = parser(receiver);
  const auto* b = reinterpret_cast<const uint8_t*>(d.data());
  in.Start(UTF8());
  for (std::size_t at = 0; at < d.size(); at += chunk)
    in.Receive(ConstArrayOf<uint8_t>(b + at, b + std::min(d.size(), at + chunk)));
  in.ReceiveEnd();
}

void ParseRapidJSON(const std::string& d) {
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(d.c_str());
  if (reader.Parse(stream, handler).IsError())
    throw std::runtime_error("RapidJSON refused the document");
}

// range(0): bytes per Receive (the whole document for 0).
void BM_JSONParser(benchmark::State& state) {
  const std::string& d = Document();
  const std::size_t chunk = state.range(0) == 0 ? d.size() : static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
    ParseOurs(d, chunk);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_JSONParser)->Arg(0)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_RapidJSONReader(benchmark::State& state) {
  const std::string& d = Document();
  for (auto _ : state)
    ParseRapidJSON(d);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_RapidJSONReader)->Unit(benchmark::kMillisecond);

// Both on the same bytes in every iteration; "ratio" is RapidJSON's time over ours (1 means as fast).
void BM_JSONParserAgainstRapidJSON(benchmark::State& state) {
  const std::string& d = Document();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ParseOurs(d, d.size());
    const auto t1 = std::chrono::steady_clock::now();
    ParseRapidJSON(d);
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = theirs / ours;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()) * 2);
}
BENCHMARK(BM_JSONParserAgainstRapidJSON)->Unit(benchmark::kMillisecond);

} // namespace
