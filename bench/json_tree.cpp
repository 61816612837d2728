// ParseJSONToTree of a 20 MB file of small objects against python3's json.load of the same file: each side's
// best of several runs of the call, which reads the file and builds the tree; "ratio" is python3's time over
// ours (1 means as fast). Freeing the tree is timed apart ("ratio_with_free": both sides parse and free).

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

// The best call and the best call followed by freeing the value, in seconds.
struct Seconds {
  double parse = 0;
  double parseAndFree = 0;
};

// python3's best of five, of the call alone (0) or of the call and freeing the value (1).
double PythonSeconds(const std::string& path, int withFree) {
  const std::string command = "python3 -c \"import json, sys, time\nbest = 1e9\nfor i in range(5):\n"
                              "  f = open(sys.argv[1], 'rb')\n"
                              "  t = time.perf_counter(); v = json.load(f); p = time.perf_counter() - t\n"
                              "  del v; d = time.perf_counter() - t\n"
                              "  best = min(best, d if sys.argv[2] == '1' else p)\n"
                              "  f.close()\nprint(best)\" " +
                              path + " " + std::to_string(withFree);
  return BenchSupport::RunAndReadNumber(command);
}

void BM_ParseJSONToTreeAgainstPython(benchmark::State& state) {
  const File file;
  const FileLocation location(EncodingCast<UStringRef<UTF8>>(file.path.c_str()));
  const Seconds python{PythonSeconds(file.path, 0), PythonSeconds(file.path, 1)};
  Seconds ours{1e9, 1e9};
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    SharingPtr<JSONValue> tree = ParseJSONToTree(location);
    const auto parsed = std::chrono::steady_clock::now();
    tree = SharingPtr<JSONValue>();
    const auto freed = std::chrono::steady_clock::now();
    ours.parse = std::min(ours.parse, std::chrono::duration<double>(parsed - t).count());
    ours.parseAndFree = std::min(ours.parseAndFree, std::chrono::duration<double>(freed - t).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size));
  state.counters["python_s"] = python.parse;
  state.counters["ratio"] = python.parse / ours.parse;
  state.counters["ratio_with_free"] = python.parseAndFree / ours.parseAndFree;
  std::printf("ParseJSONToTree of %zu bytes: ours %.4f s, python3 json.load %.4f s, ratio %.2f; "
              "with freeing: ours %.4f s, python3 %.4f s, ratio %.2f\n",
              file.size, ours.parse, python.parse, python.parse / ours.parse, ours.parseAndFree,
              python.parseAndFree, python.parseAndFree / ours.parseAndFree);
}
BENCHMARK(BM_ParseJSONToTreeAgainstPython)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
