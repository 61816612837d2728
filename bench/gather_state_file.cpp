// "GatherState.xml" of 10,000 sites written (replaced on disk, flushed) and read back into records, against
// python3's xml.etree.ElementTree building the same elements, writing them to a flushed file, and parsing
// that file into a dictionary per site with its numbers converted. Prints the ratios of the best times.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "gather/GatherStateFile.h"
#include "platform/NamedLogLine.h"

namespace {

constexpr int kSites = 10000;

FileLocation Loc(const std::string& path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the records for ids 1 to 10,000. The generator has a fixed seed and its draws come in a
// fixed order, so both benchmarks, which call this separately, work on the same sites; adding or
// moving a draw changes the values that follow it.
std::map<uint32_t, SiteGatherStatus> Sites() {
  std::map<uint32_t, SiteGatherStatus> sites;
  std::mt19937 random(102);
  for (uint32_t id = 1; id <= kSites; ++id) {
    SiteGatherStatus& s = sites[id];
    s.SetLastRequested(Instant::FromSeconds(1700000000 + random() % 10000000));
    ManyVersionOfSize<128u> many;
    if (id % 3 == 0)
      for (uint32_t i = 0; i < 4; ++i)
        many[i] = random() % 100000;
    const uint32_t version = random() % 5000;
    const std::string folder = "/var/opt/QRNRelay/wwwrootqrn/kvmirror/kvsites/enterprisemirror_" +
                               std::to_string(id) + "_" + std::to_string(version);
    s.Complete(version, many, VersionOrCRC(), Loc(folder));
    // Failed follows Complete, so these sites go through both calls; id 21, divisible by 3 and 7,
    // also has its four many values filled. The "&" in the message cannot stand bare in XML text,
    // which makes the file include escaped characters.
    if (id % 7 == 0)
      s.Failed(EncodingCast<UStringRef<UTF8>>("http failure code 404 for http://parent:52311/cgi-bin/x/site" +
                                              std::to_string(id) + " & more"),
               VersionOrCRC());
  }
  return sites;
}

// Reads the source file before any timing, then keeps the best of three rounds. The write time
// covers building the elements, writing and fsync; flush comes first because fsync knows nothing
// of Python's own buffer. The read time covers parsing and filling the dictionary. If the assert
// fails, the script ends without printing its two numbers, which the caller takes as a failed run.
const char kPythonScript[] = R"(
import os, sys, time, xml.etree.ElementTree as ET
src, out = sys.argv[1], sys.argv[2]
root = ET.parse(src).getroot()
epoch = root.get('ActionSiteEpoch')
rows = [(e.attrib, e.text or '') for e in root]
best_w = best_r = 1e9
for _ in range(3):
    t = time.perf_counter()
    r = ET.Element('GatherStatus', {'ActionSiteEpoch': epoch})
    r.text = '\r\n\t'
    for a, text in rows:
        e = ET.SubElement(r, 'SiteStatus', a)
        e.text = text
        e.tail = '\r\n\t'
    with open(out, 'wb') as f:
        ET.ElementTree(r).write(f, xml_declaration=True)
        f.flush()
        os.fsync(f.fileno())
    best_w = min(best_w, time.perf_counter() - t)
    t = time.perf_counter()
    loaded = {}
    for e in ET.parse(out).getroot():
        a = e.attrib
        loaded[int(a['SiteID'])] = (a.get('CommittedLocation', ''), int(a.get('CommittedVersion') or 0),
                                    a.get('CommittedManyVersion', ''), a.get('Status', ''),
                                    a.get('LastRequestedTime', ''), e.text or '')
    best_r = min(best_r, time.perf_counter() - t)
    assert len(loaded) == len(rows)
print(best_w, best_r)
)";

// Best times in seconds, filled by the two benchmarks and printed by main after both are done; 0
// means not measured.
double gWrite = 0, gRead = 0, gPyWrite = 0, gPyRead = 0;

// Keeps the smallest positive time. Starting from 0, the times 0.031, 0.029 and 0.035 leave 0.029;
// a time of 0 or less is dropped, since it would read as not measured.
void Best(double& best, double seconds) {
  if (seconds > 0 && (best == 0 || seconds < best))
    best = seconds;
}

void BM_GatherStateWriteAndRead(benchmark::State& state) {
  BenchSupport::TempDir dir("qrn-bench-gatherstate");
  const std::map<uint32_t, SiteGatherStatus> sites = Sites();
  const std::string path = dir.Path() + "/GatherState.xml";
  const TimeObject epoch = NowGMT();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    WriteGatherStateXmlToDisk(Loc(path), sites, epoch);
    const double write = Since(start);
    start = std::chrono::steady_clock::now();
    std::map<uint32_t, SiteGatherStatus> loaded;
    TimeObject loadedEpoch;
    LoadGatherStateXmlFromDisk(Loc(path), loaded, loadedEpoch);
    const double read = Since(start);
    // Checked before Best is called, so that the time of an incomplete load never reaches the
    // printed ratios.
    if (loaded.size() != sites.size()) {
      state.SkipWithError("the file did not load");
      return;
    }
    Best(gWrite, write);
    Best(gRead, read);
    // Manual time leaves out the size check and the freeing of the loaded map, which happen after
    // the clock is read.
    state.SetIterationTime(write + read);
  }
}
BENCHMARK(BM_GatherStateWriteAndRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PythonElementTree(benchmark::State& state) {
  BenchSupport::TempDir dir("qrn-bench-gatherstate-py");
  const std::string source = dir.Path() + "/GatherState.xml";
  WriteGatherStateXmlToDisk(Loc(source), Sites(), NowGMT());
  const std::string script = dir.Path() + "/bench.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    if (f == nullptr) {
      state.SkipWithError("no script file");
      return;
    }
    std::fputs(kPythonScript, f);
    std::fclose(f);
  }
  for (auto _ : state) {
    double write = 0, read = 0;
    if (FILE* pipe =
            ::popen(("python3 " + script + " " + source + " " + dir.Path() + "/py.xml").c_str(), "r")) {
      // Both numbers are needed: a partial match could leave one of them set, so both go back to 0
      // and the check below skips the benchmark.
      if (std::fscanf(pipe, "%lf %lf", &write, &read) != 2)
        write = read = 0;
      ::pclose(pipe);
    }
    if (write <= 0 || read <= 0) {
      state.SkipWithError("python3 could not run the script");
      return;
    }
    Best(gPyWrite, write);
    Best(gPyRead, read);
    state.SetIterationTime(write + read);
  }
}
// Each iteration starts the script once and the script runs three rounds, so the best here is out
// of 15 rounds, against 5 for the C++ side.
BENCHMARK(BM_PythonElementTree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
  // Set before the benchmarks run, so that named log lines go to a function that does nothing and
  // no output is timed.
  SetNamedLogLineWriter([](const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter on the command line can leave one benchmark out, and its times then stay 0; the test
  // keeps them out of the divisions. Ratios are python3's time over ours: 60 ms against 30 ms
  // prints 2.00.
  if (gWrite > 0 && gPyWrite > 0)
    std::printf(
        "best: write %.1f ms vs python3 %.1f ms, ratio %.2f; read %.1f ms vs python3 %.1f ms, ratio %.2f; "
        "both %.2f\n",
        gWrite * 1e3, gPyWrite * 1e3, gPyWrite / gWrite, gRead * 1e3, gPyRead * 1e3, gPyRead / gRead,
        (gPyWrite + gPyRead) / (gWrite + gRead));
  return 0;
}
