// ParseJSONToTree of a 20 MB file of small objects against python3's json.load of the same file. Both sides
// read the file and free the tree (python3 drops its value at the end of the timed statement); each reports
// its best of several runs, and "ratio" is python3's time over ours (1 means as fast).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "formats/JSONValue.h"

namespace {

constexpr std::size_t kSize = 20u << 20;

// An array of objects of the kinds the relay's request bodies hold: a few members each, short keys, short
// strings, integers, a float, literals, now and then a small array.
std::string Document() {
  std::string d = "[";
  uint32_t seed = 29;
  for (uint32_t i = 0; d.size() < kSize; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i != 0)
      d += ",";
    d += "{\"id\":" + std::to_string(seed % 100000000) + ",\"name\":\"c" + std::to_string(i % 5000) +
         "\",\"ok\":" + (seed & 1 ? "true" : "false") + ",\"v\":" + std::to_string((seed >> 8) % 1000) + "." +
         std::to_string(seed % 10) + ",\"n\":null";
    if (i % 4 == 0)
      d += ",\"tags\":[1,2,\"x\"]";
    d += "}";
  }
  d += "]";
  return d;
}

struct File {
  File() {
    char name[] = "/tmp/qrn-bench-json-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    const std::string d = Document();
    size = d.size();
    std::size_t done = 0;
    while (fd >= 0 && done < d.size()) {
      const ssize_t n = write(fd, d.data() + done, d.size() - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    if (fd >= 0)
      close(fd);
  }
  ~File() { unlink(path.c_str()); }
  std::string path;
  std::size_t size = 0;
};

double PythonSeconds(const std::string& path) {
  const std::string command =
      "python3 -c \"import json, sys, time\nbest = 1e9\nfor i in range(5):\n"
      "  f = open(sys.argv[1], 'rb')\n"
      "  t = time.perf_counter(); json.load(f); best = min(best, time.perf_counter() - t)\n"
      "  f.close()\nprint(best)\" " +
      path;
  return BenchSupport::RunAndReadNumber(command);
}

void BM_ParseJSONToTreeAgainstPython(benchmark::State& state) {
  const File file;
  const FileLocation location(EncodingCast<UStringRef<UTF8>>(file.path.c_str()));
  const double python = PythonSeconds(file.path);
  double best = 1e9;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    {
      const SharingPtr<JSONValue> tree = ParseJSONToTree(location);
      benchmark::DoNotOptimize(tree.Get());
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("ParseJSONToTree of %zu bytes: ours %.4f s, python3 json.load %.4f s, ratio %.2f\n", file.size,
              best, python, python / best);
}
BENCHMARK(BM_ParseJSONToTreeAgainstPython)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
