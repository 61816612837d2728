#pragma once

// Input makers shared by the benchmarks.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace BenchSupport {

// Lines of 20..99 letters from a generator started at seed, each followed by ending; cut to size bytes.
inline std::string MakeLines(std::size_t size, uint32_t seed, const std::string& ending) {
  std::string text;
  text.reserve(size + 128);
  while (text.size() < size) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 20 + (seed >> 16) % 80;
    for (std::size_t i = 0; i < length; ++i)
      text.push_back(static_cast<char>('a' + (i + seed) % 26));
    text += ending;
  }
  text.resize(size);
  return text;
}

// Runs a shell command with its output discarded; true when it ended with status 0.
inline bool RunQuietly(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command (a peer such as python3 timing itself) and reads the one number it prints; 0 when the
// command cannot run or prints no number.
inline double RunAndReadNumber(const std::string& command) {
  double number = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &number) != 1)
      number = 0;
    ::pclose(pipe);
  }
  return number;
}

// python3's best time, in seconds, of passes runs of statement over d, which input makes from the bytes (in a
// temporary file, sys.argv[1]) before the timing; 0 when the file cannot be made or python3 cannot be run.
// modules are imported beside sys and time.
inline double PythonBestSeconds(const std::string& bytes, const std::string& modules,
                                const std::string& statement, int passes,
                                const std::string& input = "open(sys.argv[1], 'rb').read()") {
  char path[] = "/tmp/qrn-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0)
    return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string command = "python3 -c \"import sys, time, " + modules + "\nd = " + input +
                              "\nbest = 1e9\nfor i in range(" + std::to_string(passes) +
                              "):\n  t = time.perf_counter(); " + statement +
                              "; best = min(best, time.perf_counter() - t)\nprint(best)\" " + path;
  const double seconds = RunAndReadNumber(command);
  ::unlink(path);
  return seconds;
}

// A fresh directory "<prefix>-XXXXXX" below parent (by default $TMPDIR, else /tmp), removed with all it holds
// on destruction; Path() is empty when it could not be made.
class TempDir {
public:
  explicit TempDir(const std::string& prefix, std::string parent = std::string()) {
    const char* tmp = std::getenv("TMPDIR");
    if (parent.empty())
      parent = tmp != nullptr ? tmp : "/tmp";
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

private:
  std::string path_;
};

// A file of size bytes of pseudo-random data (no two MiB alike) in a fresh temporary directory, both removed
// on destruction; `file` is empty when the directory could not be made.
class BenchDataFile {
  TempDir temp_; // first: directory is its path

public:
  BenchDataFile(uint64_t size, const std::string& prefix) : temp_(prefix), directory(temp_.Path()) {
    if (directory.empty())
      return;
    file = directory + "/file";
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937 generator(2463534242u);
    for (auto& c : block)
      c = static_cast<char>(generator());
    for (uint64_t i = 0; i < size / block.size(); ++i) {
      block[i % block.size()] ^= 1;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  BenchDataFile(const BenchDataFile&) = delete;
  BenchDataFile& operator=(const BenchDataFile&) = delete;

  std::string directory;
  std::string file;
};

// Seconds of the steady clock since a time point.
inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The seconds two contenders took in all, timed in turn in every iteration of a benchmark.
struct TimedInTurn {
  double ours = 0;
  double theirs = 0;
};

// Runs ours, then theirs, in every iteration of the benchmark's state; the seconds each took in all.
template <class State, class Ours, class Theirs>
TimedInTurn TimeInTurn(State& state, Ours&& ours, Theirs&& theirs) {
  TimedInTurn timed;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ours();
    timed.ours += Seconds(start);
    start = std::chrono::steady_clock::now();
    theirs();
    timed.theirs += Seconds(start);
  }
  return timed;
}

// The mean seconds of one run of a shell command (output discarded) over the given runs.
inline double MeanSecondsOfCommand(const std::string& command, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i)
    RunQuietly(command);
  return Seconds(start) / runs;
}

// Empties the directory: removed with what it holds and made again.
inline void EmptyDirectory(const std::string& directory) {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  std::filesystem::create_directory(directory);
}

// In every iteration of the benchmark's state the directory is emptied outside the timing, then work is
// timed; the best seconds.
template <class State, class Work>
double BestIntoEmptyDirectory(State& state, const std::string& directory, Work&& work) {
  double best = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    EmptyDirectory(directory);
    state.ResumeTiming();
    const auto t = std::chrono::steady_clock::now();
    work();
    best = std::min(best, Seconds(t));
  }
  return best;
}

} // namespace BenchSupport
