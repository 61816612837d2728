// One-download plug-in batches from start to status, 1,000 per run: the relay's way (argument file written,
// the plug-in started by clone3 and exec, its status message read back through the trusted reader) against a
// python3 loop of subprocess.Popen doing the same with the same small C plug-in (json.dump of the argument
// file, Popen and wait, json.load of the message). The python3 loop times itself, so its interpreter start
// is not counted. Ratio: python3's seconds over ours.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/TextView.h"
#include "downloads/DownloadPluginMessage.h"
#include "downloads/DownloadPluginProcess.h"
#include "platform/FileLocation.h"
#include "platform/NamedLogLine.h"

#ifndef QRN_BENCH_DOWNLOAD_PLUGIN
#define QRN_BENCH_DOWNLOAD_PLUGIN ""
#endif

namespace {

constexpr int kBatches = 1000;

struct Scratch {
  Scratch() {
    char name[] = "/tmp/plugin-bench-XXXXXX";
    root = ::mkdtemp(name);
    std::filesystem::create_directory(root + "/inbox");
  }
  ~Scratch() { std::filesystem::remove_all(root); }
  std::string root;
};

FileLocation Loc(const std::string& path) {
  return FileLocation(TextView::Ref(path));
}

void RelayBatches(benchmark::State& state) {
  // As in a relay whose debug log is off.
  SetNamedLogLineFilter([](const UStringRef<UTF8>&) noexcept { return false; });
  const Scratch scratch;
  const FileLocation plugin = Loc(QRN_BENCH_DOWNLOAD_PLUGIN);
  const FileLocation inbox = Loc(scratch.root + "/inbox");
  const std::string file = scratch.root + "/download";
  const DownloadRequestTarget target = DownloadRequestTarget::Indexed(
      ActionID(1), 1, URL(TextView::Ref("bench://h/f")), {}, NullOr<unsigned long long>(26));
  unsigned long long batch = 1767000000ULL;
  for (auto _ : state) {
    for (int i = 0; i < kBatches; ++i, ++batch) {
      DownloadPluginDownloads downloads;
      downloads.emplace(static_cast<long long>(i), std::make_pair(target, Loc(file)));
      const DownloadPluginProcess process =
          DownloadPluginProcess::StartProcess(plugin, batch, downloads, inbox);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(process.ProcessID()), &info, WEXITED);
      const std::string message = scratch.root + "/inbox/plugin_" + std::to_string(batch);
      const DownloadPluginMessage read{Loc(message)};
      if (read.status.size() != 1 || !read.status[0].success)
        state.SkipWithError("the plug-in did not report its download");
      std::filesystem::remove(message);
      std::filesystem::remove(file);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatches);
}

const char* kPythonLoop = R"(
import json, os, subprocess, sys, time
plugin, root, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
inbox, download = os.path.join(root, "inbox"), os.path.join(root, "download")
start = time.perf_counter()
for batch in range(1767000000, 1767000000 + count):
    arguments = os.path.join(root, "kelvar%d" % batch)
    with open(arguments, "w") as f:
        json.dump({"id": batch, "inbox": inbox, "downloads": [{"id": batch, "file": download,
                   "url": "bench://h/f", "sha1": None, "size": 26}]}, f)
    subprocess.Popen([plugin, "--downloads=" + arguments]).wait()
    message = os.path.join(inbox, "plugin_%d" % batch)
    with open(message) as f:
        status = json.load(f)["status"]
    assert len(status) == 1 and status[0]["success"]
    for done in (message, download, arguments):
        os.remove(done)
print(time.perf_counter() - start)
)";

void PythonPopenLoop(benchmark::State& state) {
  const Scratch scratch;
  const std::string script = scratch.root + "/loop.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kPythonLoop, f);
    std::fclose(f);
  }
  const std::string command = "python3 " + script + " " + QRN_BENCH_DOWNLOAD_PLUGIN + " " + scratch.root +
                              " " + std::to_string(kBatches);
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    double seconds = 0;
    if (out == nullptr || std::fscanf(out, "%lf", &seconds) != 1)
      state.SkipWithError("the python3 loop failed");
    if (out != nullptr)
      ::pclose(out);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kBatches);
}

BENCHMARK(RelayBatches)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(PythonPopenLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

} // namespace
