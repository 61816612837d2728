/*
 * Checks the byte classes, case tables, case conversion, caseless comparison and hex digit helpers
 * of Ascii. Expected values come from somewhere other than the code under test: hand-written
 * ranges, arithmetic on character codes, or the C++ library's classic locale. Where a function
 * takes single bytes or a table is indexed by them, the loops run over all 256 values, so a wrong
 * extra member fails just as a missing one does. Conversion is exercised in its several forms:
 * returning a new string, writing into a span, moving between two cursors, and through the shared
 * filter objects.
 */
#include "core/Ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <locale>
#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

// Both ends of a range count as inside, so a single byte is written as a pair such as {0x7F,
// 0x7F}. An empty list matches nothing.
bool InRanges(int b, std::initializer_list<std::pair<int, int>> ranges) {
  for (const auto& r : ranges)
    if (b >= r.first && b <= r.second)
      return true;
  return false;
}

TEST(AsciiTest, ClassMembership) {
  struct Case {
    const char* name;
    const ByteSet& set;
    // The list does not own its numbers. They live as long as the cases array because the rows are
    // initialised in place, so a row must not be copied somewhere that outlives it.
    std::initializer_list<std::pair<int, int>> members;
  };
  const Case cases[] = {
      {"Printable", Ascii::Printable(), {{0x21, 0x7E}}},
      {"Unprintable", Ascii::Unprintable(), {{0x00, 0x20}, {0x7F, 0xFF}}},
      {"PlainText", Ascii::PlainText(), {{0x20, 0x7E}}},
      {"Control", Ascii::Control(), {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"High", Ascii::High(), {{0x80, 0xFF}}},
      {"Low", Ascii::Low(), {{0x00, 0x7F}}},
      {"WhiteSpace", Ascii::WhiteSpace(), {{0x09, 0x0A}, {0x0D, 0x0D}, {0x20, 0x20}}},
      {"LinearWhiteSpace", Ascii::LinearWhiteSpace(), {{0x09, 0x09}, {0x20, 0x20}}},
      {"CWhiteSpace", Ascii::CWhiteSpace(), {{0x09, 0x0D}, {0x20, 0x20}}},
      {"Alphabetic", Ascii::Alphabetic(), {{'A', 'Z'}, {'a', 'z'}}},
      {"Numeric", Ascii::Numeric(), {{'0', '9'}}},
      {"Alphanumeric", Ascii::Alphanumeric(), {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"Punctuation", Ascii::Punctuation(), {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
      {"HexDigits", Ascii::HexDigits(), {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
      {"Alphabetic_", Ascii::Alphabetic_(), {{'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"Alphanumeric_", Ascii::Alphanumeric_(), {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"LowercaseAlphabet", Ascii::LowercaseAlphabet(), {{'a', 'z'}}},
      {"UppercaseAlphabet", Ascii::UppercaseAlphabet(), {{'A', 'Z'}}},
      {"Newline", Ascii::Newline(), {{0x0A, 0x0A}, {0x0D, 0x0D}}},
  };
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never reach 256.
  for (const Case& c : cases)
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(c.set.Contains(static_cast<unsigned char>(b)), InRanges(b, c.members)) << c.name << " " << b;

  // The classes fit together as their descriptions say.
  EXPECT_TRUE(Ascii::Unprintable() == ~Ascii::Printable());
  // The sizes add up as well: 62 letters and digits plus 32 punctuation bytes make the 94 bytes
  // from 0x21 to 0x7E. Space belongs to none of them.
  EXPECT_TRUE((Ascii::Alphanumeric() | Ascii::Punctuation()) == Ascii::Printable());
  EXPECT_TRUE((Ascii::High() | Ascii::Low()) == ByteSet::All());
  // One shared object per class.
  EXPECT_EQ(&Ascii::WhiteSpace(), &Ascii::WhiteSpace());
}

// The C library's own answer in the classic locale is the oracle for the set named after it.
TEST(AsciiTest, CWhiteSpaceIsTheClassicLocalesSpace) {
  // The classic locale is asked for by name, so a global locale set elsewhere in the process
  // cannot change the answer.
  const auto& classic = std::use_facet<std::ctype<char>>(std::locale::classic());
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(Ascii::CWhiteSpace().Contains(static_cast<unsigned char>(b)),
              classic.is(std::ctype_base::space, static_cast<char>(b)))
        << b;
  // The operator means "is a subset of". 0x0B and 0x0C are what CWhiteSpace has beyond WhiteSpace,
  // and the two line ends are what WhiteSpace has beyond LinearWhiteSpace.
  EXPECT_TRUE(Ascii::WhiteSpace() <= Ascii::CWhiteSpace());
  EXPECT_TRUE(Ascii::LinearWhiteSpace() <= Ascii::WhiteSpace());
}

TEST(AsciiTest, CaseTables) {
  EXPECT_TRUE(Ascii::CaseTablesAreCorrect());
  // Entries that are not ASCII letters, including those from 0x80 up, must map to themselves. For
  // letters the distance is 32: 'z' is 122 and becomes 90.
  for (int b = 0; b < 256; ++b) {
    const bool small = b >= 'a' && b <= 'z';
    const bool capital = b >= 'A' && b <= 'Z';
    EXPECT_EQ(Ascii::uppercaseTable[b], small ? b - 32 : b) << b;
    EXPECT_EQ(Ascii::lowercaseTable[b], capital ? b + 32 : b) << b;
  }
}

TEST(AsciiTest, CaseChangedCopies) {
  // The last two bytes are one accented capital in UTF-8. They come back unchanged, since
  // conversion works byte by byte and touches only ASCII letters.
  EXPECT_EQ(Ascii::LowerCase(ConstData("Content-TYPE \xC3\x89")), "content-type \xC3\x89");
  EXPECT_EQ(Ascii::RaiseCase(ConstData("abc-z\xE9")), "ABC-Z\xE9");
  EXPECT_EQ(Ascii::LowerCase(ConstData()), "");

  unsigned char target[8];
  std::memset(target, '.', sizeof target);
  // The target may be longer than the source. Three bytes are written and the fourth keeps its
  // filler dot.
  Ascii::LowerCase(ConstData("ABC"), Data(target, 8u));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(target), 4), "abc.");

  std::memset(target, '.', sizeof target);
  // The span covers four of the eight bytes, so the dot at index 4 proves that writing stops at
  // the span's end and not at the array's. A caller that catches the exception still finds the
  // converted start in the target.
  EXPECT_THROW(Ascii::RaiseCase(ConstData("abcdef"), Data(target, 4u)), DataOverflow);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(target), 5), "ABCD."); // what fits is written
}

TEST(AsciiTest, CaseChangingBetweenCursors) {
  ConstBuffer in(ConstData("HeLLo World"));
  unsigned char storage[5];
  Buffer out(Data(storage, 5u));
  // A full output ends the call without an exception, unlike the span form. Both cursors move by
  // the same five bytes, which lets the next call carry on where this one stopped.
  Ascii::LowerCase(in, out);
  EXPECT_EQ(Str(out.Written()), "hello");
  EXPECT_EQ(Str(in.Remaining()), " World"); // the rest stays in the source
  // Makes all five bytes free again. The second call then takes " Worl" and leaves the "d" unread.
  out.Reset();
  Ascii::RaiseCase(in, out);
  EXPECT_EQ(Str(out.Written()), " WORL");
}

// The shared filters through the filter interface, as a lexer uses them.
TEST(AsciiTest, CaseFilters) {
  DataFilter& lower = Ascii::LowerCase();
  DataFilter& raise = Ascii::RaiseCase();
  // Repeated calls hand out the same filter object, so it is shared by everyone who asks for it.
  EXPECT_EQ(&lower, &Ascii::LowerCase());
  unsigned char storage[16];
  {
    ConstBuffer in(ConstData("MiXeD"));
    Buffer out(Data(storage, 16u));
    lower(in, out);
    EXPECT_EQ(Str(out.Written()), "mixed");
    // Case conversion maps one byte to one byte, so nothing is held back once the input has been
    // taken.
    EXPECT_TRUE(lower.Flushed());
  }
  {
    ConstBuffer in(ConstData("MiXeD"));
    Buffer out(Data(storage, 3u));
    raise(in, out);
    EXPECT_EQ(Str(out.Written()), "MIX");
    EXPECT_EQ(Str(in.Remaining()), "eD");
  }
}

// Only a letter of the wrong case makes the answer false. Digits, punctuation and bytes above 0x7F
// are ignored, and so an empty view passes both tests.
TEST(AsciiTest, CaseTests) {
  EXPECT_TRUE(Ascii::IsLowercase(ConstData()));
  EXPECT_TRUE(Ascii::IsUppercase(ConstData()));
  EXPECT_TRUE(Ascii::IsLowercase("abc-1\xC3"));
  EXPECT_FALSE(Ascii::IsLowercase("abC"));
  EXPECT_TRUE(Ascii::IsUppercase("ABC-1\xE9"));
  EXPECT_FALSE(Ascii::IsUppercase("ABc"));
}

TEST(AsciiTest, EqualIgnoringCase) {
  struct Case {
    ConstData a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"\xC3\x89", "\xC3\xA9", false}, // only ASCII letters fold
      {"\xE9", "\xC9", false},
      {"a\xE9", "A\xE9", true},
      {"[", "{", false}, // 0x5B and 0x7B differ by 0x20 but are not letters
      {"@", "`", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ascii::EqualIgnoringCase(c.a, c.b), c.equal) << Str(c.a) << "/" << Str(c.b);
  // Both arguments view the same storage here, so the result must also hold when the pointers are
  // equal.
  const char text[] = "same";
  EXPECT_TRUE(Ascii::EqualIgnoringCase(ConstData(text), ConstData(text)));
}

TEST(AsciiTest, Comparisons) {
  struct Case {
    ConstData a, b;
    // Expected results after folding both sides to small or to capital letters. The first
    // differing pair gives the difference of its unsigned bytes: "_" against "a" is 95 - 97 = -2
    // when lowered but 95 - 65 = 30 when raised. If one view is the start of the other, the
    // shorter one orders first, with -1 or 1 in these rows.
    int lower, upper;
  } cases[] = {
      {"ABC", "abd", 0x63 - 0x64, 0x43 - 0x44},
      {"abc", "ABC", 0, 0},
      {"ab", "ABC", -1, -1},
      {"ABC", "ab", 1, 1},
      {"", "", 0, 0},
      {"_", "a", '_' - 'a', '_' - 'A'}, // folding changes the order of "_" against letters
      {"\xE9", "a", 0xE9 - 'a', 0xE9 - 'A'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ascii::CompareLowercase(c.a, c.b), c.lower) << Str(c.a) << "/" << Str(c.b);
    EXPECT_EQ(Ascii::CompareUppercase(c.a, c.b), c.upper) << Str(c.a) << "/" << Str(c.b);
  }
}

// Zero-terminated strings follow another rule at the end than spans do: the terminating zero takes
// part in the subtraction. "ab" against "abc" therefore gives 0 - 99 = -99, not -1. The byte 0xE9
// counts as -23 at a string's end, giving 23, but as 233 before it, giving 233 - 97 = 136.
TEST(AsciiTest, CompareLowercaseOfCStrings) {
  EXPECT_EQ(Ascii::CompareLowercase("ABC", "abd"), -1);
  EXPECT_EQ(Ascii::CompareLowercase("Hello", "hELLO"), 0);
  EXPECT_EQ(Ascii::CompareLowercase("ab", "abc"), -'c');
  EXPECT_EQ(Ascii::CompareLowercase("abc", "AB"), 'c');
  // Where a string ends, the bytes there count as signed 8-bit values.
  EXPECT_EQ(Ascii::CompareLowercase("a", "a\xE9"), 0 - static_cast<signed char>('\xE9'));
  EXPECT_EQ(Ascii::CompareLowercase("", ""), 0);
  // Before that, differences are of unsigned table values.
  EXPECT_EQ(Ascii::CompareLowercase("\xE9", "a"), 0xE9 - 'a');
}

TEST(AsciiTest, HexDigits) {
  for (int b = 0; b < 256; ++b) {
    const unsigned char c = static_cast<unsigned char>(b);
    // Only members of the set are passed on, so the test fixes no result for other bytes.
    if (Ascii::HexDigits().Contains(c)) {
      const uint32_t value = Ascii::HexDigitValue(c);
      EXPECT_LT(value, 16u) << b;
      // The way back always yields small letters: 'F' gives 15, and 15 gives 'f'. That is why the
      // expectation is lowered first.
      EXPECT_EQ(Ascii::HexDigit(value), std::tolower(b)) << b;
    }
  }
  EXPECT_EQ(Ascii::HexDigitValue('F'), 15u);
  EXPECT_EQ(Ascii::HexDigitValue('a'), 10u);
  EXPECT_EQ(Ascii::HexDigit(11), 'b');
}

} // namespace
