#pragma once

// Input makers shared by the benchmarks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

} // namespace BenchSupport
