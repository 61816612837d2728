// 100,000 registrations written by the list's write task (one transaction) and loaded by its constructor,
// against python3's sqlite3 running the same statements (executemany in one transaction, fetchall) on the
// same kind of file. Prints the ratios of the times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "registration/RelayRegistrationList.h"

namespace {

constexpr int kRows = 100000;

std::string TempPath(const char* name) {
  return std::string("/tmp/qrn-bench-") + std::to_string(::getpid()) + "-" + name;
}

FileLocation Loc(const std::string& path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Write and load seconds of the list.
std::pair<double, double> ProjectSeconds() {
  const std::string path = TempPath("project.db");
  std::remove(path.c_str());
  InitializeRelayRegistrationDatabase(Loc(path));
  double write = 0;
  {
    RelayRegistrationList list(Loc(path), TimeInterval(3600 * 1000000LL));
    for (int i = 1; i <= kRows; ++i) {
      RegisterMeRequest request(
          URL(EncodingCast<UStringRef<UTF8>>(
              "/x?Body=" + std::to_string(i) +
              "&ParentID=7&ClientVersion=10.0.1.2&AdapterInfo=00-11-22-33-44-55_10.0.0.0/"
              "8_10.1.2.3_1")),
          HTTPHeaders());
      list.Register(request, UTextToIPAddress(U8("10.1.2.3")));
    }
    const auto start = std::chrono::steady_clock::now();
    list.CommitUpdatedRegistrations();
    write = Since(start);
  }
  const auto start = std::chrono::steady_clock::now();
  { RelayRegistrationList list(Loc(path), TimeInterval(3600 * 1000000LL)); }
  const double load = Since(start);
  std::remove(path.c_str());
  return {write, load};
}

double Python(const std::string& body) {
  const std::string path = TempPath("python.db");
  std::remove(path.c_str());
  InitializeRelayRegistrationDatabase(Loc(path));
  const std::string script = "import sqlite3,time\nc=sqlite3.connect('" + path + "')\n" + body;
  const double seconds = BenchSupport::RunAndReadNumber("python3 -c \"" + script + "\"");
  std::remove(path.c_str());
  return seconds > 0 ? seconds : -1;
}

const char kRowsPy[] =
    "rows=[(i,7,0,0,1,'10.1.2.3','10.0.0.0/8','00-11-22-33-44-55',b'10.0.1.2',None,None,'10.0.0.0/"
    "8',1700000000) for i in range(1,100001)]\n";
const char kInsertPy[] =
    "c.executemany('insert or replace into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, "
    "IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, "
    "ClientVersion, RelayVersion, PersistentIPAddress, PersistentSubnet, RegistrationTime ) "
    "values (?,?,?,?,?,?,?,?,?,?,?,?,?)',rows)\nc.commit()\n";

double PythonWrite() {
  return Python(std::string(kRowsPy) + "t=time.perf_counter()\n" + kInsertPy +
                "print(time.perf_counter()-t)\n");
}

double PythonLoad() {
  return Python(std::string(kRowsPy) + kInsertPy + "c.close()\nt=time.perf_counter()\nc=sqlite3.connect('" +
                TempPath("python.db") +
                "')\nr=c.execute('select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, "
                "IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, PersistentIPAddress, "
                "PersistentSubnet, RegistrationTime from COMPUTER_REGISTRATIONS').fetchall()\nc.close()\n"
                "print(time.perf_counter()-t)\n");
}

double gWrite = 0, gLoad = 0, gPyWrite = 0, gPyLoad = 0;

void Record(double& best, double seconds) {
  if (seconds > 0 && (best == 0 || seconds < best))
    best = seconds;
}

void BM_ListWriteAndLoad(benchmark::State& state) {
  for (auto _ : state) {
    const auto [write, load] = ProjectSeconds();
    Record(gWrite, write);
    Record(gLoad, load);
    state.SetIterationTime(write + load);
  }
}
BENCHMARK(BM_ListWriteAndLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PythonWriteAndLoad(benchmark::State& state) {
  for (auto _ : state) {
    const double write = PythonWrite();
    const double load = PythonLoad();
    if (write < 0 || load < 0) {
      state.SkipWithError("python3 with sqlite3 is not available");
      return;
    }
    Record(gPyWrite, write);
    Record(gPyLoad, load);
    state.SetIterationTime(write + load);
  }
}
BENCHMARK(BM_PythonWriteAndLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gWrite > 0 && gPyWrite > 0)
    std::printf("best of 3: write %.1f ms vs python3 %.1f ms, ratio %.2f; load %.1f ms vs python3 %.1f ms, "
                "ratio %.2f\n",
                gWrite * 1e3, gPyWrite * 1e3, gPyWrite / gWrite, gLoad * 1e3, gPyLoad * 1e3, gPyLoad / gLoad);
  return 0;
}
