#pragma once

// Reading back the program's log file in tests: the text of each line without its time and thread, as the
// process tests and the start-up routine's test compare them.

#include <string>
#include <vector>

#include "core/Lines.h"
#include "support/TestSupport.h"

namespace TestSupport {

// The texts of the log file's lines ("<time> - <thread> - <text>"); none while the file cannot be read.
inline std::vector<std::string> LogTexts(const std::string& path) {
  std::vector<std::string> texts;
  std::string all;
  try {
    all = ReadFileBytes(path);
  } catch (...) {
    return texts;
  }
  for (const std::string& line : SplitLines(all)) {
    const std::size_t first = line.find(" - ");
    const std::size_t second = first == std::string::npos ? first : line.find(" - ", first + 3);
    texts.push_back(second == std::string::npos ? line : line.substr(second + 3));
  }
  return texts;
}

// The texts one a line, for failure messages.
inline std::string Join(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts)
    all += t + "\n";
  return all;
}

} // namespace TestSupport
