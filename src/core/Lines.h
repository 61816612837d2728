#pragma once

// Text split into lines, for the places that take a whole text (a tool's output, a file read at once) line by
// line. Text that arrives in pieces goes through LineReceiver (core/Streams.h) instead, which also knows CR
// and CR LF breaks; here only LF ends a line, and a CR stays in its line.

#include <string>
#include <string_view>
#include <vector>

// The lines of text without their LF. An LF at the very end starts no empty line after it, and what follows
// the last LF is a line of its own: the lines std::getline gives.
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return lines;
}
