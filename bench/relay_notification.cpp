// A relay notification batch of 100,000 mailboxes and 10,000 forwarded commands, written to JSON text and
// read back into a record, against python3's json.dumps and json.loads of the same document. Each side's
// best of several runs; "ratio" is python3's time over ours (above 1: ours is faster). The record is read
// straight from the tokens (ParseRelayNotification); "tree_read_ratio" is the same for a tree of the whole
// document read by the node form, with "tree_share" the part of that spent building and freeing the tree.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "formats/JSONValue.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/RelayNotification.h"

namespace {

RelayNotification MakeRecord() {
  RelayNotification record;
  std::mt19937 generator(2463534242u);
  auto next = [&generator] { return static_cast<uint32_t>(generator()); };
  for (unsigned long long id = 0; record.mailboxes.size() < 100000; ++id) {
    RelayNotification::Version version;
    version[0] = next() % 100;
    version[1] = next();
    record.mailboxes.emplace(id * 7919 + next() % 7919, version);
  }
  while (record.forwarded.size() < 10000) {
    ForwardedClientNotification f(next() % 2 ? ClientNotificationMaker::IndexedDownload(next())
                                             : ClientNotificationMaker::ResendReport(next(), next()));
    f.dest = next();
    f.path = {next(), next()};
    record.forwarded.insert(f);
  }
  return record;
}

std::string Write(const RelayNotification& record) {
  const AutoUString<UTF8> text = JSONSerialize(record);
  return std::string(reinterpret_cast<const char*>(text.Ref().begin()), text.Ref().SizeInBytes());
}

// python3's best of five of json.loads (0) or of json.dumps of the loaded value (1).
double PythonSeconds(const std::string& path, int dumps) {
  const std::string command = "python3 -c \"import json, sys, time\n"
                              "text = open(sys.argv[1], 'rb').read().decode()\nvalue = json.loads(text)\n"
                              "best = 1e9\nfor i in range(5):\n"
                              "  t = time.perf_counter()\n"
                              "  r = json.dumps(value) if sys.argv[2] == '1' else json.loads(text)\n"
                              "  best = min(best, time.perf_counter() - t)\n"
                              "  del r\nprint(best)\" " +
                              path + " " + std::to_string(dumps);
  return BenchSupport::RunAndReadNumber(command);
}

void BM_RelayNotificationAgainstPython(benchmark::State& state) {
  const RelayNotification record = MakeRecord();
  const std::string text = Write(record);
  BenchSupport::BenchDataFile file(0, "relay-notification");
  {
    std::ofstream out(file.file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // python3 runs before and after ours and keeps its best, so a change of the machine's load during the
  // run does not fall on one side only.
  double pythonLoads = PythonSeconds(file.file, 0);
  double pythonDumps = PythonSeconds(file.file, 1);
  double write = 1e9;
  double read = 1e9;
  double treeRead = 1e9;
  // Of the best read through the tree, the part spent building and freeing it.
  double treeShare = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    std::string written = Write(record);
    write = std::min(write, BenchSupport::Seconds(t));
    benchmark::DoNotOptimize(written);

    t = std::chrono::steady_clock::now();
    RelayNotification back;
    ParseRelayNotification(
        UStringRef<UTF8>(reinterpret_cast<const unsigned char*>(text.data()),
                         reinterpret_cast<const unsigned char*>(text.data()) + text.size()),
        back);
    read = std::min(read, BenchSupport::Seconds(t));
    if (!(back == record))
      state.SkipWithError("the record did not read back equal");

    t = std::chrono::steady_clock::now();
    RelayNotification fromTree;
    {
      SharingPtr<JSONValue> tree = ParseJSONToTree(
          UStringRef<UTF8>(reinterpret_cast<const unsigned char*>(text.data()),
                           reinterpret_cast<const unsigned char*>(text.data()) + text.size()));
      const double built = BenchSupport::Seconds(t);
      JSONSerialize(tree, fromTree);
      const double filled = BenchSupport::Seconds(t);
      tree = SharingPtr<JSONValue>();
      const double freed = BenchSupport::Seconds(t);
      if (freed < treeRead) {
        treeRead = freed;
        treeShare = (built + freed - filled) / freed;
      }
    }
    if (!(fromTree == record))
      state.SkipWithError("the record did not read back equal through the tree");
  }
  pythonLoads = std::min(pythonLoads, PythonSeconds(file.file, 0));
  pythonDumps = std::min(pythonDumps, PythonSeconds(file.file, 1));
  state.counters["write_ratio"] = pythonDumps / write;
  state.counters["read_ratio"] = pythonLoads / read;
  state.counters["tree_read_ratio"] = pythonLoads / treeRead;
  state.counters["tree_share"] = treeShare;
  std::printf("relay notification of %zu bytes (100000 mailboxes, 10000 forwarded):\n"
              "  write: ours %.4f s, python3 json.dumps %.4f s, ratio %.2f\n"
              "  read:  ours %.4f s, python3 json.loads %.4f s, ratio %.2f\n"
              "  read through a tree: %.4f s, ratio %.2f\n",
              text.size(), write, pythonDumps, pythonDumps / write, read, pythonLoads, pythonLoads / read,
              treeRead, pythonLoads / treeRead);
}
BENCHMARK(BM_RelayNotificationAgainstPython)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
