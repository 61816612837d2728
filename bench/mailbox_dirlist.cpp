// An agent's mailbox directory list of 1,000 references (four 64-byte attribute values per file, 1 KiB of
// encrypted data per reference) written by WriteMailboxDirList against python3 writing the same bytes with
// base64.b64encode and joins. python3 first checks that its document equals ours byte for byte. The "ratio"
// counter is python's best time over ours (above 1: we are faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "core/TextView.h"
#include "mailbox/MailboxDirList.h"

namespace {

// Builds one fixed mailbox in memory, renders it with WriteMailboxDirList and times that rendering
// against a python3 script that assembles the same document. The first rendering serves twice: as
// the reference file that python compares with its own output, and as the byte count for the
// throughput figure. PythonSeconds runs before the timing loop, so a mismatch ends the benchmark
// before anything of ours is measured. The script repeats the counts, dates, version and formulas
// as literals, so a change to the input here has to be made there too.
constexpr int kReferences = 1000;
constexpr int kDataBytes = 1024;
const Instant kDate = Instant::FromSeconds(1797283408);
const Instant kEpoch = Instant::FromSeconds(1767225600);

// Both sides make the records with the same formulas.
std::string Value(const std::string& prefix, int i) {
  // "Name-7" has 6 characters and gets 58 'x' after it, as ljust(64) does in the script. resize
  // would also cut a longer text, which ljust would not, but the longest one here, "Modified-999",
  // has 12.
  std::string value = prefix + std::to_string(i);
  value.resize(64, 'x');
  return value;
}

struct Mailbox {
  Mailbox() {
    version[0] = 12;
    version[1] = 3;
    for (int i = 0; i < kReferences; ++i) {
      // The reference added at the end of this pass has the same number, so every reference finds
      // its file in the map.
      MailboxFile& file = files[static_cast<uint64_t>(i)];
      file.FileID = static_cast<uint64_t>(i);
      for (const char* name : {"Name", "SHA1", "URL", "Modified"})
        file.AddAttribute(TextView::Ref(name), TextView::Ref(Value(std::string(name) + "-", i)));
      std::string data(kDataBytes, '\0');
      // For i = 10 and j = 100 this is 310 + 700 = 1010, and 1010 & 0xFF = 242. The script
      // computes the same expression, so the Base64 text of both sides can match.
      for (int j = 0; j < kDataBytes; ++j)
        data[static_cast<std::size_t>(j)] = static_cast<char>((i * 31 + j * 7) & 0xFF);
      references.emplace_back(static_cast<uint64_t>(i), TextView::Bytes(data));
    }
  }

  std::string Write() const {
    // The string starts empty with no space reserved, so the measured time includes its growth.
    std::string text;
    StringReceiver receiver(text);
    WriteMailboxDirList(receiver, kEpoch, kDate, version, references, files);
    return text;
  }

  ManyVersionOfSize<128u> version;
  MailboxFileMap files;
  std::vector<MailboxFileReference> references;
};

// In a raw string the \r\n sequences reach the script as escapes, and python turns them into
// bytes. The script prints 0 when its document differs, otherwise the best of 200 runs in seconds.
const char* const kPython = R"(
import base64, sys, time
expected = open(sys.argv[1], 'rb').read()
def gmt(seconds):
    return time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(seconds)).encode()
def value(prefix, i):
    return (prefix + str(i)).encode().ljust(64, b'x')
files = [[(name.encode(), value(name + '-', i)) for name in ('Name', 'SHA1', 'URL', 'Modified')]
         for i in range(1000)]
references = [(i, bytes((i * 31 + j * 7) & 0xFF for j in range(1024))) for i in range(1000)]
def write():
    parts = [b'MIME-Version: 1.0\r\nContent-Type: multipart/x-directory2; boundary="beArMO"\r\nDate: ',
             gmt(1797283408), b'\r\nSource-versions: 12,3\r\nActionSiteEpoch: ', gmt(1767225600), b'\r\n\r\n']
    for file_id, data in references:
        parts.append(b'\r\n--beArMO\r\n\r\n')
        parts.append(b''.join(name + b': ' + v + b'\r\n' for name, v in files[file_id]))
        if data:
            parts.append(b'Encrypted-Data: ' + base64.b64encode(data) + b'\r\n')
        parts.append(b'\r\n')
    parts.append(b'\r\n--beArMO--\r\n')
    return b''.join(parts)
if write() != expected:
    print(0)
    sys.exit(0)
best = 1e9
for i in range(200):
    t = time.perf_counter(); write(); best = min(best, time.perf_counter() - t)
print(best)
)";

double PythonSeconds(const std::string& expected) {
  BenchSupport::TempDir dir("qrn-bench-dirlist");
  if (dir.Path().empty())
    return 0;
  std::FILE* script = std::fopen((dir.Path() + "/write.py").c_str(), "w");
  std::FILE* document = std::fopen((dir.Path() + "/list").c_str(), "wb");
  if (script == nullptr || document == nullptr)
    return 0;
  std::fputs(kPython, script);
  std::fwrite(expected.data(), 1, expected.size(), document);
  // Closing both files flushes their buffers; python3 could otherwise read a truncated script or
  // document.
  std::fclose(script);
  std::fclose(document);
  return BenchSupport::RunAndReadNumber("python3 " + dir.Path() + "/write.py " + dir.Path() + "/list");
}

void BM_MailboxDirList(benchmark::State& state) {
  const Mailbox mailbox;
  const std::string expected = mailbox.Write();
  const double python = PythonSeconds(expected);
  // An exact comparison is enough: 0 is what PythonSeconds returns when it can't set up its files,
  // and what the script prints for differing bytes.
  if (python == 0) {
    state.SkipWithError("python3 did not run or wrote other bytes");
    return;
  }
  // With a minimum time set, the library may call this function several times with growing
  // iteration counts. Each call builds the mailbox and runs python again, and starts its own best
  // time here.
  double best = 1e9;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    const std::string text = mailbox.Write();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(expected.size()));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("directory list of %d references: ours %.6f s, python3 %.6f s, ratio %.2f\n", kReferences, best,
              python, python / best);
}
BENCHMARK(BM_MailboxDirList)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
