// ReadParameters of a 64 MiB multipart body of 4 M short lines, against python3's email.parser.BytesParser
// on the same bytes, in two shapes: one field holding every line, and no boundary at all (every line in the
// preamble, which a search of the whole growing word made quadratic). The "ratio" counter is python's best
// time over ours.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "core/StreamReaders.h"
#include "httpserver/CGIParameterMgr.h"

namespace {

constexpr std::size_t kSize = 64u << 20;
const char* const kBoundary = "----qrnbenchboundary7MA4YWxkTrZu0gW";

// Lines of 14 letters and CR LF: 4 M of them in 64 MiB.
std::string ShortLines() {
  std::string lines;
  lines.reserve(kSize);
  for (uint32_t i = 0; lines.size() + 16 <= kSize - 256; ++i) {
    for (int k = 0; k < 14; ++k)
      lines.push_back(static_cast<char>('a' + (i + k) % 26));
    lines += "\r\n";
  }
  return lines;
}

std::string Body(bool oneField) {
  const std::string lines = ShortLines();
  if (!oneField)
    return lines;
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\n" +
         lines + "--" + kBoundary + "--\r\n";
}

// python3's best of three parses, in seconds; 0 when python3 cannot be run.
double PythonSeconds(const std::string& body) {
  const std::string head = std::string("Content-Type: multipart/form-data; boundary=\"") + kBoundary +
                           "\"\r\nMIME-Version: 1.0\r\n\r\n";
  return BenchSupport::PythonBestSeconds(head + body, "email.parser, email.policy",
                                         "m = email.parser.BytesParser().parsebytes(d); "
                                         "n = [len(p.get_payload(decode=True) or b'') for p in m.walk()]",
                                         3);
}

void Run(benchmark::State& state, bool oneField, const char* label) {
  const std::string body = Body(oneField);
  const double python = PythonSeconds(body);
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  double best = 1e9;
  std::size_t values = 0;
  for (auto _ : state) {
    ConstDataReader reader(ConstData(body.data(), body.data() + body.size()));
    const auto t = std::chrono::steady_clock::now();
    const CGIParameterMgr set = ReadParameters(reader, EncodingCast<UStringRef<UTF8>>(type));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    values = set.GetParameters().size();
  }
  benchmark::DoNotOptimize(values);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("%s: %zu bytes, %zu parameters, ours %.4f s, python3 %.4f s, ratio %.2f\n", label, body.size(),
              values, best, python, python / best);
}

void BM_MultipartOneFieldAgainstPython(benchmark::State& state) {
  Run(state, true, "one field");
}
void BM_MultipartNoBoundaryAgainstPython(benchmark::State& state) {
  Run(state, false, "no boundary");
}
BENCHMARK(BM_MultipartOneFieldAgainstPython)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MultipartNoBoundaryAgainstPython)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
