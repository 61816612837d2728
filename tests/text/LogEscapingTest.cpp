#include "text/LogEscaping.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"
#include "text/EncodingValidation.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Ref;

// What a log line may hold once a value went through the function: well-formed UTF-8 without a control
// character.
bool SafeForLog(const std::string& line) {
  if (!ValidateEncoding(Ref(line)).IsSuccess())
    return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7F)
      return false;
    if (b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0)
      return false;
  }
  return true;
}

TEST(LogEscapingTest, ControlsBadBytesAndTheBackslashBecomeHexEscapes) {
  const struct {
    std::string input;
    std::string logged;
  } cases[] = {
      {"", ""},
      {"plain text 0-9 ~!", "plain text 0-9 ~!"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"one\nforged: line\r\n", "one\\x0Aforged: line\\x0D\\x0A"},
      {"tab\tdel\x7f", "tab\\x09del\\x7F"},
      {"\\x0A", "\\x5Cx0A"},
      // Well-formed text of every length is kept.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // C1 controls (CSI U+009B, NEL U+0085) are escaped; U+00A0 is the first that stays.
      {"\xc2\x9b"
       "31m\xc2\x85\xc2\xa0",
       "\\xC2\\x9B31m\\xC2\\x85\xc2\xa0"},
      // Not UTF-8: a lone byte, an overlong form, a surrogate, past U+10FFFF, a cut sequence at the end.
      {"\xff"
       "a",
       "\\xFFa"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"ok\xe2\x82", "ok\\xE2\\x82"},
      // A bad lead does not swallow the well-formed character after it.
      {"\xe2\xc3\xa9", "\\xE2\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const std::string out = EscapeForLog(c.input);
    EXPECT_EQ(out, c.logged) << TestSupport::SpacedHex(c.input);
    EXPECT_TRUE(SafeForLog(out)) << out;
    EXPECT_EQ(EscapeForLog(Bytes(c.input)), out);
    EXPECT_EQ(EscapeForLog(Ref(c.input)), out);
  }
}

// Every byte value in every position: the result is always safe, and text without anything to escape
// comes back as it went in.
TEST(LogEscapingTest, EveryByteInEveryContextComesOutSafe) {
  for (unsigned first = 0; first < 256; ++first)
    for (unsigned second = 0; second < 256; ++second) {
      const std::string input{'x', static_cast<char>(first), static_cast<char>(second), 'y'};
      const std::string out = EscapeForLog(input);
      ASSERT_TRUE(SafeForLog(out)) << first << " " << second;
      if (SafeForLog(input) && input.find('\\') == std::string::npos) {
        ASSERT_EQ(out, input) << first << " " << second;
      }
    }
}

} // namespace
