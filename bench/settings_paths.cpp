// Loading a relay configuration file of 2,000 client settings and reading each one back through the
// registry, against python3's configparser doing the same on the same file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "platform/FileOperations.h"

namespace {

// Fixture writes a configuration file below a temporary directory and points the file layer's
// system root there, so the registry reads generated data instead of the machine's own settings.
// The benchmark then times rounds of a reset followed by one GetRegString per key. Once that
// timing is done, PythonSeconds runs a generated script over the same file, and both results
// become counters. The fixture has to outlive both measurements, since its destructor puts the
// system root back.
constexpr int kSettings = 2000;
const std::string kPrefix = "Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Bench_Setting";

struct Fixture {
  Fixture() {
    // mkdir makes one level at a time, so the parents come first.
    if (root.empty())
      std::abort();
    ::mkdir((root + "/var").c_str(), 0700);
    ::mkdir((root + "/var/opt").c_str(), 0700);
    ::mkdir((root + "/var/opt/QRNRelay").c_str(), 0700);
    file = root + "/var/opt/QRNRelay/qrnrelay.config";
    std::string text;
    // Setting 7 gets the value 100007; values end at 101999, so each has six digits whatever its
    // index.
    for (int i = 0; i < kSettings; ++i)
      text += "\n[" + kPrefix + std::to_string(i) +
              "]\nvalue                          = " + std::to_string(100000 + i) + "\n";
    text += "\n";
    FILE* out = std::fopen(file.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    const std::string location = root;
    UnixPlatform::FileOperationsTesting::SetSystemRoot(
        FileLocation(UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(location.data()),
                                      reinterpret_cast<const uint8_t*>(location.data()) + location.size())));
  }
  // This body runs before the members are destroyed, so the system root is reset while temp still
  // exists.
  ~Fixture() { UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation()); }
  BenchSupport::TempDir temp{"settings-bench"};
  // Bound to temp's path, so temp must stay declared above it.
  const std::string& root = temp.Path();
  std::string file;
};

// Seconds per load-and-read-all of python3's configparser (best of several runs).
double PythonSeconds(const std::string& file) {
  // The clock starts after the imports, so interpreter start-up is not counted. Four backslashes
  // here become two in the script, which Python reads as one, matching kPrefix.
  const std::string script =
      "import configparser,time,sys\n"
      "best=1e9\n"
      "for _ in range(10):\n"
      " t=time.perf_counter()\n"
      " c=configparser.RawConfigParser(strict=False)\n"
      " c.read(sys.argv[1])\n"
      " n=0\n"
      " for i in range(" +
      std::to_string(kSettings) +
      "):\n"
      "  n+=len(c.get('" +
      std::string("Software\\\\Kelvar\\\\ZuzederidoZaziza\\\\Settings\\\\Client\\\\_QRNRelay_Bench_Setting") +
      "'+str(i),'value'))\n"
      " best=min(best,time.perf_counter()-t)\n"
      "print(best)\n";
  const std::string path = file + ".py";
  FILE* out = std::fopen(path.c_str(), "w");
  std::fwrite(script.data(), 1, script.size(), out);
  std::fclose(out);
  return BenchSupport::RunAndReadNumber("python3 '" + path + "' '" + file + "'");
}

void BM_LoadAndReadAllSettings(benchmark::State& state) {
  Fixture fixture;
  // Built before the clock starts, so that assembling names is not timed.
  std::vector<std::string> keys;
  for (int i = 0; i < kSettings; ++i)
    keys.push_back(kPrefix + std::to_string(i));
  const auto ref = [](const std::string& s) {
    return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(s.data()),
                            reinterpret_cast<const uint8_t*>(s.data()) + s.size());
  };
  std::size_t total = 0;
  const auto started = std::chrono::steady_clock::now();
  int64_t rounds = 0;
  for (auto _ : state) {
    ConfigurationRegistryTesting::Reset();
    CopiedUString<UTF8> text;
    for (const std::string& key : keys) {
      if (!GetRegString(0, ref(key), U8("value"), text))
        state.SkipWithError("setting not found");
      total += text.SizeInUnits();
    }
    ++rounds;
  }
  // A mean over the rounds, whereas PythonSeconds gives the fastest of ten.
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                      static_cast<double>(rounds);
  benchmark::DoNotOptimize(total);
  const double python = PythonSeconds(fixture.file);
  state.counters["python_ms"] = python * 1000;
  state.counters["ours_ms"] = ours * 1000;
  // Above 1 means the registry is faster: 30 ms against 10 ms gives 3.
  state.counters["ratio_python_over_ours"] = ours > 0 ? python / ours : 0;
}
BENCHMARK(BM_LoadAndReadAllSettings)->Unit(benchmark::kMillisecond);

} // namespace
