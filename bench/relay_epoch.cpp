// The per-request epoch check on unchanged files (the masthead's time looked at, both epochs read through the
// settings store), against python3 calling os.stat on the masthead in a loop.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "relay/DeploymentMastheadLocation.h"
#include "relay/QRNRelayEpoch.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  FILE* out = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/epoch-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient"})
      ::mkdir((root + d).c_str(), 0700);
    WriteFile(root + "/var/opt/QRNClient/qrnclient.config",
              "[Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions]\nActionSiteEpoch = 5\n");
    WriteFile(root + "/var/opt/QRNRelay/qrnrelay.config",
              "[Software\\Kelvar\\QRNRelay\\GlobalOptions]\nActionSiteEpoch = 5\n");
    masthead = root + "/actionsite.afxm";
    WriteFile(masthead, std::string(100 * 1024, 'm'));
    ::setenv("QRNClientActionMastheadPath", masthead.c_str(), 1);
    const auto* b = reinterpret_cast<const uint8_t*>(root.data());
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(UStringRef<UTF8>(b, b + root.size())));
    ConfigurationRegistryTesting::Reset();
  }
  ~Fixture() {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
    ::unsetenv("QRNClientActionMastheadPath");
    std::system(("rm -rf '" + root + "'").c_str());
  }
  std::string root;
  std::string masthead;
};

// What the deployment masthead's refresh costs when its file did not change: the location, one look at
// the file, one comparison of its time.
Instant g_loadedTime;
void LookAtMasthead() {
  const FileItem item(GetDeploymentMastheadLocation());
  if (item.ModificationTime() != g_loadedTime)
    g_loadedTime = item.ModificationTime();
}

// Seconds per os.stat of python3 (best of several runs).
double PythonSecondsPerStat(const std::string& file) {
  const std::string script = "import os,time,sys\n"
                             "p=sys.argv[1]\n"
                             "n=200000\n"
                             "best=1e9\n"
                             "for _ in range(5):\n"
                             " t=time.perf_counter()\n"
                             " for i in range(n):\n"
                             "  os.stat(p)\n"
                             " best=min(best,(time.perf_counter()-t)/n)\n"
                             "print(best)\n";
  const std::string path = file + ".py";
  WriteFile(path, script);
  const double seconds = BenchSupport::RunAndReadNumber("python3 '" + path + "' '" + file + "'");
  std::remove(path.c_str());
  return seconds;
}

void BM_IsChangedOnUnchangedFiles(benchmark::State& state) {
  Fixture fixture;
  SetDeploymentMastheadRefresh(LookAtMasthead);
  bool changed = false;
  const auto started = std::chrono::steady_clock::now();
  int64_t rounds = 0;
  for (auto _ : state) {
    changed |= QRNRelayEpoch::IsChanged();
    ++rounds;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                      static_cast<double>(rounds);
  SetDeploymentMastheadRefresh(nullptr);
  if (changed)
    state.SkipWithError("the epochs are equal, yet a change was reported");
  const double python = PythonSecondsPerStat(fixture.masthead);
  state.counters["python_us"] = python * 1e6;
  state.counters["ours_us"] = ours * 1e6;
  state.counters["ratio_python_over_ours"] = ours > 0 ? python / ours : 0;
}
BENCHMARK(BM_IsChangedOnUnchangedFiles)->Unit(benchmark::kMicrosecond);

} // namespace
