// 100,000 rows inserted in one transaction through prepare, the binders and the stepper, against python3's
// sqlite3 executemany of the same rows into the same kind of file. Prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "sqlite/SQLite.h"

namespace {

constexpr int kRows = 100000;

std::string TempPath(const char* name) {
  return std::string("/tmp/qrn-bench-") + std::to_string(::getpid()) + "-" + name;
}

double ProjectSeconds() {
  const std::string path = TempPath("project.db");
  std::remove(path.c_str());
  const auto start = std::chrono::steady_clock::now();
  {
    SQLite::AutoDatabase db = OpenSQLiteDatabase(FileLocation(EncodingCast<UStringRef<UTF8>>(path)),
                                                 TimeInterval::Zero(), ConnectionReadWrite);
    SQLite::exec(db, "create table r(id integer, name text, seen integer)");
    SQLite::Transaction t(db);
    SQLite::AutoStmt insert = SQLite::prepare(db, "insert into r values (?, ?, ?)");
    std::string name;
    for (int i = 0; i < kRows; ++i) {
      name = "computer-" + std::to_string(i);
      SQLite::bind(insert.get(), 1, static_cast<long long>(i));
      SQLite::bind(insert.get(), 2, EncodingCast<UStringRef<UTF8>>(name));
      SQLite::bind(insert.get(), 3, Instant(1700000000000000LL + i));
      SQLite::Stepper(insert.get()).step();
    }
    t.Commit();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::remove(path.c_str());
  return seconds;
}

// The same rows through python3; the script times itself from connect to commit.
double PythonSeconds() {
  const std::string path = TempPath("python.db");
  std::remove(path.c_str());
  const std::string script =
      "import sqlite3,time\n"
      "t=time.perf_counter()\n"
      "c=sqlite3.connect('" +
      path +
      "')\n"
      "c.execute('create table r(id integer, name text, seen integer)')\n"
      "c.executemany('insert into r values (?,?,?)',((i,'computer-%d'%i,1700000000+i) for i in range(" +
      std::to_string(kRows) +
      ")))\n"
      "c.commit();c.close()\n"
      "print(time.perf_counter()-t)\n";
  double seconds = BenchSupport::RunAndReadNumber("python3 -c \"" + script + "\"");
  if (seconds <= 0)
    seconds = -1;
  std::remove(path.c_str());
  return seconds;
}

double gProject = 0, gPython = 0;

void Record(double& best, double seconds) {
  if (seconds > 0 && (best == 0 || seconds < best))
    best = seconds;
}

void BM_ProjectInserts(benchmark::State& state) {
  for (auto _ : state) {
    const double s = ProjectSeconds();
    Record(gProject, s);
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ProjectInserts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PythonExecutemany(benchmark::State& state) {
  for (auto _ : state) {
    const double s = PythonSeconds();
    if (s < 0) {
      state.SkipWithError("python3 with sqlite3 is not available");
      return;
    }
    Record(gPython, s);
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PythonExecutemany)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gProject > 0 && gPython > 0)
    std::printf("best of 5: project %.1f ms, python3 executemany %.1f ms, ratio (python/project) %.2f\n",
                gProject * 1e3, gPython * 1e3, gPython / gProject);
  return 0;
}
