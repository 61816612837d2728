/*
 * Checks the conversion of integers to ASCII numerals and back, in 32 and 64 bits, signed and
 * unsigned, decimal and hexadecimal. Writers take a minimum digit count and throw when the text
 * would exceed their capacity. Readers come in three styles: one reports an outcome, one throws,
 * and one falls back to a default. The last tests cover Numeral, which writes a number in a chosen
 * base and can be padded afterwards.
 */
#include "core/Numerals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

// The digit count is a minimum: 42 with 5 gives "00042", while 255 with 0 stays "255". Zero has no
// digits of its own, so a minimum of 0 gives an empty text and callers who want "0" must ask for
// 1.
TEST(NumeralsTest, WritersTable) {
  struct Case {
    unsigned long long value;
    uint32_t minDigits;
    const char* decimal;
    const char* hex;
  } cases[] = {
      {0, 0, "", ""},
      {0, 1, "0", "0"},
      {0, 3, "000", "000"},
      {42, 1, "42", "2a"},
      {42, 5, "00042", "0002a"},
      {255, 4, "0255", "00ff"},
      {255, 0, "255", "ff"},
      {18446744073709551615ull, 1, "18446744073709551615", "ffffffffffffffff"},
      {0x0123456789ABCDEFull, 16, "81985529216486895", "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    const auto decimal = MakeAsciiDecimalNumeral64(c.value, c.minDigits);
    EXPECT_EQ(Str(decimal), c.decimal) << c.value << " " << c.minDigits;
    EXPECT_EQ(decimal.Start()[decimal.Length()], 0); // reads as a C string
    EXPECT_EQ(Str(MakeAsciiHexNumeral64(c.value, c.minDigits)), c.hex) << c.value << " " << c.minDigits;
  }
  EXPECT_EQ(MakeAsciiDecimalNumeral64(18446744073709551615ull, 1).Length(), 20u); // fills the capacity
  EXPECT_EQ(Str(MakeAsciiDecimalNumeral64(7, 20)), "00000000000000000007");
  // One digit beyond the capacity. The largest 64-bit value needs 20 decimal digits, or 16
  // hexadecimal ones at four bits each.
  EXPECT_THROW(MakeAsciiDecimalNumeral64(7, 21), ConstDataCapacityExceeded);
  EXPECT_THROW(MakeAsciiHexNumeral64(7, 17), ConstDataCapacityExceeded);
}

// The minimum counts digits only, and the sign comes on top: -5 with 3 gives "-005".
TEST(NumeralsTest, SignedAnd32BitWriters) {
  EXPECT_EQ(Str(MakeAsciiSignedDecimalNumeral(-5, 3)), "-005");
  EXPECT_EQ(Str(MakeAsciiSignedDecimalNumeral(5, 3)), "005");
  EXPECT_EQ(Str(MakeAsciiSignedDecimalNumeral(0, 0)), "");
  // The smallest value has no positive counterpart in its own type, so a writer that simply
  // negated it would overflow.
  EXPECT_EQ(Str(MakeAsciiSignedDecimalNumeral(std::numeric_limits<int32_t>::min(), 1)), "-2147483648");
  EXPECT_EQ(Str(MakeAsciiSignedDecimalNumeral64(std::numeric_limits<long long>::min(), 1)),
            "-9223372036854775808");
  EXPECT_EQ(Str(MakeAsciiSignedDecimalNumeral64(std::numeric_limits<long long>::max(), 1)),
            "9223372036854775807");
  EXPECT_EQ(Str(MakeAsciiSignedDecimalNumeral64(-1, 20)), "-00000000000000000001"); // 21 bytes
  EXPECT_EQ(Str(MakeAsciiDecimalNumeral(4294967295u, 1)), "4294967295");
  EXPECT_EQ(Str(MakeAsciiHexNumeral(0xDEADBEEFu, 1)), "deadbeef");
  EXPECT_EQ(Str(MakeAsciiHexNumeral(1, 2)), "01");
  // The 32-bit writers have smaller limits: ten decimal digits, as in 4294967295, and eight
  // hexadecimal ones.
  EXPECT_THROW(MakeAsciiDecimalNumeral(1, 11), ConstDataCapacityExceeded);
  EXPECT_THROW(MakeAsciiHexNumeral(1, 9), ConstDataCapacityExceeded);
  EXPECT_THROW(MakeAsciiSignedDecimalNumeral(-1, 11), ConstDataCapacityExceeded);
}

constexpr auto Read = ReadNumeralResult::Read;
constexpr auto NotNumeral = ReadNumeralResult::NotNumeral;
constexpr auto TooLarge = ReadNumeralResult::TooLarge;

// The whole text must be digits, so signs, blanks, prefixes and empty text are rejected. The limit
// is exact: the value ending in 615 is read, and the next one is too large.
TEST(NumeralsTest, TryReadUnsigned64) {
  struct Case {
    ConstData text;
    ReadNumeralResult::Value outcome;
    unsigned long long value;
  } cases[] = {
      {"18446744073709551615", Read, 18446744073709551615ull},
      {"18446744073709551616", TooLarge, 0},
      {"184467440737095516150", TooLarge, 0},
      {"0", Read, 0},
      {"000123", Read, 123},
      {"", NotNumeral, 0},
      {"12a", NotNumeral, 0},
      {" 12", NotNumeral, 0},
      {"12 ", NotNumeral, 0},
      {"+7", NotNumeral, 0},
      {"-7", NotNumeral, 0},
      {"0x10", NotNumeral, 0},
      // The overflow test for a byte comes before the digit test: a non-digit after a value above
      // 1844674407370955161 reports the overflow.
      {"1844674407370955162x", TooLarge, 0},
      {"1844674407370955161x", NotNumeral, 0},
  };
  for (const Case& c : cases) {
    // Starts from a value that no row expects, so a reader that reports success without storing a
    // result is noticed.
    unsigned long long value = 99;
    EXPECT_EQ(TryReadAsciiDecimalNumeral(c.text, value), c.outcome) << Str(c.text);
    if (c.outcome == Read) {
      EXPECT_EQ(value, c.value) << Str(c.text);
    }
  }
}

// One leading sign of either kind is accepted, but it needs at least one digit after it. The limit
// depends on the sign: 9223372036854775808 is readable only with a minus.
TEST(NumeralsTest, TryReadSigned64) {
  struct Case {
    ConstData text;
    ReadNumeralResult::Value outcome;
    long long value;
  } cases[] = {
      {"-9223372036854775808", Read, std::numeric_limits<long long>::min()},
      {"-9223372036854775809", TooLarge, 0},
      {"9223372036854775807", Read, std::numeric_limits<long long>::max()},
      {"9223372036854775808", TooLarge, 0},
      {"+9223372036854775808", TooLarge, 0},
      {"+7", Read, 7},
      {"-0", Read, 0},
      {"-42", Read, -42},
      {"-", NotNumeral, 0},
      {"+", NotNumeral, 0},
      {"", NotNumeral, 0},
      {"--1", NotNumeral, 0},
      {"+-1", NotNumeral, 0},
      {"- 1", NotNumeral, 0},
  };
  for (const Case& c : cases) {
    long long value = 99;
    EXPECT_EQ(TryReadAsciiDecimalNumeral(c.text, value), c.outcome) << Str(c.text);
    if (c.outcome == Read) {
      EXPECT_EQ(value, c.value) << Str(c.text);
    }
  }
}

TEST(NumeralsTest, TryRead32Bit) {
  uint32_t u = 0;
  int32_t s = 0;
  EXPECT_EQ(TryReadAsciiDecimalNumeral("4294967295", u), Read);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(TryReadAsciiDecimalNumeral("4294967296", u), TooLarge);
  // The same text fits the unsigned variable but not the signed one: the type of the second
  // argument sets the range.
  EXPECT_EQ(TryReadAsciiDecimalNumeral("4294967295", s), TooLarge);
  EXPECT_EQ(TryReadAsciiDecimalNumeral("2147483647", s), Read);
  EXPECT_EQ(s, 2147483647);
  EXPECT_EQ(TryReadAsciiDecimalNumeral("2147483648", s), TooLarge);
  EXPECT_EQ(TryReadAsciiDecimalNumeral("-2147483648", s), Read);
  // Written as a subtraction because 2147483648 does not fit an int, so the negated literal would
  // have a wider type.
  EXPECT_EQ(s, -2147483647 - 1);
  EXPECT_EQ(TryReadAsciiDecimalNumeral("-2147483649", s), TooLarge);
  EXPECT_EQ(TryReadAsciiDecimalNumeral("x", s), NotNumeral);
  EXPECT_EQ(TryReadAsciiHexNumeral("ffffffff", u), Read);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(TryReadAsciiHexNumeral("100000000", u), TooLarge);

  // long and unsigned long are 64 bits here and read as such.
  unsigned long ul = 0;
  long l = 0;
  EXPECT_EQ(TryReadAsciiDecimalNumeral("18446744073709551615", ul), Read);
  EXPECT_EQ(ul, 18446744073709551615ul);
  EXPECT_EQ(TryReadAsciiDecimalNumeral("-9223372036854775808", l), Read);
  EXPECT_EQ(l, std::numeric_limits<long>::min());
}

// Letters of either case are digits, but the 0x prefix is not accepted. Sixteen f's just fit into
// 64 bits, and a 1 followed by sixteen zeros is the first value that does not.
TEST(NumeralsTest, TryReadHex) {
  unsigned long long value = 0;
  EXPECT_EQ(TryReadAsciiHexNumeral("FFff", value), Read);
  EXPECT_EQ(value, 65535u);
  EXPECT_EQ(TryReadAsciiHexNumeral("0x10", value), NotNumeral);
  EXPECT_EQ(TryReadAsciiHexNumeral("fg", value), NotNumeral);
  EXPECT_EQ(TryReadAsciiHexNumeral("", value), NotNumeral);
  EXPECT_EQ(TryReadAsciiHexNumeral("ffffffffffffffff", value), Read);
  EXPECT_EQ(value, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(TryReadAsciiHexNumeral("10000000000000000", value), TooLarge);
  EXPECT_EQ(TryReadAsciiHexNumeral("10000000000000000g", value), TooLarge); // overflow reported first
}

// The throwing readers tell the two failures apart by exception type: NotANumeral for malformed
// text and NumeralTooLarge for a value out of range.
TEST(NumeralsTest, ThrowingAndDefaultingReaders) {
  EXPECT_EQ(ReadAsciiDecimalNumeral("123"), 123u);
  EXPECT_THROW(ReadAsciiDecimalNumeral("12x"), NotANumeral);
  EXPECT_THROW(ReadAsciiDecimalNumeral("4294967296"), NumeralTooLarge);
  EXPECT_EQ(ReadAsciiHexNumeral("Ab"), 0xABu);
  EXPECT_EQ(ReadAsciiSignedDecimalNumeral("-12"), -12);
  EXPECT_THROW(ReadAsciiSignedDecimalNumeral("-"), NotANumeral);
  EXPECT_EQ(ReadAsciiDecimalNumeral64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_THROW(ReadAsciiDecimalNumeral64("18446744073709551616"), NumeralTooLarge);
  EXPECT_EQ(ReadAsciiHexNumeral64("ffffffffff"), 0xFFFFFFFFFFull);
  EXPECT_EQ(ReadAsciiSignedDecimalNumeral64("-9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_THROW(ReadAsciiSignedDecimalNumeral64(""), NotANumeral);

  EXPECT_EQ(ReadAsciiDecimalNumeral32WithDefault("77", 5), 77u);
  // The default replaces both kinds of failure, so the caller cannot tell an overflow from bad
  // text. The same digits are within range for the 64-bit reader below.
  EXPECT_EQ(ReadAsciiDecimalNumeral32WithDefault("4294967296", 5), 5u);
  EXPECT_EQ(ReadAsciiDecimalNumeral32WithDefault("x", 5), 5u);
  EXPECT_EQ(ReadAsciiDecimalNumeral64WithDefault("4294967296", 5), 4294967296ull);
  EXPECT_EQ(ReadAsciiDecimalNumeral64WithDefault("", 5), 5u);
  EXPECT_EQ(ReadAsciiSignedDecimalNumeral32WithDefault("-2147483649", -1), -1);
  // The smallest value is a valid result and must not be mistaken for a failure. The line before,
  // one lower, does fall back to -1.
  EXPECT_EQ(ReadAsciiSignedDecimalNumeral32WithDefault("-2147483648", -1), -2147483647 - 1);
  EXPECT_EQ(ReadAsciiSignedDecimalNumeral64WithDefault("+5", -1), 5);
  EXPECT_EQ(ReadAsciiSignedDecimalNumeral64WithDefault("5+", -1), -1);
}

TEST(NumeralsTest, WrittenTextReadsBack) {
  // The values sit where the length or width changes: 9 and 10, the two sides of the 32-bit limit,
  // and the 64-bit maximum.
  for (unsigned long long v :
       {0ull, 1ull, 9ull, 10ull, 4294967295ull, 4294967296ull, 18446744073709551615ull}) {
    EXPECT_EQ(ReadAsciiDecimalNumeral64(MakeAsciiDecimalNumeral64(v, 1)), v);
    EXPECT_EQ(ReadAsciiHexNumeral64(MakeAsciiHexNumeral64(v, 1)), v);
  }
  for (long long v :
       {std::numeric_limits<long long>::min(), -1ll, 0ll, std::numeric_limits<long long>::max()})
    EXPECT_EQ(ReadAsciiSignedDecimalNumeral64(MakeAsciiSignedDecimalNumeral64(v, 1)), v);
}

// Negative numbers are written as a minus sign and the magnitude, not as a bit pattern: the short
// -32768 in base 16 is "-8000". The smallest 64-bit value in base 2 is the longest case, a sign
// followed by 64 digits.
TEST(NumeralTest, TextInAnyBase) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {Str(Numeral(static_cast<signed char>(-128), 10)), "-128"},
      {Str(Numeral(static_cast<unsigned char>(255), 16)), "ff"},
      {Str(Numeral(0, 10)), "0"},
      {Str(Numeral(static_cast<short>(-32768), 16)), "-8000"},
      {Str(Numeral(static_cast<unsigned short>(65535), 2)), "1111111111111111"},
      {Str(Numeral(std::numeric_limits<long long>::min(), 10)), "-9223372036854775808"},
      {Str(Numeral(std::numeric_limits<long>::min(), 16)), "-8000000000000000"},
      {Str(Numeral(std::numeric_limits<unsigned long long>::max(), 2)), std::string(64, '1')},
      {Str(Numeral(std::numeric_limits<long long>::min(), 2)), "-1" + std::string(63, '0')},
      {Str(Numeral(35u, 36)), "z"},
      {Str(Numeral(-2147483647 - 1, 10)), "-2147483648"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, c.expected);
}

TEST(NumeralTest, SignPaddingAndLengthPrefix) {
  Numeral seven(7, 10);
  seven.PadTo(2);
  EXPECT_EQ(Str(seven), "07");
  seven.PadTo(1); // never removes digits
  EXPECT_EQ(Str(seven), "07");

  Numeral minus(-3, 10);
  minus.PadTo(3);
  EXPECT_EQ(Str(minus), "-003"); // the sign is not counted
  // Converted to a byte pointer, the numeral gives its length in the first byte and then the text.
  // The length includes the sign, so "-003" has 4 in front.
  const unsigned char* prefixed = minus;
  EXPECT_EQ(prefixed[0], 4);
  EXPECT_EQ(std::memcmp(prefixed + 1, "-003", 4), 0);

  EXPECT_EQ(Numeral(-1, 10).SignCharacter(), '-');
  EXPECT_EQ(Numeral(1u, 10).SignCharacter(), '+');
  // Zero is neither positive nor negative and gets a space, which differs from the plus of a
  // positive number.
  EXPECT_EQ(Numeral(0, 10).SignCharacter(), ' ');
  EXPECT_EQ(Numeral::Sign(0ull), ' ');
  EXPECT_EQ(Numeral::Sign(-5l), '-');
  EXPECT_EQ(Numeral::Digit(9), '9');
  // Digits above nine are lower-case letters, from a for 10 to z for 35, which makes 36 the
  // largest base they can serve.
  EXPECT_EQ(Numeral::Digit(10), 'a');
  EXPECT_EQ(Numeral::Digit(35), 'z');

  Numeral big(std::numeric_limits<unsigned long long>::max(), 2);
  big.PadTo(200); // capped at the 64 digits the buffer holds
  EXPECT_EQ(Str(big).size(), 64u);

  const AutoUString<UTF8> text = Numeral(-42, 10).MakeAutoUTF8String();
  EXPECT_TRUE(text.Ref() == U8("-42"));
}

} // namespace
