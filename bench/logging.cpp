// The cost of asking about a disabled log, and lines per second from 8 threads through the named logs into
// the log file, against python3's logging.FileHandler writing the same lines from 8 threads.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "log/LogFile.h"
#include "log/NamedLog.h"
#include "platform/FileOperations.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 100000;

UStringRef<UTF8> Ref(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

// A system root with a relay configuration that turns "debug" on and "performance" off.
struct Root {
  Root() {
    // With an empty path the directories and the configuration below would be made under the real
    // /var, so stop first.
    if (path.empty())
      std::abort();
    // Parents come first, because mkdir creates one level at a time.
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay"})
      ::mkdir((path + d).c_str(), 0700);
    const std::string prefix = "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Log_";
    const std::string text =
        prefix + "Verbose]\nvalue = 1\n" + prefix + "EnabledLogs]\nvalue = all;!performance\n";
    FILE* out = std::fopen((path + "/var/opt/QRNRelay/qrnrelay.config").c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(Ref(path)));
    // Comes last, once the file is closed and the root is set, so that a configuration read after
    // the reset finds this file.
    ConfigurationRegistryTesting::Reset();
  }
  // Runs before the members are destroyed, so the system root no longer points into the temporary
  // directory when temp goes away.
  ~Root() { UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation()); }
  // Must be declared before path, which is a reference initialized from it.
  BenchSupport::TempDir temp{"logging-bench"};
  const std::string& path = temp.Path();
};

void BM_IsLoggingDisabled(benchmark::State& state) {
  Root root;
  LogFileStatusUpdater updater(Ref(root.path + "/relay.log"), 0, 10);
  LogWriterThread running;
  LogWriterLink link(Create<LogFileStatusUpdaterLogWriter, LogFileStatusUpdater>(updater));
  // Both logs are checked: if "performance" alone were tested, logging that is off altogether
  // would pass for a log disabled by its filter, and the loop would time a different case.
  if (IsLogging(U8("performance")) || !IsLogging(U8("debug")))
    state.SkipWithError("routing not as configured");
  for (auto _ : state)
    benchmark::DoNotOptimize(IsLogging(U8("performance")));
}
BENCHMARK(BM_IsLoggingDisabled);

// Returns the rate that the script prints. Each thread writes a tenth of the C++ side's lines,
// 10,000 and so 80,000 in all; the two sides stay comparable because rates are compared, not
// times. The clock stops after handler.close().
double PythonLinesPerSecond(const std::string& file) {
  const std::string script = R"(
import logging, threading, time, sys
handler = logging.FileHandler(sys.argv[1])
handler.setFormatter(logging.Formatter('%(asctime)s - %(threadName)s - %(message)s'))
log = logging.getLogger('bench'); log.addHandler(handler); log.setLevel(logging.DEBUG); log.propagate = False
threads, lines = int(sys.argv[2]), int(sys.argv[3])
def body(t):
    for i in range(lines):
        log.debug('line %d of thread %d with some text after it', i, t)
start = time.perf_counter()
ts = [threading.Thread(target=body, args=(t,), name='Worker%d' % t) for t in range(threads)]
for t in ts: t.start()
for t in ts: t.join()
handler.close()
print(threads * lines / (time.perf_counter() - start))
)";
  const std::string scriptPath = file + ".py";
  FILE* out = std::fopen(scriptPath.c_str(), "w");
  std::fwrite(script.data(), 1, script.size(), out);
  std::fclose(out);
  const std::string command = "python3 '" + scriptPath + "' '" + file + "' " + std::to_string(kThreads) +
                              " " + std::to_string(kLinesPerThread / 10);
  return BenchSupport::RunAndReadNumber(command);
}

void BM_FileLinesFrom8Threads(benchmark::State& state) {
  Root root;
  double rate = 0;
  for (auto _ : state) {
    const std::string log = root.path + "/relay.log";
    // Each iteration starts without the previous one's log; in the first there is nothing to
    // remove, and the result is ignored.
    std::remove(log.c_str());
    const auto start = std::chrono::steady_clock::now();
    {
      LogFileStatusUpdater updater(Ref(log), 0, 10);
      LogWriterThread running;
      // Destruction runs in reverse order: the link goes first, then the writer thread, then the
      // updater that the link was made from. The clock is read after that, so finishing the
      // pending lines is part of the time. The workers are joined earlier, so none of them still
      // logs while this is taken down.
      LogWriterLink link(Create<LogFileStatusUpdaterLogWriter, LogFileStatusUpdater>(updater));
      std::vector<std::thread> threads;
      // t is captured by value, since the loop changes it while the threads already run. IsLogging
      // is asked for each line, so its cost is part of the rate.
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
          for (int i = 0; i < kLinesPerThread; ++i)
            if (IsLogging(U8("debug")))
              LogStreamHandler(U8("debug"), U8(""))
                  << "line " << i << " of thread " << t << " with some text after it";
        });
      for (auto& thread : threads)
        thread.join();
    } // every line is in the file and flushed to disk here
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Overwritten each time, so the counter shows the last iteration and not an average. 800,000
    // lines in 0.4 s give 2,000,000 lines per second.
    rate = kThreads * kLinesPerThread / took.count();
  }
  const double python = PythonLinesPerSecond(root.path + "/python.log");
  state.counters["lines_per_s"] = rate;
  state.counters["python_lines_per_s"] = python;
  // Without a positive rate from python3 the ratio is reported as 0 instead of dividing by it.
  state.counters["ratio"] = python > 0 ? rate / python : 0;
  std::printf("file writer: %.0f lines/s, python3 logging.FileHandler: %.0f lines/s, ratio %.2f\n", rate,
              python, python > 0 ? rate / python : 0);
}
BENCHMARK(BM_FileLinesFrom8Threads)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
