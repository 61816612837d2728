/*
 * Checks the conversion of doubles to text at a given resolution and of text back to a value, a
 * resolution and flags. The writers are tried against tables: standard notation refuses values
 * with too many integer digits, scientific notation takes them, and MakeAsciiFloatingPoint picks
 * between the two. The reader is compared bit for bit in effect with std::from_chars, on chosen
 * hard cases and on random texts. Last come the small integer readers and the helpers that turn a
 * resolution into a decimal place.
 */
#include "text/FloatText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

std::string Standard(double v, double r) {
  return Str(StandardNotation(v, r));
}
std::string Scientific(double v, double r) {
  return Str(ScientificNotation(v, r));
}
// With a resolution the text shows places down to it, as in 0.500 for 0.5 at 0.001; the overload
// without one writes the shortest text, 0.5.
std::string Make(double v, double r) {
  return Str(MakeAsciiFloatingPoint(v, r));
}
std::string Make(double v) {
  return Str(MakeAsciiFloatingPoint(v));
}
// The reader gets a pointer and a 32-bit length, so the view needs t to live only until the call
// returns.
ReadAsciiFloatingPoint_Result Read(const std::string& t) {
  return ReadAsciiFloatingPoint(ConstData(t.data(), static_cast<uint32_t>(t.size())));
}

// The resolution is the smallest step that the text should show: 0.01 asks for two decimals.
struct WriteCase {
  double value;
  double resolution;
  const char* text;
};

