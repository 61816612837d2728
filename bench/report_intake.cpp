// 10,000 plain reports of 4 KiB each taken in by the report processor (classified, each stored as the next
// numbered file of a collection directory on tmpfs, written under a temporary name and moved into place),
// against a python3 loop that writes the same bodies as numbered files (os.open, os.write, os.close,
// os.rename), and against the same loop made as durable as the relay's files (the file and its directory
// flushed, as the relay's file replacement does), and against that loop's four system calls made from C++.
// Prints the ratios of the times.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/StreamReaders.h"
#include "platform/FileLocation.h"
#include "reports/PostResultsFileCounter.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/PostResultsProcessor.h"
#include "reports/PostResultsWriter.h"

namespace {

constexpr int kReports = 10000;
constexpr std::size_t kReportSize = 4096;

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const unsigned char*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

// The directories of the relay, under one root.
class BenchLocations : public PostResultsFileLocations {
public:
  explicit BenchLocations(const std::string& root)
      : collection_(Loc(root + "/BufferDir")), counter_(collection_), forwarding_(ForwardingDirectory()),
        fast_(FastCollectionDirectory()) {}

  FileLocation TemporaryDirectory() const override { return FileLocation(collection_, U8("TemporaryDir")); }
  FileLocation NormalCollectionDirectory() const override { return collection_; }
  FileLocation FastCollectionDirectory() const override {
    return FileLocation(collection_.Parent(), U8("Fast"));
  }
  FileLocation ForwardingDirectory() const override {
    return FileLocation(collection_, U8("ForwardingBufferDir"));
  }
  FileLocation DebugDirectory() const override { return FileLocation(collection_, U8("Debug")); }
  NullOr<FileLocation> NormalInputCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> FastInputCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> NormalRawCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> FastRawCarbonCopyDirectory() const override { return {}; }
  FileLocation NextNormalCollectionDirectoryFile() override { return counter_.Next(); }
  FileLocation NextFastCollectionDirectoryFile() override { return fast_.Next(); }
  FileLocation NextForwardingDirectoryFile() override { return forwarding_.Next(); }
  NullOr<FileLocation> NextNormalRawCarbonDirectoryFile() override { return {}; }
  NullOr<FileLocation> NextFastRawCarbonDirectoryFile() override { return {}; }

private:
  FileLocation collection_;
  PostResultsFileCounter counter_;
  PostResultsFileCounter forwarding_;
  PostResultsFileCounter fast_;
};

const std::vector<std::string>& Bodies() {
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> made;
    for (int i = 0; i < kReports; ++i)
      made.push_back(BenchSupport::MakeLines(kReportSize, 17u + static_cast<uint32_t>(i), "\n"));
    return made;
  }();
  return bodies;
}

void MakeDirectories(const std::string& root) {
  for (const char* d : {"/BufferDir", "/BufferDir/TemporaryDir", "/BufferDir/ForwardingBufferDir", "/Fast"})
    std::filesystem::create_directories(root + d);
}

// One pass: every body through a processor of its own, as one request each.
double OursSeconds() {
  BenchSupport::TempDir root("qrn-bench-intake", "/dev/shm");
  MakeDirectories(root.Path());
  BenchLocations locations(root.Path());
  const std::vector<EncryptionCredentials> keys;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& body : Bodies()) {
    PostResultsCollectionDirectoryWriter writer;
    ConstDataReader reader(ConstData(body.data(), body.data() + body.size()));
    PostResultsProcessor(locations, keys, 1u << 20).Process(writer, reader);
  }
  return BenchSupport::Seconds(start);
}

