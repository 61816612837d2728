// ApplyDiffFile of a wrapped difference file of about 200 MB (200 difference records, each of about 1,100
// commands: copies of 1 to 4 KiB of a 1 MiB old file, small skips, inserts of 1 to 5 KiB) over a 200 MiB old
// tree into tmpfs, every written file digested and
// checked against the list, against bench/tools/apply_difference.py, a python3 applier of the same format
// (zlib.decompressobj from 32 KiB reads, SHA-256 while writing, the record's time set). Both apply the same
// file into an emptied directory of /dev/shm; the emptying is not timed. "ratio" is python's best time over
// ours (above 1: we are faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "gather/SiteDifference.h"
#include "sitefiles/CompressedFile.h"

#ifndef QRN_BENCH_TOOLS
#define QRN_BENCH_TOOLS "bench/tools"
#endif

namespace {

constexpr int kFiles = 200;
constexpr std::size_t kOldSize = 1u << 20;
const std::string kDate = "Mon, 14 Dec 2026 21:23:28 +0000";

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const unsigned char*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

UStringRef<UTF8> U(const std::string& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

std::string Random(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s)
    c = static_cast<char>(gen());
  return s;
}

std::string Little(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

OpenSSLHashValue Sha256(const std::string& bytes) {
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(HashAlgorithmNID::kSHA256);
  digest.Start();
  digest.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  digest.ReceiveEnd();
  return receiver.Value();
}

// The old tree, the wrapped difference file, the list and the python's hash lines.
void MakeFixture(const std::string& dir, STDFileList& list) {
  std::filesystem::create_directory(dir + "/old");
  std::ofstream plain(dir + "/plain", std::ios::binary);
  std::ofstream hashes(dir + "/hashes");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    const std::string old = Random(kOldSize, 2u * static_cast<uint32_t>(i) + 1);
    std::ofstream(dir + "/old/" + name, std::ios::binary) << old;
    // Copies of 1 to 4 KiB with skips of up to 512 bytes between them and inserts of 1 to 5 KiB, as a
    // difference of an updated file has them.
    std::mt19937 gen(static_cast<uint32_t>(i) + 1000u);
    std::string commands;
    std::string content;
    std::size_t at = 0;
    while (at < kOldSize) {
      const std::size_t copy = std::min<std::size_t>(1024 + gen() % 3072, kOldSize - at);
      commands += "\x42" + Little(copy, 2);
      content += old.substr(at, copy);
      at += copy;
      const std::size_t skip = std::min<std::size_t>(gen() % 512, kOldSize - at);
      if (skip != 0) {
        commands += "\x22" + Little(skip, 2);
        at += skip;
      }
      const std::string inserted = Random(1024 + gen() % 4096, gen());
      commands += "\x12" + Little(inserted.size(), 2) + inserted;
      content += inserted;
    }
    const std::string recordName = "__dif_" + name;
    plain << '_' << static_cast<char>(recordName.size()) << recordName << static_cast<char>(kDate.size())
          << kDate << Little(commands.size(), 4) << commands;
    STDFileItem item;
    item.type = STDFileItem::ClientFileType();
    item.name = FileName(U(name));
    item.size = content.size();
    item.hashes = {Sha256(content)};
    hashes << name << ' ' << item.hashes[0].AsHexString() << '\n';
    list.AddItem(item);
  }
  plain << '_' << '\0';
  plain.close();
  CompressFile(Loc(dir + "/plain"), Loc(dir + "/diff"));
  std::filesystem::remove(dir + "/plain");
}

void BM_ApplyDiffFile(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  BenchSupport::TempDir dir("qrn-bench-difference", "/dev/shm");
  if (dir.Path().empty()) {
    state.SkipWithError("no directory in /dev/shm");
    return;
  }
  STDFileList list(0);
  MakeFixture(dir.Path(), list);
  const std::string diff = dir.Path() + "/diff";
  const std::string old = dir.Path() + "/old";
  const std::string out = dir.Path() + "/new";
  const std::string command = "python3 " + std::string(QRN_BENCH_TOOLS) + "/apply_difference.py " + diff +
                              " " + old + " " + out + " " + dir.Path() + "/hashes 3";
  const double python = BenchSupport::RunAndReadNumber(command);
  const std::string pythonSample = BenchSupport::ReadWholeFile(out + "/file199.bin");

  const double best = BenchSupport::BestIntoEmptyDirectory(
      state, out, [&] { ApplyDiffFile(Loc(diff), Loc(old), Loc(out), list); });
  const std::string sample = BenchSupport::ReadWholeFile(out + "/file199.bin");
  if (sample.size() < kOldSize || pythonSample != sample)
    state.SkipWithError("the applied files differ");
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("ApplyDiffFile: difference %ju bytes, ours %.4f s, python3 %.4f s, ratio %.2f\n",
              static_cast<uintmax_t>(std::filesystem::file_size(diff)), best, python, python / best);
}
BENCHMARK(BM_ApplyDiffFile)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