TEST(FloatText, StandardNotation) {
  // Rounding may carry into a new digit, so 9.999 at 0.01 becomes 10.00. A negative value that
  // rounds away keeps its sign, as in -0.00, while a negative zero is written without one. A
  // resolution of zero, below zero or NaN gives no usable place, and the value is then written
  // with a long tail of zeros.
  const WriteCase cases[] = {
      {1234.5678, 0.01, "1234.57"},
      {9.999, 0.01, "10.00"},
      {0.125, 0.01, "0.12"}, // an exact half goes down
      {0.135, 0.01, "0.13"},
      {0.001, 0.01, "0.00"},
      {-0.001, 0.01, "-0.00"},
      {0.0, 0.01, "0.0"},
      {-0.0, 0.01, "0.0"},
      {2.0, 1, "2.0"},
      {2.1, 1, "3.0"},
      {2.5, 1, "3.0"},
      {0.3, 1, "0"},
      {0.7, 1, "1.0"},
      {1234.5, 100, "1235.0"},
      {0.1, 0, "0.10000000000000"},
      {123456789012345.0, 0.01, "123456789012345.0"},
      {2.0, 0.01, "2.0"},
      {-1.5, 0.1, "-1.5"},
      {0.05, 0.0095, "0.05"},
      {0.05, 0.0094, "0.050"}, // a place shows from 0.95 of its value
      {1e-30, 0.01, "0.00"},
      {1e-30, 1e-20, "0.000000000000000"}, // at most 15 zeros
      {0.5, -1, "0.50000000000000"},
      {0.5, std::nan(""), "0.50000000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Standard(c.value, c.resolution), c.text) << c.value << " at " << c.resolution;
  // NaN and the infinities are written as words, whatever the resolution.
  EXPECT_EQ(Standard(std::nan(""), 1), "NaN");
  EXPECT_EQ(Standard(HUGE_VAL, 1), "+infinity");
  EXPECT_EQ(Standard(-HUGE_VAL, 1), "-infinity");
  // The limit is 15 integer digits: 1e15 has 16 and is refused.
  EXPECT_THROW(StandardNotation(1e15, 0.01), TooLargeForStandardNotation);
  // log10 of this rounds up to 15; the integer part still has 15 digits.
  EXPECT_EQ(Standard(999999999999999.0, 1), "999999999999999.0");
  EXPECT_THROW(StandardNotation(-1e20, 1), TooLargeForStandardNotation);
}

TEST(FloatText, ScientificNotation) {
  // The resolution is scaled by the exponent: 1500 at 1 has a mantissa step of 1 / 1000, hence
  // three places in 1.500e+3. A value below the resolution leaves a zero at the resolution's own
  // place, so 3 at 100 gives 0e+2. An exponent of zero is left out, as in 2.5.
  const WriteCase cases[] = {
      {1500, 1, "1.500e+3"}, {-0.00012, 1e-6, "-1.20e-4"}, {3, 100, "0e+2"}, {2.5, 0.1, "2.5"},
      {0, 1, "0.0"},         {1e30, 1e-15, "1.0e+30"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Scientific(c.value, c.resolution), c.text) << c.value << " at " << c.resolution;
  EXPECT_EQ(Scientific(-HUGE_VAL, 1), "-infinity");
}

TEST(FloatText, MakeAsciiFloatingPointChoosesTheNotation) {
  // The same function must switch notation by magnitude: standard notation would need ten places
  // to show the first digit of 1e-10.
  EXPECT_EQ(Make(1e-10, 1e-30), "1.0e-10");
  EXPECT_EQ(Make(0.5, 0.001), "0.500");
  EXPECT_EQ(Make(std::nan(""), 1), "NaN");
}

// Every finite double has a text: magnitudes from 10^15 to 10^23 are written in
// scientific notation instead of being refused.
TEST(FloatText, MakeAsciiFloatingPointNeverThrowsForFiniteValues) {
  EXPECT_EQ(Make(1e16, 0.01), "1.0e+16");
  EXPECT_EQ(Make(1e15), "1.0e+15");
  EXPECT_EQ(Make(-2e22), "-2.0e+22");
  // Sixteen digits are cut to fifteen: the final 56 rounds to 6, which gives 1.73456789012346.
  EXPECT_EQ(Make(1734567890123456.0), "1.73456789012346e+15");
  // The largest integer with 15 digits still gets standard notation, and without a resolution no
  // .0 is added.
  EXPECT_EQ(Make(999999999999999.0), "999999999999999");
  // The values surround the limit of standard notation and reach both ends of the double range,
  // subnormals included.
  for (double v : {1e15, 9.99e15, 1e16, 1.8e15, 123456789012345678.0, 9.999999e22, 1e23, DBL_MAX, DBL_MIN,
                   DBL_TRUE_MIN, 5e-324, 1e-310, -DBL_MAX}) {
    // These resolutions run from none at all to one far coarser than many of the values.
    for (double r : {0.0, 1e-15, 0.01, 1.0, 1e20})
      EXPECT_NO_THROW(MakeAsciiFloatingPoint(v, r)) << v << " at " << r;
    EXPECT_NO_THROW(MakeAsciiFloatingPoint(v)) << v;
  }
}

TEST(FloatText, ShortestText) {
  // Trailing zeros and a bare point are dropped in standard notation, so 100 stays 100, but a
  // scientific mantissa keeps one decimal, as in 1.0e+30.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100, "100"},   {1500, "1500"},    {1.5, "1.5"},   {0.1, "0.1"},   {1, "1"},     {0, "0"},
      {-100, "-100"}, {1e30, "1.0e+30"}, {0.25, "0.25"}, {-0.5, "-0.5"}, {1e-16, "0"}, // below the resolution
                                                                                       // of 10^-15
  };
  for (const auto& c : cases)
    EXPECT_EQ(Make(c.value), c.text) << c.value;
  EXPECT_EQ(Make(std::nan("")), "NaN");
  EXPECT_EQ(Make(HUGE_VAL), "+infinity");
}

TEST(FloatText, ReadValuesAndResolutions) {
  // The resolution is the place of the last significant digit, scaled by the exponent: 1.5e3 gives
  // 0.1 * 1000 = 100. Trailing zeros of an integer do not count, so 1200 gives 100, but a point
  // makes them count, so 1000.0 gives 0.1. Spaces are skipped, even between digits or before an
  // exponent's sign.
  const struct {
    const char* text;
    double value;
    double resolution;
  } cases[] = {
      {"1200", 1200, 100},      {"7", 7, 1},          {"0", 0, 1},         {"12.50", 12.5, 0.01},
      {"1.5e3", 1500, 100},     {"15e2", 1500, 100},  {"-2.5", -2.5, 0.1}, {" + 3 ", 3, 1},
      {"1 234.5", 1234.5, 0.1}, {".5", 0.5, 0.1},     {"-.5", -0.5, 0.1},  {"5.", 5, 1},
      {"1000.0", 1000, 0.1},    {"2E-2", 0.02, 0.01}, {"3e +2", 300, 100}, {"007", 7, 1},
  };
  for (const auto& c : cases) {
    const ReadAsciiFloatingPoint_Result r = Read(c.text);
    EXPECT_DOUBLE_EQ(r.value, c.value) << c.text;
    EXPECT_DOUBLE_EQ(r.resolution, c.resolution) << c.text;
    EXPECT_EQ(r.flags, 0u) << c.text;
  }
}

TEST(FloatText, ReadOutOfRange) {
  ReadAsciiFloatingPoint_Result r = Read("1e-400");
  EXPECT_EQ(r.value, 0.0);
  // Flags are 5 when the value is too small for a normal double and 9 when it is too large; both
  // still come with a usable value.
  EXPECT_EQ(r.flags, 5u);
  r = Read("1e400");
  EXPECT_EQ(r.value, HUGE_VAL);
  EXPECT_EQ(r.flags, 9u);
  r = Read("-1e400");
  EXPECT_EQ(r.value, -HUGE_VAL);
  EXPECT_EQ(r.flags, 9u);
  EXPECT_EQ(Read("0e-400").flags, 0u);        // zero written, zero read
  EXPECT_EQ(Read("1e-310").flags, 5u);        // subnormal
  EXPECT_EQ(Read("1e99999999999").flags, 9u); // an exponent beyond 32 bits saturates
  EXPECT_EQ(Read("1e-99999999999").value, 0.0);
}

// std::from_chars is correctly rounded: every text must read as the double it gives.
double Oracle(const std::string& text) {
  // On a range error from_chars leaves value untouched, so the result is built from the text: the
  // sign comes from its first character, and a negative exponent means zero rather than infinity.
  // That needs a lowercase e.
  double value = 0.0;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec == std::errc::result_out_of_range)
    return (text[0] == '-' ? -1.0 : 1.0) * (text.find("e-") == std::string::npos ? HUGE_VAL : 0.0);
  // The whole text must be consumed, or the comparison would be with the value of a mere prefix.
  EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
  return value;
}

TEST(FloatText, ReadIsCorrectlyRounded) {
  // The shortest texts of i/1000 name exactly that double.
  int misread = 0;
  for (int i = 0; i < 100000; ++i) {
    const double v = i / 1000.0;
    char text[32];
    const std::to_chars_result t = std::to_chars(text, text + sizeof text, v);
    const std::string shortest(text, t.ptr);
    // Every misread is counted but only the first five are reported, which keeps a broken reader
    // from flooding the output.
    if (Read(shortest).value != v && ++misread <= 5)
      ADD_FAILURE() << shortest << " read as " << Read(shortest).value;
  }
  EXPECT_EQ(misread, 0);

  // With 400 zeros the digits and the exponent cancel out: 0.000...1e400 is 0.1 and 1000...e-400
  // is 1. A reader that judged the exponent alone would report a range error.
  const std::string zeros(400, '0');
  // Several texts sit at or beside a rounding boundary. 9007199254740993 is 2^53 + 1, halfway
  // between two doubles, and goes to the even one, ...992; the tiny digit added to its negative
  // twin tips that to ...994. The two texts near 2.47e-324 lie on either side of half the smallest
  // subnormal.
  for (const std::string& text :
       {std::string("0.3"), std::string("1e23"), std::string("8.41e21"),
        std::string("2.2250738585072011e-308"), std::string("2.2250738585072014e-308"),
        std::string("4.9406564584124654e-324"), std::string("2.4703282292062328e-324"),
        std::string("2.4703282292062327e-324"), std::string("1.7976931348623157e308"),
        std::string("1.7976931348623158e308"), std::string("9007199254740993"),
        std::string("-9007199254740993.0000000000000000001"),
        std::string("123456789012345678901234567890e-20"), std::string("0.") + zeros + "1e400",
        std::string("1") + zeros + "e-400", std::string("-0.0"), std::string("0e5")}) {
    const double expected = Oracle(text);
    const double got = Read(text).value;
    EXPECT_EQ(got, expected) << text;
    // Zero and negative zero compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
  }

  // Random digit strings with a point anywhere and exponents across the whole range.
  std::mt19937_64 random(20250101);
  // The seed is fixed, so a failing text turns up again on the next run.
  for (int i = 0; i < 20000; ++i) {
    std::string text = random() % 2 == 0 ? "-" : "";
    const int length = 1 + static_cast<int>(random() % 30);
    const int point = static_cast<int>(random() % length);
    for (int k = 0; k < length; ++k) {
      text += static_cast<char>('0' + random() % 10);
      // When the chosen place is the last digit no point is written, so plain integers are covered
      // too.
      if (k == point && k + 1 < length)
        text += '.';
    }
    text += 'e';
    // Exponents from -350 to 349 reach past both ends of the double range.
    text += std::to_string(static_cast<int>(random() % 700) - 350);
    ASSERT_EQ(Read(text).value, Oracle(text)) << text;
  }
}

TEST(FloatText, ReadSaturatesHugeExponents) {
  // These exponents surround the 32-bit limits. 4294967297 is 2^32 + 1 and would wrap to 1, making
  // the text read as 10; 2147483648 would turn negative. A zero mantissa stays zero with no flags,
  // however large the exponent.
  const struct {
    const char* text;
    double value;
    uint32_t flags;
  } cases[] = {
      {"1e3000000000", HUGE_VAL, 9},   {"1e2147483648", HUGE_VAL, 9}, {"1e4294967297", HUGE_VAL, 9},
      {"-1e3000000000", -HUGE_VAL, 9}, {"1e-3000000000", 0.0, 5},     {"1e-2147483649", 0.0, 5},
      {"-1e-3000000000", -0.0, 5},     {"0e3000000000", 0.0, 0},      {"1e99999999999999999999", HUGE_VAL, 9},
      {"0.001e-2147483648", 0.0, 5},   {"1e2147483647", HUGE_VAL, 9},
  };
  for (const auto& c : cases) {
    const ReadAsciiFloatingPoint_Result r = Read(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(std::signbit(r.value), std::signbit(c.value)) << c.text;
    EXPECT_EQ(r.flags, c.flags) << c.text;
  }
}

// Words ignore case and surrounding spaces. Infinity may carry a sign but NaN may not, and a space
// inside a word is an error although one between digits is not.
TEST(FloatText, ReadWords) {
  ReadAsciiFloatingPoint_Result r = Read("-InFiNiTy");
  EXPECT_EQ(r.value, -HUGE_VAL);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.resolution, 1.0);
  EXPECT_EQ(Read(" + inf ").value, HUGE_VAL);
  EXPECT_EQ(Read("INF").value, HUGE_VAL);
  EXPECT_TRUE(std::isnan(Read(" NaN ").value));
  for (const char* bad : {"-nan", "+nan", "nan1", "1n", "info", "in f", "-", ""})
    EXPECT_THROW(Read(bad), NotAFloatingPoint) << bad;
}

TEST(FloatText, ReadRejectsMalformedText) {
  // Only spaces are skipped, so a tab is an error. An exponent mark needs digits on both sides and
  // a whole exponent.
  for (const char* bad : {"", "-", "+", ".", " ", "1e", "1e+", "1e-", "1.2.3", "1x", "--1", "1-", "1e2e3",
                          "e5", "1,5", "\t1", "1 e 2 .", "1e2.5"})
    EXPECT_THROW(Read(bad), NotAFloatingPoint) << '"' << bad << '"';
}

TEST(FloatText, WrittenTextReadsBack) {
  for (double v : {1234.5678, -0.00012, 3.0, 1e-10, 6.02214076e23, 1.25e-5, 0.1, 1.5e308}) {
    const std::string text = Make(v);
    const double back = Read(text).value;
    // The text keeps about 15 significant digits, so the exact double need not come back; the
    // tolerance is relative to suit values from 1e-10 to 1e308.
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-13) << text;
  }
}

