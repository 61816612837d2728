/*
 * Checks SplitLines against a table of expected lines and then against std::getline on a complete
 * set of short texts, so that both treat empty lines, carriage returns and a missing final line
 * feed alike.
 */
#include "core/Lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> GetlineLines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(LinesTest, SplitsAtLineFeedsOnly) {
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r", {"a\r", "b\r"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitLines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
}

// Every text of up to seven bytes of 'a', CR, LF and NUL against std::getline.
TEST(LinesTest, AgreesWithGetline) {
  const char alphabet[] = {'a', '\r', '\n', '\0'};
  std::vector<std::string> texts = {""};
  // Each pass extends the texts of the previous length by each of the four bytes. The bounds from
  // and to are fixed before appending, so new texts wait for the next pass. In all, 1 + 4 + ... +
  // 16384 = 21845 texts.
  for (std::size_t from = 0, length = 0; length < 7; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : alphabet)
        texts.push_back(texts[i] + c);
    from = to;
  }
  for (const std::string& text : texts)
    ASSERT_EQ(SplitLines(text), GetlineLines(text)) << testing::PrintToString(text);
}

} // namespace
