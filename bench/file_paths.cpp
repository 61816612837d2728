/*
 * Measures line splitting, conversion to UTF-8 and plain whole-file reads, each against a file
 * written just for that run. A benchmark builds its content in memory, writes it through BenchFile
 * and takes a location from it; the timed loop then creates a fresh reader, or calls ReadFile
 * anew, in each iteration. Throughput is derived from the size of the in-memory content, so it
 * counts file bytes and not the bytes that come out of a conversion. The BenchFile has to outlive
 * the loop, since it owns the directory.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/Checksum.h"
#include "core/Streams.h"
#include "platform/FileLineLoop.h"
#include "platform/FileLocation.h"
#include "platform/FileReader.h"

namespace {

constexpr std::size_t kMiB = 1u << 20;

// A file under a private temporary directory, removed at exit.
class BenchFile {
public:
  BenchFile(const std::string& name, const std::string& content) : path_(dir_.Path() + "/" + name) {
    // path_ is already built here: with an empty directory it would be "/lines.txt", at the root
    // of the file system, so stop before fopen can create it.
    if (dir_.Path().empty())
      std::abort();
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size())
      std::abort();
    // Closing pushes out what stdio still buffers, so that the readers, which go by the path, find
    // the content on file.
    std::fclose(f);
  }
  FileLocation Location() const { return FileLocation(EncodingCast<UStringRef<UTF8>>(path_)); }

private:
  // Must stay ahead of path_: members are initialized in declaration order, and path_ is made from
  // dir_.Path().
  BenchSupport::TempDir dir_{"qrn-bench"};
  std::string path_;
};

// Lines of 20..99 bytes, LF-terminated; mixed adds a two-byte letter (UTF-8) or a high byte (windows-1252).
std::string MakeLines(std::size_t size, const char* extra) {
  std::string text = BenchSupport::MakeLines(size, 777, std::string(extra) + "\n");
  // Overwrites the last byte, whatever it is, so that the final line is ended too and the length
  // stays the same; the text must not be empty.
  text.back() = '\n';
  return text;
}

IANANamedTextEncoding Encoding(const char* name) {
  return IANANamedTextEncoding(ConstData(name, name + std::strlen(name)));
}

// range(0): 0 UTF-8 file read as UTF-8, 1 windows-1252 file converted to UTF-8; range(1): tolerant;
// range(2): buffer size.
void BM_FileLineLoopToUTF8(benchmark::State& state) {
  const bool cp1252 = state.range(0) != 0;
  const std::string content = MakeLines(4 * kMiB, cp1252 ? " caf\xE9" : " caf\xC3\xA9");
  const BenchFile file("lines.txt", content);
  const FileReadingPath path(file.Location(), false);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(state.range(2)));
  const IANANamedTextEncoding encoding = Encoding(cp1252 ? "windows-1252" : "UTF-8");
  uint64_t lines = 0;
  for (auto _ : state) {
    for (FileLineLoop loop(Data(buffer.data(), buffer.data() + buffer.size()), path, 0, encoding,
                           state.range(1) != 0);
         loop.HasPiece(); ++loop) {
      AutoUString<UTF8> text = loop.TextWithoutEnding(UTF8());
      benchmark::DoNotOptimize(text.begin());
      ++lines;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
  state.counters["pieces"] = double(lines) / double(state.iterations());
}
// {1, 0, 2048} is the windows-1252 file, not tolerant, through a 2,048-byte buffer. The last case
// repeats the first with a larger buffer, so those two differ in buffer size alone.
BENCHMARK(BM_FileLineLoopToUTF8)
    ->Args({0, 0, 2048})
    ->Args({1, 0, 2048})
    ->Args({0, 1, 2048})
    ->Args({1, 1, 2048})
    ->Args({0, 0, 65536})
    ->Unit(benchmark::kMillisecond);

// Only the pieces' views, no conversion.
void BM_FileLineLoopViews(benchmark::State& state) {
  const std::string content = MakeLines(4 * kMiB, "");
  const BenchFile file("lines.txt", content);
  const FileReadingPath path(file.Location(), false);
  std::vector<unsigned char> buffer(2048);
  const IANANamedTextEncoding encoding = Encoding("UTF-8");
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (FileLineLoop loop(Data(buffer.data(), buffer.data() + buffer.size()), path, 0, encoding, false);
         loop.HasPiece(); ++loop)
      bytes += loop.Text().SizeInUnits() + loop.Ending().SizeInUnits();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_FileLineLoopViews)->Unit(benchmark::kMillisecond);

// ReadFile of 8 MiB into a checksum (range 0) or into nothing (range 1).
void BM_ReadFile(benchmark::State& state) {
  const std::string content(8 * kMiB, 'x');
  const BenchFile file("data.bin", content);
  const FileLocation location = file.Location();
  ChecksumReceiver crc;
  for (auto _ : state) {
    if (state.range(0) == 0)
      ReadFile(location, crc, 0, nullptr);
    else
      ReadFile(location, DataReceiver::Ignore(), 0, nullptr);
  }
  benchmark::DoNotOptimize(crc.Checksum());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_ReadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// FileReader pulled into a caller's buffer of range(0) bytes.
void BM_FileReaderPull(benchmark::State& state) {
  const std::string content(8 * kMiB, 'x');
  const BenchFile file("data.bin", content);
  const FileReadingPath path(file.Location(), false);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ::FileReader reader(path, 0);
    uint64_t total = 0;
    while (reader.Unfinished()) {
      // A new Buffer over the same bytes for each pull, so that WrittenLength counts this pull
      // alone. With 2,048 bytes the 8 MiB file takes at least 4,096 pulls.
      Buffer buffer(Data(bytes.data(), bytes.data() + bytes.size()));
      reader >> buffer;
      total += buffer.WrittenLength();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_FileReaderPull)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace
