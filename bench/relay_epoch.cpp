// The per-request epoch check on unchanged files (the deployment masthead's refresh, which looks at the
// masthead file's time, and both epochs read through the settings store), against python3 calling os.stat
// on the masthead in a loop. The masthead is signed under the build's test deployment; run from the build
// directory (the crypto library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "platform/FileOperations.h"
#include "relay/DeploymentMasthead.h"
#include "relay/QRNRelayEpoch.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  FILE* out = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// Below the working directory (the build directory), not /tmp: the settings store watches the directories of
// its files, and a shared /tmp is as busy as a relay's own directories never are.
std::string WorkingDirectory() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/tmp";
}

struct Fixture {
  Fixture() {
    if (root.empty())
      std::abort();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient"})
      ::mkdir((root + d).c_str(), 0700);
    WriteFile(root + "/var/opt/QRNClient/qrnclient.config",
              "[Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions]\nActionSiteEpoch = 5\n");
    WriteFile(root + "/var/opt/QRNRelay/qrnrelay.config",
              "[Software\\Kelvar\\QRNRelay\\GlobalOptions]\nActionSiteEpoch = 5\n");
    masthead = root + "/actionsite.afxm";
    const std::string deployment = QRN_BENCH_MASTHEAD_DEPLOYMENT;
    const std::string d = root + "/";
    const std::string content =
        "x-vendik-site-gather-url: http://host.example:52311/cgi-bin/kvgather/actionsite\r\n"
        "x-vendik-site-name: ActionSite\r\n"
        "Content-Type: multipart/related; type=\"Application/x-Vendik-Site-Masthead\"; "
        "boundary=\"PARTS\"\r\n\r\n--PARTS\r\nContent-Type: text/plain\r\n\r\n" +
        std::string(64 * 1024, 'm') + "\r\n--PARTS--\r\n";
    WriteFile(d + "content.txt", content);
    signedOk = !deployment.empty() &&
               Run("cp " + deployment + "/registrar.pem " + deployment + "/registrar.key " + d) &&
               Run("sh " QRN_BENCH_MASTHEAD_SCRIPT " issue " + root +
                   " registrar owner '/CN=Owner/O=Org/name=Server:host.example' 2048 4660") &&
               Run("openssl smime -sign -md sha256 -in " + d + "content.txt -signer " + d +
                   "owner.pem -inkey " + d + "owner.key -certfile " + d + "registrar.pem -out " + masthead);
    ::setenv("QRNClientActionMastheadPath", masthead.c_str(), 1);
    const auto* b = reinterpret_cast<const uint8_t*>(root.data());
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(UStringRef<UTF8>(b, b + root.size())));
    ConfigurationRegistryTesting::Reset();
  }
  ~Fixture() {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
    ::unsetenv("QRNClientActionMastheadPath");
  }
  static bool Run(const std::string& command) {
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
  }
  BenchSupport::TempDir temp{"epoch-bench", WorkingDirectory()};
  const std::string& root = temp.Path();
  std::string masthead;
  bool signedOk = false;
};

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
  BenchSupport::InitializeCrypto();
  Fixture fixture;
  if (!fixture.signedOk) {
    state.SkipWithError("no masthead could be signed under the test deployment");
    return;
  }
  DeploymentMasthead masthead;
  const DeploymentMastheadRefresh refresh = [&masthead] { masthead.Update(); };
  // The first check loads and verifies the masthead; the loop measures the unchanged case.
  bool changed = QRNRelayEpoch::IsChanged(refresh);
  // Timed like the python loop: the best average over runs of 200000 checks.
  constexpr int64_t kRun = 200000;
  double ours = 1e9;
  int64_t rounds = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    changed |= QRNRelayEpoch::IsChanged(refresh);
    if (++rounds % kRun == 0) {
      const auto now = std::chrono::steady_clock::now();
      ours = std::min(ours, std::chrono::duration<double>(now - started).count() / kRun);
      started = now;
    }
  }
  if (rounds < kRun)
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
           static_cast<double>(rounds);
  if (changed)
    state.SkipWithError("the epochs are equal, yet a change was reported");
  const double python = PythonSecondsPerStat(fixture.masthead);
  state.counters["python_us"] = python * 1e6;
  state.counters["ours_us"] = ours * 1e6;
  state.counters["ratio_python_over_ours"] = ours > 0 ? python / ours : 0;
}
BENCHMARK(BM_IsChangedOnUnchangedFiles)->Unit(benchmark::kMicrosecond)->Iterations(1000000);

} // namespace