// The same bodies, concatenated in a file that python3 cuts up before its timing.
double PythonSeconds(bool durable) {
  BenchSupport::TempDir root("qrn-bench-intake-py", "/dev/shm");
  MakeDirectories(root.Path());
  std::string all;
  for (const std::string& body : Bodies())
    all += body;
  const std::string dir = root.Path() + "/BufferDir";
  // One pass, timed without the clean-up that follows it.
  char path[] = "/tmp/qrn-bench-intake-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0)
    return 0;
  std::FILE* f = ::fdopen(fd, "wb");
  std::fwrite(all.data(), 1, all.size(), f);
  std::fclose(f);
  const std::string script =
      "import os, sys, time\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "bodies = [d[i:i + " +
      std::to_string(kReportSize) + "] for i in range(0, len(d), " + std::to_string(kReportSize) +
      ")]\n"
      "t0 = time.perf_counter()\n"
      "for n, b in enumerate(bodies, 1):\n"
      "  t = os.path.join(sys.argv[2], 'TemporaryDir', 'r%d' % n)\n"
      "  f = os.open(t, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
      "  os.write(f, b)\n" +
      std::string(durable ? "  os.fsync(f)\n" : "") +
      "  os.close(f)\n"
      "  os.rename(t, os.path.join(sys.argv[2], '%016x' % n))\n" +
      std::string(durable ? "  g = os.open(sys.argv[2], os.O_RDONLY); os.fsync(g); os.close(g)\n" : "") +
      "print(time.perf_counter() - t0)\n";
  const double seconds = BenchSupport::RunAndReadNumber("python3 -c \"" + script + "\" " + path + " " + dir);
  ::unlink(path);
  return seconds;
}

// The python loop's four system calls alone, made from here: what the loop costs without its interpreter,
// the floor under any program that stores the same files by the same calls.
double SystemCallsSeconds() {
  BenchSupport::TempDir root("qrn-bench-intake-calls", "/dev/shm");
  MakeDirectories(root.Path());
  const std::string dir = root.Path() + "/BufferDir";
  char from[512];
  char to[512];
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  for (const std::string& body : Bodies()) {
    ++n;
    std::snprintf(from, sizeof from, "%s/TemporaryDir/r%d", dir.c_str(), n);
    std::snprintf(to, sizeof to, "%s/%016x", dir.c_str(), static_cast<unsigned>(n));
    const int f = ::open(from, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f < 0 || ::write(f, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      return 0;
    ::close(f);
    if (::rename(from, to) != 0)
      return 0;
  }
  return BenchSupport::Seconds(start);
}

double bestOurs = 1e9;
double bestCalls = 1e9;
double bestPython = 1e9;
double bestDurablePython = 1e9;

void BM_ProcessorPlainReports(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = OursSeconds();
    bestOurs = std::min(bestOurs, seconds);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_ProcessorPlainReports)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PythonsSystemCallsAlone(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = SystemCallsSeconds();
    if (seconds <= 0) {
      state.SkipWithError("a system call failed");
      return;
    }
    bestCalls = std::min(bestCalls, seconds);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_PythonsSystemCallsAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void PythonLoop(benchmark::State& state, bool durable, double& best) {
  for (auto _ : state) {
    const double seconds = PythonSeconds(durable);
    if (seconds <= 0) {
      state.SkipWithError("python3 is not available");
      return;
    }
    best = std::min(best, seconds);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}

void BM_PythonLoop(benchmark::State& state) {
  PythonLoop(state, false, bestPython);
}
BENCHMARK(BM_PythonLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PythonLoopFlushed(benchmark::State& state) {
  PythonLoop(state, true, bestDurablePython);
}
BENCHMARK(BM_PythonLoopFlushed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bestOurs < 1e9 && bestPython < 1e9 && bestDurablePython < 1e9)
    std::printf(
        "best of 5, %d reports of %zu bytes: processor %.1f ms; python3 %.1f ms (ratio %.2f); python3 "
        "flushed like the relay %.1f ms (ratio %.2f)\n",
        kReports, kReportSize, bestOurs * 1000, bestPython * 1000, bestPython / bestOurs,
        bestDurablePython * 1000, bestDurablePython / bestOurs);
  if (bestOurs < 1e9 && bestPython < 1e9 && bestCalls < 1e9)
    std::printf("the python loop's four calls alone, from C++: %.1f ms (python3 / them %.2f, processor ratio "
                "to them %.2f)\n",
                bestCalls * 1000, bestPython / bestCalls, bestCalls / bestOurs);
  return 0;
}