TEST(FloatText, EatingIntegerReaders) {
  // The first run of digits is read and whatever stands before it is skipped, a minus sign
  // included.
  EXPECT_EQ(StringEatingReadNumeral("abc123def456"), 123u);
  EXPECT_EQ(StringEatingReadNumeral("-42"), 42u);
  EXPECT_EQ(StringEatingReadNumeral("none"), 0u);
  EXPECT_EQ(StringEatingReadNumeral(nullptr), 0u);
  // A number too large for the type gives 0, not the maximum, so 0 may mean no digits, a null
  // pointer, overflow or a real zero.
  EXPECT_EQ(StringEatingReadNumeral("99999999999"), 0u);
  EXPECT_EQ(StringEatingReadNumeral("4294967295"), 4294967295u);
  EXPECT_EQ(StringEatingReadNumeral64("99999999999"), 99999999999u);
  EXPECT_EQ(StringEatingReadNumeral64("x18446744073709551616"), 0u);
  EXPECT_EQ(StringEatingReadNumeral64(nullptr), 0u);
  EXPECT_EQ(UStringEatingReadNumeral(U8("v 7.5")), 7u);
  EXPECT_EQ(UStringEatingReadNumeral(U8("")), 0u);
  EXPECT_EQ(UStringEatingReadNumeral64(U8("id=12345678901234;")), 12345678901234u);
}

