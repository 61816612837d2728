/*
 * Tests the conversion of time intervals, held as signed 64-bit microseconds, to text and back.
 * Writing and reading are first checked against fixed tables, then against each other over many
 * generated values including both limits. Further tables cover exact fractions, the accepted
 * spellings and the rejected ones. The fraction table also feeds the lexer, parser and automaton
 * byte by byte, which must give the same result as the whole text.
 */
#include "text/IntervalText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Intervals count microseconds, so this is one second, and the expected values below are built
// from it.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kDay = 86400 * kSecond;

std::string Text(int64_t microseconds) {
  const auto t = IntervalToText(TimeInterval(microseconds));
  return std::string(t.CString(), t.Length());
}

// The length leaves out the terminating zero, which would otherwise be read as part of the text.
ConstData C(const char* s) {
  return ConstData(s, static_cast<uint32_t>(std::strlen(s)));
}

int64_t Read(const char* s) {
  return TextToInterval(C(s)).Microseconds();
}

// One sign in front covers the whole interval, so minus one and a half days is "-1 day, 12:00:00".
// A fraction has three digits if it is whole milliseconds and six otherwise: 500000 gives .500,
// 1001 gives .001001. A clock of zero is left out after days.
TEST(IntervalTextTest, Writing) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {kDay, "1 day"},
      {2 * kDay, "2 days"},
      {90061 * kSecond + 500000, "1 day, 01:01:01.500"},
      {1, "00:00:00.000001"},
      {1001, "00:00:00.001001"},
      {-kDay - kDay / 2, "-1 day, 12:00:00"},
      {-kSecond, "-00:00:01"},
      {-kDay, "-1 day"},
      {kDay + 1, "1 day, 00:00:00.000001"},
      {std::numeric_limits<int64_t>::max(), "106751991 days, 04:00:54.775807"},
      {std::numeric_limits<int64_t>::min(), "-106751991 days, 04:00:54.775808"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(c.value), c.text) << c.value;
}

TEST(IntervalTextTest, WrittenTextsReadBack) {
  for (int64_t v : {int64_t{0}, kDay, 2 * kDay, 90061 * kSecond + 500000, int64_t{1}, -kDay - kDay / 2,
                    -kSecond, int64_t{25} * kDay + 3 * kSecond}) {
    EXPECT_EQ(Read(Text(v).c_str()), v) << Text(v);
  }
  // Fractions that a sum of binary fractions of a second would round down.
  EXPECT_EQ(Read("00:00:00.001001"), 1001);
  EXPECT_EQ(Read("00:00:01.999999"), 1999999);
  EXPECT_EQ(Read("106751991 days, 04:00:54.775807"), std::numeric_limits<int64_t>::max());
  // The magnitude of the minimum is one more than the maximum, so it does not fit a positive
  // int64_t that is negated afterwards.
  EXPECT_EQ(Read("-106751991 days, 04:00:54.775808"), std::numeric_limits<int64_t>::min());
}

TEST(IntervalTextTest, EveryWrittenIntervalReadsBack) {
  // The seed is fixed, so a failing value comes up again in the next run.
  std::mt19937_64 random(20261221);
  std::vector<int64_t> values;
  // Every count of microseconds below two seconds with few significant digits, and their negatives.
  for (int64_t v = 0; v < 2 * kSecond; v += 997)
    values.push_back(v);
  for (int64_t v = kSecond - 2000; v < kSecond + 2000; ++v)
    values.push_back(v);
  // Values of every magnitude up to the limits, and values just below whole units.
  for (int shift = 0; shift < 63; ++shift)
    for (int i = 0; i < 200; ++i)
      values.push_back(static_cast<int64_t>(random() >> (shift + 1)));
  // One microsecond below a unit, such as 00:00:59.999999, is where rounding up would carry into
  // the next field.
  for (int64_t unit : {kSecond, 60 * kSecond, 3600 * kSecond, kDay})
    for (int64_t n = 1; n < 50; ++n)
      values.push_back(n * unit - 1);
  values.push_back(std::numeric_limits<int64_t>::max());
  // Taken before the loop, because the vector grows inside it. Mapping v to -v - 1 cannot overflow
  // and turns 0 into -1 and the maximum into the minimum.
  const size_t positives = values.size();
  for (size_t i = 0; i < positives; ++i)
    values.push_back(-values[i] - 1);
  for (int64_t v : values) {
    const std::string text = Text(v);
    ASSERT_EQ(Read(text.c_str()), v) << text;
  }
}

