// Decompression through ZlibDataMaker and Base64Decode against python3's zlib.decompress and
// base64.b64decode on the same 64 MiB. The "ratio" counter is python's best time over ours (above 1: we are
// faster); "python_s" is python's best time for one pass.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "core/Base64.h"
#include "core/Compression.h"

namespace {

constexpr std::size_t kSize = 64u << 20;

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// python3's best of five passes of statement over the bytes of the file, in seconds.
double PythonSeconds(const std::string& bytes, const char* module, const char* statement) {
  return BenchSupport::PythonBestSeconds(bytes, module, statement, 5);
}

struct Counter : DataReceiver {
  void Start() override {}
  void Receive(ConstData d) override { count += d.Length(); }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  uint64_t count = 0;
};

template <class Pass>
void Timed(benchmark::State& state, const char* name, std::size_t bytes, double python, Pass pass) {
  double best = 1e9;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("%s: ours %.4f s, python3 %.4f s, ratio %.2f\n", name, best, python, python / best);
}

void BM_ZlibDataMakerDecompress(benchmark::State& state) {
  const std::string plain = BenchSupport::MakeLines(kSize, 4711, "\n");
  const std::string z = Compress(View(plain));
  const double python = PythonSeconds(z, "zlib", "zlib.decompress(d)");
  Timed(state, "zlib decompress", plain.size(), python, [&] {
    ZlibDecompressingDataMaker maker;
    Counter out;
    maker(out);
    maker.Start();
    maker.Receive(View(z));
    maker.ReceiveEnd();
    if (out.count != plain.size())
      state.SkipWithError("wrong length");
  });
}
BENCHMARK(BM_ZlibDataMakerDecompress)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Base64Decode(benchmark::State& state) {
  // Python's own line-broken encoding of random bytes, cut to 64 MiB.
  std::mt19937 gen(99);
  std::string raw(kSize / 4 * 3, '\0');
  for (char& c : raw)
    c = static_cast<char>(gen());
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(kSize + 4);
  for (std::size_t i = 0; i + 3 <= raw.size() && text.size() + 5 <= kSize; i += 3) {
    const uint32_t v =
        (uint32_t(uint8_t(raw[i])) << 16) | (uint32_t(uint8_t(raw[i + 1])) << 8) | uint8_t(raw[i + 2]);
    for (int k = 3; k >= 0; --k)
      text.push_back(alphabet[(v >> (6 * k)) & 63]);
    if ((i / 3 + 1) % 19 == 0)
      text.push_back('\n');
  }
  const double python = PythonSeconds(text, "base64", "base64.b64decode(d)");
  Timed(state, "base64 decode", text.size(), python, [&] {
    const std::vector<unsigned char> bytes = Base64Decode(View(text));
    benchmark::DoNotOptimize(bytes.data());
  });
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
