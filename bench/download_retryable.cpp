// GetRetryableDownloads over 100,000 records (a third of each kind, half of them retryable), against the
// sqlite3 command-line tool running the same three statements over the same file and writing their rows to
// /dev/null. Both times are wall times of the whole read; the tool's include its start. Prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "SettingsBenchSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadState.h"
#include "gather/GatherOptionsManager.h"

namespace {

// Fills one SQLite database with synthetic download records and times two readers of it:
// DownloadState in this process, and a sqlite3 process started through the shell. Both benchmarks
// share a fixture that is built on first use, outside the timed loops. Each stores its best time
// in a global, and main prints the comparison after the run. The SQL given to the tool must select
// the same rows as GetRetryableDownloads, or the ratio compares different work.
constexpr int kRows = 100000;

struct Fixture {
  Fixture() : root("qrn-bench-retryable"), settings(options) {
    RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("GlobalOptions"),
                                        U8("StoragePath"), TextView::Ref(root.Root() + "/storage"));
    RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                        U8("ServerRootPath"), TextView::Ref(root.Root() + "/root"));
    // Both paths must be stored by now. The inserts below create no tables, so they rely on this
    // call having run.
    InitializeDownloadState(settings, false);
    db = std::string(TextView::StdView(settings.DownloadStateLocation().PathRef()));
    // Declared before the transaction and the statements, so it is destroyed after them.
    const SQLite::AutoDatabase c =
        OpenSQLiteDatabase(settings.DownloadStateLocation(), TimeInterval::NoLimit(), ConnectionReadWrite);
    // One transaction spans all the inserts; otherwise SQLite would commit each row on its own.
    SQLite::Transaction t(c);
    const SQLite::AutoStmt url =
        SQLite::prepare(c, "insert into URL_REQUESTS values (?, ?, ?, ?, null, null)");
    const SQLite::AutoStmt indexed = SQLite::prepare(
        c, "insert into INDEXED_DOWNLOADS values (?, ?, ?, 'sha1', ?, ?, null, ?, ?, ?, null, null)");
    const SQLite::AutoStmt dynamic =
        SQLite::prepare(c, "insert into DYNAMIC_DOWNLOADS values (?, 'sha256', ?, ?, ?, ?, ?, ?, ?, 2, 'e')");
    // An hour back, in seconds, is well past the 600 second wait in the tool's query, so every row
    // with status 4 qualifies.
    const long long old = Instant::Now().Microseconds() / 1000000 - 3600;
    // 64 hex digits and the terminating null.
    char hex[65];
    // i % 3 picks the table and i % 4 the status. Rows 0 to 3 get 0, 4, 0 and 3, so 75,000 of the
    // 100,000 match the tool's where clause.
    for (int i = 0; i < kRows; ++i) {
      // Half NEW; of the rest half FAILED long ago (retryable) and half COMPLETED.
      const int status = i % 2 == 0 ? 0 : (i % 4 == 1 ? 4 : 3);
      const std::string u = "http://downloads.example/files/" + std::to_string(i);
      switch (i % 3) {
      case 0:
        SQLite::bind(url.get(), 1, static_cast<long long>(i));
        SQLite::bind(url.get(), 2, static_cast<long long>(status));
        SQLite::bind(url.get(), 3, old);
        SQLite::bind(url.get(), 4, 0LL);
        // The next pass binds this statement again, which SQLite accepts only after a reset.
        SQLite::Stepper(url.get()).step();
        break;
      case 1:
        std::snprintf(hex, sizeof hex, "%040x", i);
        // Action numbers repeat, but the index stays unique: rows 1 and 3001 share action 1 with
        // indexes 1 and 3001.
        SQLite::bind(indexed.get(), 1, static_cast<long long>(i % 1000));
        SQLite::bind(indexed.get(), 2, static_cast<long long>(i));
        SQLite::bind(indexed.get(), 3, TextView::Ref(u));
        // The string is a temporary that dies with this statement, so SQLITE_TRANSIENT makes
        // SQLite take its own copy.
        SQLite::bind_blob(indexed.get(), 4, TextView::Bytes(std::string(hex)), SQLITE_TRANSIENT);
        SQLite::bind(indexed.get(), 5, static_cast<long long>(i) * 1000);
        SQLite::bind(indexed.get(), 6, static_cast<long long>(status));
        SQLite::bind(indexed.get(), 7, old);
        SQLite::bind(indexed.get(), 8, 0LL);
        SQLite::Stepper(indexed.get()).step();
        break;
      default:
        std::snprintf(hex, sizeof hex, "%064x", i);
        SQLite::bind(dynamic.get(), 1, static_cast<long long>(i % 1000));
        SQLite::bind_blob(dynamic.get(), 2, TextView::Bytes(std::string(hex)), SQLITE_TRANSIENT);
        SQLite::bind(dynamic.get(), 3, TextView::Ref(u));
        SQLite::bind(dynamic.get(), 4, static_cast<long long>(i) * 1000);
        SQLite::bind(dynamic.get(), 5, static_cast<long long>(i));
        SQLite::bind(dynamic.get(), 6, static_cast<long long>(status));
        SQLite::bind(dynamic.get(), 7, old);
        SQLite::bind(dynamic.get(), 8, 0LL);
        SQLite::Stepper(dynamic.get()).step();
        break;
      }
    }
    t.Commit();
  }

  // Members are initialised in this order: the settings root comes first, and options must precede
  // settings, which is constructed from it.
  BenchSupport::SettingsRoot root;
  GatherOptionsManager options;
  RelayDownloadSettings settings;
  std::string db;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Best times in seconds; 0 means nothing was measured.
