#include <benchmark/benchmark.h>

#include <string>

#include "core/UString.h"

namespace {

// Building a text by repeated appends: amortised linear through size doubling.
void BM_AppendPieces(benchmark::State& state) {
  const auto piece = U8("0123456789abcdef");
  const auto pieces = state.range(0);
  for (auto _ : state) {
    AutoUString<UTF8> s;
    for (int64_t i = 0; i < pieces; ++i)
      s += piece;
    benchmark::DoNotOptimize(s.begin());
  }
  state.SetBytesProcessed(state.iterations() * pieces * 16);
}
BENCHMARK(BM_AppendPieces)->Arg(4)->Arg(64)->Arg(4096);

// Value copies: inline up to 64 units, one exact-size heap block above.
void BM_CopiedUStringCopy(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  const CopiedUString<UTF8> source(EncodingCast<UStringRef<UTF8>>(text));
  for (auto _ : state) {
    CopiedUString<UTF8> copy(source);
    benchmark::DoNotOptimize(copy.begin());
  }
}
BENCHMARK(BM_CopiedUStringCopy)->Arg(16)->Arg(64)->Arg(65)->Arg(4096);

// Naive forward search for a needle near the end.
void BM_Find(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  text += "needle";
  const CopiedUString<UTF8> haystack(EncodingCast<UStringRef<UTF8>>(text));
  for (auto _ : state)
    benchmark::DoNotOptimize(haystack.find(U8("needle")));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Find)->Arg(64)->Arg(4096);

} // namespace