TEST(FloatText, Helpers) {
  // This is the gap just below 1.0; the gap above it is twice as wide.
  EXPECT_EQ(FloatText::FloatingPointSpacing(1.0), std::ldexp(1.0, -53));
  EXPECT_EQ(FloatText::FloatingPointSpacing(-1.0), std::ldexp(1.0, -53));
  // Zero and NaN give DBL_MIN, so a caller that divides by the spacing never meets zero here.
  EXPECT_EQ(FloatText::FloatingPointSpacing(0.0), DBL_MIN);
  EXPECT_EQ(FloatText::FloatingPointSpacing(std::nan("")), DBL_MIN);
  // 0.0095 is 0.95 of 0.01 and still counts as the second place; 0.0094 falls short and moves on
  // to the third. The 0.05 rows of the StandardNotation table show the same limit.
  EXPECT_EQ(FloatText::FloatingPointDecimalExponent(1.0, 0.0095), -2);
  EXPECT_EQ(FloatText::FloatingPointDecimalExponent(1.0, 0.0094), -3);
  // Without a usable resolution the value's own spacing decides: about 1.1e-16 at 1.0, hence -16.
  EXPECT_EQ(FloatText::FloatingPointDecimalExponent(1.0, std::nan("")), -16);
  // The coarsest resolutions keep a finite exponent (the place of DBL_MAX).
  EXPECT_EQ(FloatText::FloatingPointDecimalExponent(1.0, 1e308), 308);
  EXPECT_EQ(FloatText::FloatingPointDecimalExponent(1.0, DBL_MAX), 308);
  EXPECT_EQ(FloatText::FloatingPointDecimalExponent(1.0, HUGE_VAL), 308);
}

// No digit of 12.5 reaches the place 10^308, so only a zero is left; it keeps the sign, and
// scientific notation shows the place.
TEST(FloatText, InfiniteOrHugeResolutionMakesTheValueVanish) {
  for (double r : {HUGE_VAL, DBL_MAX}) {
    EXPECT_EQ(Standard(12.5, r), "0") << r;
    EXPECT_EQ(Standard(-12.5, r), "-0") << r;
    EXPECT_EQ(Scientific(12.5, r), "0e+308") << r;
    EXPECT_EQ(Make(12.5, r), "0") << r;
  }
}

} // namespace