double gProject = 0, gCli = 0;
std::size_t gTargets = 0;

// Keeps the smallest positive time. From 0, times of 12, 15 and 11 ms leave 12, 12 and then 11 ms.
void Record(double& best, double seconds) {
  if (seconds > 0 && (best == 0 || seconds < best))
    best = seconds;
}

void BM_GetRetryableDownloads(benchmark::State& state) {
  Fixture& f = TheFixture();
  DownloadState downloads(f.settings);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<DownloadRequestTarget> targets = downloads.GetRetryableDownloads();
    // Taken before targets goes out of scope, so freeing the list is not counted.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gTargets = targets.size();
    Record(gProject, s);
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_GetRetryableDownloads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Sqlite3Cli(benchmark::State& state) {
  Fixture& f = TheFixture();
  // Computed once for all iterations. The rows are an hour old, so none crosses a limit during the
  // run.
  const std::string now = std::to_string(Instant::Now().Microseconds() / 1000000);
  const std::string before = std::to_string(Instant::Now().Microseconds() / 1000000 - 600);
  const std::string where = " where Status = 0 or (Status = 4 and RetryCount < 5 and (LastUpdate > " + now +
                            " or LastUpdate <= " + before + "));";
  const std::string statements =
      "select ActionID from URL_REQUESTS" + where +
      "select ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS" + where +
      "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS" + where;
  const std::string command = "sqlite3 -batch '" + f.db + "' \"" + statements + "\" > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      // If the first run fails, gCli stays 0 and main prints no summary.
      state.SkipWithError("the sqlite3 command-line tool failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Record(gCli, s);
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_Sqlite3Cli)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
  BenchSupport::InitializeCrypto();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter on the command line can leave one benchmark out; this check then avoids a meaningless
  // ratio or a division by zero. Above 1, the project is faster.
  if (gProject > 0 && gCli > 0)
    std::printf("best of 10 over %d records (%zu retryable): project %.1f ms, sqlite3 CLI %.1f ms, ratio "
                "(cli/project) %.2f\n",
                kRows, gTargets, gProject * 1e3, gCli * 1e3, gCli / gProject);
  return 0;
}
