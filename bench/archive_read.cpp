// ReadArchive of a wrapped archive of 1,000 files (about 100 MB wrapped, 188 MiB of content: each file half
// text lines, half pseudo-random bytes, as site content mixes text with packed installers) into tmpfs,
// against bench/tools/unpack_archive.py, a python3 unpacker of the same format (zlib.decompressobj, one write
// per file, the record's time set). Both unpack the same archive file into an emptied directory of /dev/shm;
// the emptying is not timed. "ratio" is python's best time over ours (above 1: we are faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "BenchSupport.h"
#include "platform/FileWriter.h"
#include "sitefiles/DirectoryArchive.h"

#ifndef QRN_BENCH_TOOLS
#define QRN_BENCH_TOOLS "bench/tools"
#endif

namespace {

constexpr int kFiles = 1000;
constexpr std::size_t kFileSize = 192u << 10;

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const unsigned char*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

std::string Content(int index) {
  std::string text = BenchSupport::MakeLines(kFileSize / 2, 17u + static_cast<uint32_t>(index), "\r\n");
  std::mt19937 gen(static_cast<uint32_t>(index) * 7919u);
  text.reserve(kFileSize);
  while (text.size() < kFileSize)
    text.push_back(static_cast<char>(gen()));
  return text;
}

// Ten directories of 100 files each.
void WriteArchive(const std::string& path) {
  const FileWritingPath file(Loc(path), FileWritingPath::OpenNewFileOrAsNewFile{});
  ArchiveWriter writer(file, ArchiveWriter::Compressed, ArchiveWriter::Below4GiB);
  const Instant time = Instant::FromSeconds(1700000000);
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = "site/d" + std::to_string(i / 100);
    if (i % 100 == 0)
      writer.StartDirectory(UStringRef<UTF8>(reinterpret_cast<const unsigned char*>(dir.data()),
                                             reinterpret_cast<const unsigned char*>(dir.data()) + dir.size()),
                            time);
    const std::string name = dir + "/file" + std::to_string(i) + ".bin";
    const std::string content = Content(i);
    const auto* n = reinterpret_cast<const unsigned char*>(name.data());
    DataReceiver& out = writer.StartFile(UStringRef<UTF8>(n, n + name.size()), time, content.size());
    out.Receive(ConstData(content.data(), static_cast<uint32_t>(content.size())));
  }
  writer.End();
}

void BM_ReadArchive(benchmark::State& state) {
  BenchSupport::TempDir dir("qrn-bench-archive", "/dev/shm");
  if (dir.Path().empty()) {
    state.SkipWithError("no directory in /dev/shm");
    return;
  }
  const std::string archive = dir.Path() + "/archive";
  const std::string out = dir.Path() + "/out";
  WriteArchive(archive);
  const std::string command =
      "python3 " + std::string(QRN_BENCH_TOOLS) + "/unpack_archive.py " + archive + " " + out + " 5";
  const double python = BenchSupport::RunAndReadNumber(command);
  const std::string pythonSample = BenchSupport::ReadWholeFile(out + "/site/d9/file999.bin");

  const double best =
      BenchSupport::BestIntoEmptyDirectory(state, out, [&] { ReadArchive(Loc(archive), Loc(out), 0); });
  const std::string sample = BenchSupport::ReadWholeFile(out + "/site/d9/file999.bin");
  if (sample != Content(999) || pythonSample != sample)
    state.SkipWithError("the unpacked files differ");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFiles) * int64_t(kFileSize));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("ReadArchive: archive %ju bytes, ours %.4f s, python3 %.4f s, ratio %.2f\n",
              static_cast<uintmax_t>(std::filesystem::file_size(archive)), best, python, python / best);
}
BENCHMARK(BM_ReadArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
