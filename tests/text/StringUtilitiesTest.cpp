/*
 * Runs the text helpers on small literal inputs and compares the results as plain std::string.
 * Inputs go in as views, B wrapping raw bytes, and Str turns a result back into a string for the
 * comparison. Views do not own their units, so the strings behind them have to live until the
 * check is done. Some tests compare addresses to prove that a result points into the input; others
 * fix the exception types for bytes that are not valid text.
 */
#include "text/StringUtilities.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The view borrows the storage of s. A temporary passed here lives to the end of the full
// expression, long enough for a helper called in the same statement, but a stored view needs a
// named string. The end comes from size(), so zero bytes inside s are kept.
UStringRef<Binary8Bit> B(const std::string& s) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<Binary8Bit>(b, b + s.size());
}

// Split gives views, so the pieces are copied before they are returned and the caller may then
// drop text and separator.
std::vector<std::string> SplitText(const std::string& text, const std::string& separator, bool trim,
                                   bool keep) {
  std::vector<std::string> pieces;
  for (const UStringRef<UTF8>& piece : Split<UTF8>(Ref(text), Ref(separator), trim, keep))
    pieces.push_back(Str(piece));
  return pieces;
}

using Pieces = std::vector<std::string>;

TEST(StringUtilities, Split) {
  // Pieces are trimmed before the empty ones are dropped: "a, ,b" with trim has an empty middle
  // piece, which stays only when keep is set. An empty separator matches nowhere and leaves the
  // text as one piece. Matches are taken from the left without overlap, so "aaa" at "aa" gives an
  // empty piece and then "a".
  const struct {
    const char* text;
    const char* separator;
    bool trim, keep;
    Pieces pieces;
  } cases[] = {
      {"a,,b", ",", false, true, {"a", "", "b"}},
      {"a,,b", ",", false, false, {"a", "b"}},
      {"a,", ",", false, true, {"a", ""}},
      {"a,", ",", false, false, {"a"}},
      {"", ",", false, true, {""}},
      {"", ",", false, false, {}},
      {"a,b", "", false, false, {"a,b"}},
      {" a , b ", "", true, false, {"a , b"}},
      {",a,,b,", ",", false, true, {"", "a", "", "b", ""}},
      {",a,,b,", ",", false, false, {"a", "b"}},
      {" a , b ", ",", true, false, {"a", "b"}},
      {"a, ,b", ",", true, false, {"a", "b"}},
      {"a, ,b", ",", true, true, {"a", "", "b"}},
      {"a::b::", "::", false, true, {"a", "b", ""}},
      {"aaa", "aa", false, true, {"", "a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitText(c.text, c.separator, c.trim, c.keep), c.pieces)
        << '"' << c.text << "\" at \"" << c.separator << '"' << c.trim << c.keep;
}

TEST(StringUtilities, SplitPiecesViewTheInput) {
  const std::string text = "k=v";
  const auto pieces = Split<UTF8>(Ref(text), U8("="), false, false);
  ASSERT_EQ(pieces.size(), 2u);
  // The key takes one unit and the separator another, so the second piece must start at offset 2
  // of the original buffer; a copied piece would fail this comparison.
  EXPECT_EQ(pieces[1].begin(), Ref(text).begin() + 2);
}

TEST(StringUtilities, SplitOtherEncodings) {
  const char16_t text[] = {'a', ';', 'b'};
  const char16_t semicolon[] = {';'};
  const auto pieces = Split<UTF16>(UStringRef<UTF16>(text, text + 3),
                                   UStringRef<UTF16>(semicolon, semicolon + 1), false, false);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].SizeInUnits(), 1u);
  EXPECT_EQ(Split<Binary8Bit>(B(std::string("a\0b", 3)), B(std::string(1, '\0')), false, false).size(), 2u);
  // Bytes have no white space, even when there are none.
  EXPECT_THROW(Split<Binary8Bit>(B(""), B(","), true, false), BinaryManipulationNotSupported);
  EXPECT_THROW(TrimAsciiWhitespace<Binary8Bit>(B(" a ")), BinaryManipulationNotSupported);
}

TEST(StringUtilities, SplitPair) {
  auto halves = SplitPair<UTF8>(U8("name=value=x"), U8("="));
  EXPECT_EQ(Str(halves.first), "name");
  EXPECT_EQ(Str(halves.second), "value=x");
  // Without a match both halves are empty and the text is in neither of them, so a caller that
  // still needs it must keep its own view.
  halves = SplitPair<UTF8>(U8("novalue"), U8("="));
  EXPECT_TRUE(halves.first.IsEmpty() && halves.second.IsEmpty());
  halves = SplitPair<UTF8>(U8("=v"), U8("="));
  EXPECT_TRUE(halves.first.IsEmpty());
  EXPECT_EQ(Str(halves.second), "v");
  halves = SplitPair<UTF8>(U8("a=b"), U8(""));
  EXPECT_TRUE(halves.first.IsEmpty() && halves.second.IsEmpty());
}

TEST(StringUtilities, Replace) {
  // Replacement goes left to right and does not scan what it has written: "aaa" with "aa" to "b"
  // consumes two units and copies the last, giving "ba", while "aa" with "a" to "aa" stops at four
  // units instead of growing for ever.
  const struct {
    const char *text, *from, *to, *result;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},         {"aa", "a", "aa", "aaaa"},
      {"abc", "", "x", "abc"},          {"", "a", "b", ""},
      {"a.b.c", ".", "::", "a::b::c"},  {"abc", "abc", "", ""},
      {"xabcx", "abc", "abc", "xabcx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(Replace<UTF8>(Ref(c.text), Ref(c.from), Ref(c.to))), c.result) << c.text;
  const std::string long_(1000, 'a');
  EXPECT_EQ(Str(Replace<UTF8>(Ref(long_), U8("a"), U8("bb"))), std::string(2000, 'b'));
}

TEST(StringUtilities, JoinAndConcatenate) {
  EXPECT_EQ(Str(Join<UTF8>(std::vector<UStringRef<UTF8>>(), U8(", "))), "");
  EXPECT_EQ(Str(Join<UTF8>(std::vector<UStringRef<UTF8>>{U8("one")}, U8(", "))), "one");
  EXPECT_EQ(Str(Join<UTF8>(std::vector<UStringRef<UTF8>>{U8("a"), U8(""), U8("c")}, U8(", "))), "a, , c");
  const std::vector<CopiedUString<UTF8>> copied{U8("x"), U8("y")};
  const AutoUString<UTF8> joined = Join<UTF8>(copied, U8("-"));
  EXPECT_EQ(Str(joined), "x-y");
  // The set iterates in sorted order, so the order of insertion b, a, c does not show in the
  // result.
  EXPECT_EQ(Str(Join<UTF8>(std::set<CopiedUString<UTF8>>{U8("b"), U8("a"), U8("c")}, U8(""))), "abc");
  EXPECT_EQ(Str(Join<UTF8>(std::set<UStringRef<UTF8>>{U8("b"), U8("a")}, U8("+"))), "a+b");

  EXPECT_EQ(Str(U8("ab") + U8("cd")), "abcd");
  EXPECT_EQ(Str(U8("") + U8("")), "");
  const AutoUString<UTF8> left = MakeUString<UTF8>(U8("left"));
  EXPECT_EQ(Str(left + U8("+right")), "left+right");
  const std::string big(100, 'q');
  const AutoUString<UTF8> sum = Ref(big) + Ref(big);
  EXPECT_EQ(sum.SizeInUnits(), 200u);
  EXPECT_EQ(sum.CapacityInUnits(), 200u); // reserved exactly, once
  const uint32_t a32[] = {0x1F600}, b32[] = {0x41};
  EXPECT_EQ((UStringRef<UTF32>(a32, a32 + 1) + UStringRef<UTF32>(b32, b32 + 1)).SizeInUnits(), 2u);
}

TEST(StringUtilities, Trimming) {
  EXPECT_EQ(Str(TrimAsciiWhitespace<UTF8>(U8(" \t\r\n"))), "");
  EXPECT_EQ(Str(TrimAsciiWhitespace<UTF8>(U8("\t a b \n"))), "a b");
  // The literal is split because a hex escape takes as many hex digits as follow: written
  // together, the a would become part of the escape.
  EXPECT_EQ(Str(TrimAsciiWhitespace<UTF8>(U8("\xC2\xA0"
                                             "a "))),
            "\xC2\xA0"
            "a"); // no-break space stays
  EXPECT_EQ(Str(TrimAsciiWhitespace<UTF8>(U8("\va\f"))), "\va\f");
  EXPECT_EQ(Str(TrimLeadingAsciiWhitespace(U8("  a  "))), "a  ");
  EXPECT_EQ(Str(TrimTrailingAsciiWhitespace(U8("  a  "))), "  a");
  EXPECT_EQ(Str(TrimTrailingAsciiWhitespace(U8(""))), "");
  EXPECT_EQ(Str(TrimToLeadingAsciiWhitespace(U8("key value"))), " value");
  // The scan stops at the first unit outside ASCII as well as at white space: a and b are dropped,
  // and the two-byte character at offset 2 begins the result.
  EXPECT_EQ(Str(TrimToLeadingAsciiWhitespace(U8("ab\xC3\xA9 c"))), "\xC3\xA9 c");
  EXPECT_EQ(Str(TrimToLeadingAsciiWhitespace(U8("word"))), "");
  EXPECT_EQ(Str(TrimTrailingAsciiNewline<UTF8>(U8("line\r\n\n"))), "line");
  EXPECT_EQ(Str(TrimTrailingAsciiNewline<UTF8>(U8("line "))), "line ");
  EXPECT_EQ(Str(TrimTrailingAsciiNewline<UTF8>(U8(""))), "");
  const char16_t w[] = {' ', 'x', ' '};
  EXPECT_EQ(TrimAsciiWhitespace<UTF16>(UStringRef<UTF16>(w, w + 3)).SizeInUnits(), 1u);
}

TEST(StringUtilities, RemoveLineBreaks) {
  // CR followed by LF is one break and becomes one space. In the next case LF comes before CR,
  // which counts as two breaks and leaves two spaces.
  EXPECT_EQ(Str(RemoveLineBreaks(U8("a\r\nb\nc\rd"))), "a b c d");
  EXPECT_EQ(Str(RemoveLineBreaks(U8("a\n\r"))), "a  ");
  EXPECT_EQ(Str(RemoveLineBreaks(U8(""))), "");
  const char16_t w[] = {'a', '\r', '\n', 0xE9};
  const AutoUString<UTF16> flat = RemoveLineBreaks(UStringRef<UTF16>(w, w + 4));
  ASSERT_EQ(flat.SizeInUnits(), 3u);
  EXPECT_EQ(flat.begin()[1], u' ');
  EXPECT_EQ(flat.begin()[2], 0xE9);
}

TEST(StringUtilities, CharacterCounting) {
  const UStringRef<UTF8> text = U8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"); // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(CharLength(text), 4u);
  EXPECT_EQ(CharBytePosition(text, 3), 6u);
  EXPECT_EQ(CharBytePosition(text, 9), 10u);
  // Offset 2 lies inside the two-byte character that starts at 1. That character already counts,
  // so the answer is 2.
  EXPECT_EQ(CharPosFromOffset(text, 2), 2u);
  EXPECT_EQ(CharPosFromOffset(text, 100), 4u);
  EXPECT_EQ(CharPosFromOffset(U8(""), 3), 0u);
  EXPECT_EQ(CharLength(U8("\xE2\x82")), 1u);           // cut off, still one
  EXPECT_EQ(CharBytePosition(U8("a\xE2\x82"), 1), 3u); // cut off: the length
  const char16_t w[] = {'a', 0xD83D, 0xDE00, 'b'};
  EXPECT_EQ(CharLength(UStringRef<UTF16>(w, w + 4)), 3u);
  EXPECT_EQ(CharBytePosition(UStringRef<UTF16>(w, w + 4), 2), 3u);
}

TEST(StringUtilities, UTF8StringBuilder) {
  UTF8StringBuilder builder;
  EXPECT_TRUE(builder.Ref().IsEmpty());
  builder = U8("ab");
  builder += U8("cd");
  EXPECT_EQ(Str(builder.Ref()), "abcd");
  // The argument views the builder's own buffer, so the append must still read the old units if it
  // has to move to a larger one.
  builder += builder.Ref();
  EXPECT_EQ(Str(builder), "abcdabcd");
  // Middle takes a start and an end, not a length: 2 to 4 of "abcdabcd" is "cd", where a length of
  // 4 would give "cdab".
  builder = builder.Ref().Middle(2, 4);
  EXPECT_EQ(Str(builder), "cd");
}

TEST(StringUtilities, Hex) {
  EXPECT_EQ(Str(MakeHexFromBinary8Bit(B(std::string("\x00\xAB\xFF", 3)))), "00abff");
  EXPECT_EQ(Str(MakeHexFromBinary8Bit(B(""))), "");
  EXPECT_EQ(Str(MakeBinary8BitFromHex(U8("00ABff"))), std::string("\x00\xAB\xFF", 3));
  EXPECT_EQ(Str(MakeBinary8BitFromHex(U8(""))), "");
  for (const char* bad : {"abc", "0g", "0x00", " 0", "0 ", "ab:cd"})
    EXPECT_THROW(MakeBinary8BitFromHex(Ref(bad)), NotValidHEX) << bad;
  try {
    MakeBinary8BitFromHex(U8("zz"));
  } catch (const NotValidHEX& e) {
    EXPECT_STREQ(e.what(), "Input is not valid hexadecimal.");
  }
  EXPECT_EQ(Str(BinaryManipulationNotSupported().uwhat()), "Operation not supported for Binary data.");
}

TEST(StringUtilities, BytesAsText) {
  EXPECT_TRUE(IsUTF8(B("")));
  EXPECT_TRUE(IsUTF8(B("caf\xC3\xA9")));
  // In order: two overlong forms, an encoded surrogate, a value past U+10FFFF and a two-byte
  // character cut after its first byte.
  for (const char* bad : {"\xC0\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3"})
    EXPECT_FALSE(IsUTF8(B(bad))) << bad;
  const std::string valid = "ok\xE2\x82\xAC";
  EXPECT_EQ(MakeUTF8Ref(B(valid)).begin(), reinterpret_cast<const uint8_t*>(valid.data()));
  EXPECT_EQ(Str(ToUTF8(B(valid))), valid);
  EXPECT_THROW(MakeUTF8Ref(B("\xC0\xAF")), UnrepresentableBinaryStringU8);
  EXPECT_THROW(ToUTF8(B("\xFF")), UnrepresentableBinaryStringU8);
  EXPECT_EQ(MakeBinary8Bit8Ref(U8("xy")).SizeInUnits(), 2u);

  const char16_t units[] = {'h', 0xE9, 0xD83D, 0xDE00};
  const AutoUString<Binary8Bit> bytes = ToBinary8Bit(UStringRef<UTF16>(units, units + 4));
  EXPECT_EQ(bytes.SizeInUnits(), 8u);
  EXPECT_EQ(bytes.begin()[0], 'h'); // host order, little-endian here
  EXPECT_TRUE(IsUTF16(bytes.Ref()));
  EXPECT_TRUE(IsUTF16(B("")));
  EXPECT_FALSE(IsUTF16(B("abc")));
  // Read little-endian, the four bytes are the units 0xD800 and 0x0041, a high surrogate with no
  // low one after it.
  EXPECT_FALSE(IsUTF16(B(std::string("\x00\xD8\x41\x00", 4))));
  EXPECT_EQ(Str(ConvertFromUTF16(bytes.Ref())), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Str(ConvertFromUTF16(B(""))), "");
  EXPECT_THROW(ConvertFromUTF16(B(std::string("\x00\xDC", 2))), BinaryManipulationNotSupported);
  EXPECT_THROW(ConvertFromUTF16(B("abc")), BinaryManipulationNotSupported);
  const AutoUString<UTF16> back = ToUTF16(bytes.Ref());
  EXPECT_EQ(back.SizeInUnits(), 4u);
  EXPECT_EQ(back.begin()[2], 0xD83D);
  EXPECT_EQ(MakeUTF16Ref(bytes.Ref()).SizeInUnits(), 4u);
  // The same three bytes raise a different exception type here than from ConvertFromUTF16 above,
  // so a catch clause has to match the function used.
  EXPECT_THROW(MakeUTF16Ref(B("abc")), UnrepresentableBinaryStringU16);
  EXPECT_THROW(ToUTF16(B(std::string("\x00\xD8", 2))), UnrepresentableBinaryStringU16);

  const AutoNullTerminated<Local8Bit> local = MakeBinaryLocalString(B(std::string(64, 'p')));
  EXPECT_EQ(local.SizeInUnits(), 64u);
  EXPECT_EQ(local.begin()[64], '\0');
}

} // namespace
