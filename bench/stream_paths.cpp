#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/Checksum.h"
#include "core/Streams.h"

namespace {

constexpr std::size_t kMiB = 1u << 20;

// 1 MiB of lines of 20..99 bytes; range 0 ends them with LF, range 1 with CR LF.
std::string MakeLines(bool crlf) {
  return BenchSupport::MakeLines(kMiB, 12345, crlf ? "\r\n" : "\n");
}

class CountingLineReceiver : public LineReceiver {
public:
  void Start(unsigned long long) override {}
  void Receive(ConstData piece) override { bytes += piece.Length(); }
  void ReceiveLineBreak(Range<unsigned long long>) override { ++lines; }
  void ReceiveEnd(unsigned long long) override {}
  uint64_t bytes = 0;
  uint64_t lines = 0;
};

// range(0): CR LF; range(1): bytes per Receive.
void BM_LineMaker(benchmark::State& state) {
  const std::string text = MakeLines(state.range(0) != 0);
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  CountingLineReceiver lines;
  LineMaker maker(lines);
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) {
    maker.Start();
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      const std::size_t n = std::min(chunk, text.size() - at);
      maker.Receive(ConstData(b + at, b + at + n));
    }
    maker.ReceiveEnd();
  }
  benchmark::DoNotOptimize(lines.lines);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["lines"] = double(lines.lines) / double(state.iterations());
}
BENCHMARK(BM_LineMaker)->Args({0, 1 << 20})->Args({1, 1 << 20})->Args({1, 2048});

// The same into LineListMaker, which keeps every line.
void BM_LineMakerToList(benchmark::State& state) {
  const std::string text = MakeLines(false);
  std::vector<CopiedUString<UTF8>> list;
  LineListMaker collector(list);
  LineMaker maker(collector);
  for (auto _ : state) {
    StartReceiveAndEnd(maker, ConstData(text.data(), text.data() + text.size()));
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LineMakerToList);

// range(0): bytes per Receive.
void BM_ChecksumReceiver(benchmark::State& state) {
  std::vector<unsigned char> data(kMiB);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  // The plain byte-at-a-time register, to catch a fast path that computes something else.
  uint32_t reference = 0xFFFFFFFFu;
  for (const unsigned char b : data)
    reference = ChecksumReceiver::Table()[(reference >> 24) ^ b] ^ (reference << 8);
  ChecksumReceiver crc;
  for (auto _ : state) {
    crc.Start();
    for (std::size_t at = 0; at < data.size(); at += chunk)
      crc.Receive(ConstData(data.data() + at, data.data() + at + std::min(chunk, data.size() - at)));
    crc.ReceiveEnd();
    benchmark::DoNotOptimize(crc.Checksum());
  }
  if (crc.Register() != reference)
    state.SkipWithError("checksum differs from the byte-at-a-time register");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ChecksumReceiver)->Arg(1 << 20)->Arg(2048)->Arg(13)->Arg(7);

} // namespace