// Digits beyond a microsecond are cut off towards zero, so 1.9 microseconds read as 1 and -1.9 as
// -1. Each clock field may have a fraction: 0.5:0.5:0.5 is 1800 s + 30 s + 0.5 s.
TEST(IntervalTextTest, FractionsAreExactInEveryField) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0.1 days", 8640 * kSecond},
      {"0.000001 days", 86400},
      {"0.0000000115740740 days", 999}, // 999.9999936 microseconds, truncated
      {"0.5:0.5:0.5", 1800 * kSecond + 30 * kSecond + kSecond / 2},
      {"00:00:00.0000019", 1},
      {"00:00:00.9999999999999999999999", 999999},
      {"-00:00:00.0000019", -1},
      {"7.:0:0", 7 * 3600 * kSecond},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.text), c.value) << c.text;
    // The same text arriving one byte at a time.
    IntervalAutomaton automaton;
    // Built from the result back to the input: the lexer reports to the parser, which drives the
    // automaton.
    IntervalParser parser(automaton);
    IntervalLexer lexer(parser);
    lexer.Start();
    for (const char* p = c.text; *p != 0; ++p)
      lexer.Receive(ConstData(p, 1));
    // A numeral at the end has no byte after it to close it, so the result is complete only after
    // this call.
    lexer.ReceiveEnd();
    EXPECT_EQ(automaton.Result().Microseconds(), c.value) << c.text << " in pieces";
  }
}

// Letter case and the plural do not matter, and clock fields have no upper bound: 25:61:61 is
// 90000 + 3660 + 61 = 93721 seconds.
TEST(IntervalTextTest, ReadingTheLanguage) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"1 DAY", kDay},
      {"1 days", kDay},
      {"+ 1 day", kDay},
      {"1.5 days", 129600 * kSecond},
      {"0:0:90.25", 90250000},
      {"25:61:61", 93721 * kSecond},
      {"-0:0:1", -kSecond},
      {" 2 Days ,\t1:00:00 ", 2 * kDay + 3600 * kSecond},
      {".5:0:0", 1800 * kSecond},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(c.text), c.value) << c.text;
  // A numeral too large for 64 bits holds at the limits.
  const std::string huge = std::string(30, '9') + " days";
  EXPECT_EQ(Read(huge.c_str()), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Read(("-" + huge).c_str()), std::numeric_limits<int64_t>::min());
}

TEST(IntervalTextTest, TextsOutsideTheLanguage) {
  const char* texts[] = {
      "5",              // no unit
      "1 day 00:00:01", // no comma
      "00:01",          // two clock numbers
      "1 week",
      "2 days, 3 days",
      "",
      "1 dayss", // a word of five letters
      "1 day,",
      "--1 day",
      "1:2:3:4",
      "1;2:3",
      "1.2.3:0:0",
      "00:00:00 +",
  };
  // Both readers must refuse the same texts, one by throwing and the other by returning null.
  for (const char* t : texts) {
    EXPECT_THROW(TextToInterval(C(t)), ParsingFailure) << t;
    EXPECT_TRUE(TryTextToInterval(C(t)).IsNull()) << t;
  }
  const NullOr<TimeInterval> ok = TryTextToInterval(C("1 day"));
  ASSERT_FALSE(ok.IsNull());
  EXPECT_EQ(ok.Value().Microseconds(), kDay);
}

TEST(IntervalTextTest, KeywordTableAndByteSet) {
  const auto& table = IntervalLexer::ReservedWords();
  EXPECT_EQ(table.RowCount(), 2u);
  EXPECT_EQ(table[ConstData("days")], IntervalLanguage::DayUnit);
  // A word that is not in the table yields End, the table's default token.
  EXPECT_EQ(table[ConstData("week")], IntervalLanguage::End);
  EXPECT_TRUE(IntervalLexer::NumericWithPeriod().Contains('.'));
  EXPECT_TRUE(IntervalLexer::NumericWithPeriod().Contains('7'));
  EXPECT_FALSE(IntervalLexer::NumericWithPeriod().Contains(','));
}

} // namespace
