/*
 * Checks the views on text that carry their encoding in their type, and the casts, searches and
 * comparisons that work on them. A view is a pair of pointers into memory owned elsewhere, so many
 * tests compare addresses to show that nothing was copied. Comparisons return exact differences,
 * and the tables fix those numbers as well as their signs. The tests keep three kinds of empty
 * apart: an empty view with an address, one with null pointers, and one whose end lies before its
 * start.
 */
#include "core/Text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/TextTestSupport.h"
#include "text/NamedEncoding.h"

namespace {

using TestSupport::Ref;

TEST(UStringRefTest, EmptyLiteralIsEmptyButNotNull) {
  // The literal is an array holding just its zero, so the view has an address but no units. A
  // default view has null pointers. Both compare equal because equality looks at the contents.
  const UStringRef<UTF8> empty = U8("");
  EXPECT_NE(empty.begin(), nullptr);
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.SizeInUnits(), 0u);
  EXPECT_TRUE(empty.IsEmpty());

  const UStringRef<UTF8> none;
  EXPECT_EQ(none.begin(), nullptr);
  EXPECT_EQ(none.end(), nullptr);
  EXPECT_TRUE(empty == none);
  EXPECT_FALSE(empty != none);

  const char* null = nullptr;
  EXPECT_TRUE(empty == EncodingCast<UStringRef<UTF8>>(""));
  EXPECT_TRUE(empty == EncodingCast<UStringRef<UTF8>>(null));
  EXPECT_EQ(EncodingCast<UStringRef<UTF8>>(null).begin(), nullptr);
}

TEST(UStringRefTest, LiteralTakesLengthFromArrayNotFromZero) {
  // The array has four units including the closing zero, which gives a length of 3. A scan for the
  // first zero would give 1.
  const UStringRef<UTF8> v = U8("a\0b");
  EXPECT_EQ(v.SizeInUnits(), 3u);
  EXPECT_EQ(v.begin()[2], 'b');
}

TEST(UStringRefTest, ReversedViewIsEmpty) {
  const auto text = U8("abc");
  // The end lies three units before the start. The size must come out as 0, because an unsigned
  // difference would turn into a huge length and send loops far outside the text.
  const UStringRef<UTF8> reversed(text.end(), text.begin());
  EXPECT_EQ(reversed.SizeInUnits(), 0u);
  EXPECT_EQ(reversed.SizeInBytes(), 0u);
  EXPECT_TRUE(reversed == UStringRef<UTF8>());
  EXPECT_TRUE(reversed < U8("a"));
  EXPECT_FALSE(U8("a") < reversed);
  // The reversed view counts as empty, so the result is the length difference 0 - 3.
  EXPECT_EQ(Compare<UTF8>(reversed, text), -3);
}

TEST(UStringRefTest, SizeInBytesCountsUnitWidth) {
  const char16_t wide[] = u"abcd";
  // Four units of two bytes make 8 bytes; the closing zero isn't counted.
  const auto v16 = EncodingCast<UStringRef<UTF16>>(wide);
  EXPECT_EQ(v16.SizeInUnits(), 4u);
  EXPECT_EQ(v16.SizeInBytes(), 8u);
  const uint32_t units[] = {0x1F600, 0x41, 0};
  // The end pointer is given by hand and leaves out the zero in the third place, so two units of
  // four bytes remain.
  const UStringRef<UTF32> v32(units, units + 2);
  EXPECT_EQ(v32.SizeInBytes(), 8u);
}

TEST(UStringRefTest, OrderIsUnsignedByteOrderShorterFirst) {
  // Each entry orders strictly before every later one.
  const std::vector<std::string> ordered = {"", "B", "a", "ab", "b", "z", "\x7f", "\xc3\xa9", "\xff"};
  // Every pair is tried in both directions, so the operators and Compare must agree with each
  // other and with the position in the list. With signed bytes "\xff" would sort before "B" and
  // fail here.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      const auto a = Ref(ordered[i]), b = Ref(ordered[j]);
      EXPECT_EQ(a < b, i < j) << '"' << ordered[i] << "\" < \"" << ordered[j] << '"';
      EXPECT_EQ(a == b, i == j) << ordered[i] << " == " << ordered[j];
      EXPECT_EQ(Compare<UTF8>(a, b) < 0, i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(Compare<UTF8>(a, b) == 0, i == j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(UStringRefTest, EqualityIgnoresPointers) {
  // Two separate strings with the same contents, so equality can't come from comparing addresses.
  const std::string one = "same", other = "same";
  EXPECT_TRUE(Ref(one) == Ref(other));
  EXPECT_FALSE(Ref(one) == Ref("sama"));
  EXPECT_FALSE(Ref(one) == Ref("sam"));
  EXPECT_TRUE(Ref("sam") != Ref(one));
}

TEST(UStringRefTest, CompareGivesByteDifferences) {
  // The first unequal units decide, by their unsigned difference: "B" against "a" is 66 - 97 =
  // -31. If one text is a prefix of the other, the length difference is returned, so "" against
  // "abc" gives -3.
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      {"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "ab", 1},          {"", "abc", -3},
      {"abc", "", 3},     {"", "", 0},       {"abc", "abc", 0},         {"a", "c", -2},
      {"c", "a", 2},      {"B", "a", -31},   {"\xc3", "a", 0xC3 - 'a'}, {"a\xff", "a\x01", 0xFE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare<UTF8>(Ref(c.a), Ref(c.b)), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    const auto* a = reinterpret_cast<const uint8_t*>(c.a.data());
    const auto* b = reinterpret_cast<const uint8_t*>(c.b.data());
    // The same bytes seen as Binary8Bit must give the same number, so the result doesn't depend on
    // which of these two encodings the view names.
    EXPECT_EQ(Compare<Binary8Bit>(UStringRef<Binary8Bit>(a, a + c.a.size()),
                                  UStringRef<Binary8Bit>(b, b + c.b.size())),
              c.expected);
  }
}

TEST(UStringRefTest, CompareIgnoreCaseFoldsAsciiLettersOnly) {
  // '@' and '`' differ by 32, just as 'A' and 'a' do, but aren't letters. Folding by clearing that
  // one bit without a range check would make them equal; the expected result is 64 - 96 = -32. The
  // bytes 0x89 and 0xA9 are likewise left alone.
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      {"ABC", "abc", 0}, {"ABC", "abd", -1}, {"b", "A", 1},   {"", "ab", -2},
      {"ab", "", 2},     {"AB", "abc", -1},  {"@", "`", -32}, {"\xc3\x89", "\xc3\xa9", 0x89 - 0xA9},
      {"[", "{", -32},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompareIgnoreCase<UTF8>(Ref(c.a), Ref(c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST(UStringRefTest, EqualIgnoringCase) {
  struct Case {
    std::string a, b;
    bool expected;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"CONTENT-TYPE", "content-type", true},
      {"Content-Type", "content-typ", false},
      {"\xc3\xa9", "\xc3\x89", false}, // é and É: not ASCII, not folded
      {"@[", "`{", false},             // neighbours of the letter range are not letters
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"Z", "z", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EqualIgnoringCase<UTF8>(Ref(c.a), Ref(c.b)), c.expected) << c.a << " vs " << c.b;
  // An empty view with an address and one with null pointers are equal here as well.
  EXPECT_TRUE(EqualIgnoringCase<UTF8>(U8(""), UStringRef<UTF8>()));
}

TEST(UStringRefTest, StartsWithIgnoringCase) {
  // A prefix longer than the text is no match and mustn't be read past the text's end. An empty
  // prefix matches any text, including an empty one.
  struct Case {
    std::string text, prefix;
    bool expected;
  };
  const Case cases[] = {
      {"HTTP/1.1", "http/", true}, {"ab", "abc", false}, {"abc", "", true}, {"", "", true}, {"", "a", false},
      {"abc", "ABC", true},        {"abc", "b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StartsWithIgnoringCase<UTF8>(Ref(c.text), Ref(c.prefix)), c.expected)
        << c.text << " / " << c.prefix;
}

TEST(UStringRefTest, MiddleByOffsets) {
  const auto text = U8("abcdef");
  // Both arguments are offsets, the second one exclusive, and not an offset with a length: 1 and 3
  // pick the units at 1 and 2.
  EXPECT_TRUE(text.Middle(1, 3) == U8("bc"));
  EXPECT_EQ(text.Middle(1, 3).begin(), text.begin() + 1);
  // Offsets in the wrong order or past the end give a null view, not a clamped one, so a caller
  // can tell a bad range from an empty one by its pointer.
  EXPECT_EQ(text.Middle(2, 1).begin(), nullptr);
  EXPECT_EQ(text.Middle(0, 7).begin(), nullptr);
  EXPECT_EQ(text.Middle(0, 7).end(), nullptr);
  // An offset equal to the size is still in range, so this view is empty but points at the end of
  // the text.
  const auto atEnd = text.Middle(6, 6);
  EXPECT_EQ(atEnd.begin(), text.end());
  EXPECT_EQ(atEnd.SizeInUnits(), 0u);
  EXPECT_TRUE(text.Middle(0, 6) == text);
}

TEST(UStringRefTest, HeadTailMiddleByPointers) {
  const auto text = U8("key=value");
  // Find returns a pointer into the text, here to offset 3. Head stops before it and Tail starts
  // behind it. Without a match Find returns the end, and eq + 1 would then lie outside the text,
  // so code that isn't sure of a match must test for the end first.
  const auto* eq = Find(text, uint8_t('='));
  EXPECT_TRUE(Head(text, eq) == U8("key"));
  EXPECT_TRUE(Tail(text, eq + 1) == U8("value"));
  EXPECT_TRUE(Middle(text, text.begin() + 1, eq) == U8("ey"));
}

TEST(UStringRefTest, FindUnit) {
  const auto text = U8("abcabc");
  EXPECT_EQ(Find<UTF8>(text, 'c'), text.begin() + 2);
  EXPECT_EQ(Find<UTF8>(text, 'x'), text.end());
  // The end of a null view is null, so "not found" is null here too.
  EXPECT_EQ(Find<UTF8>(UStringRef<UTF8>(), 'a'), nullptr);
  const auto local = EncodingCast<UStringRef<Local8Bit>>("a\xe9");
  // The units of Local8Bit are plain char, which may be signed, so a byte above 0x7F must still
  // match the same byte in the text.
  EXPECT_EQ(Find<Local8Bit>(local, '\xe9'), local.begin() + 1);
}

TEST(UStringRefTest, FindNeedle) {
  // In "aab" the needle "ab" fails at offset 0 after one matching unit, and the search must go on
  // from offset 1. An empty needle counts as not found, even in an empty text.
  struct Case {
    std::string text, needle;
    long expected; // offset, or -1 for end
  };
  const Case cases[] = {
      {"abcabc", "bc", 1}, {"aab", "ab", 1}, {"xxab", "ab", 2}, {"abc", "abcd", -1}, {"abc", "", -1},
      {"", "a", -1},       {"", "", -1},     {"abc", "abc", 0}, {"abc", "cb", -1},   {"ab\xff", "\xff", 2},
  };
  for (const Case& c : cases) {
    const auto text = Ref(c.text);
    const auto* found = Find(text, Ref(c.needle));
    if (c.expected < 0)
      EXPECT_EQ(found, text.end()) << c.text << " / " << c.needle;
    else
      EXPECT_EQ(found, text.begin() + c.expected) << c.text << " / " << c.needle;
  }
}

TEST(UStringRefTest, FindNeedleInWideText) {
  const char16_t text[] = u"h\u00e9llo h\u00e9";
  const char16_t needle[] = u"h\u00e9";
  const auto v = EncodingCast<UStringRef<UTF16>>(text);
  EXPECT_EQ(Find(v, EncodingCast<UStringRef<UTF16>>(needle)), v.begin());
  // The tail starts at offset 1 and so skips the first match. It shares memory with the whole
  // text, which is why the result can be compared with a pointer of the whole view: the second
  // match is at offset 6.
  EXPECT_EQ(Find(Tail(v, v.begin() + 1), EncodingCast<UStringRef<UTF16>>(needle)), v.begin() + 6);

  const uint32_t units[] = {0x1F600, 1, 0x1F600, 2};
  const uint32_t pair[] = {0x1F600, 2};
  const UStringRef<UTF32> v32(units, units + 4);
  // The pair's first unit also occurs at offset 0, but 1 follows it there, so the match must be
  // the later one at offset 2.
  EXPECT_EQ(Find(v32, UStringRef<UTF32>(pair, pair + 2)), units + 2);
}

TEST(EncodingCastTest, ZeroTerminatedPointers) {
  // Casting a plain pointer measures up to the first zero, so "cd" is out of reach, unlike with
  // U8, which takes the array's length.
  const char* text = "ab\0cd";
  EXPECT_TRUE(EncodingCast<UStringRef<UTF8>>(text) == U8("ab"));
  EXPECT_EQ(EncodingCast<UStringRef<Local8Bit>>(text).begin(), text);
  EXPECT_EQ(EncodingCast<UStringRef<Local8Bit>>(text).SizeInUnits(), 2u);

  const unsigned char bytes[] = {'x', 0x80, 0};
  EXPECT_EQ(EncodingCast<UStringRef<UTF8>>(bytes).SizeInUnits(), 2u);
  const unsigned char* nullBytes = nullptr;
  EXPECT_EQ(EncodingCast<UStringRef<UTF8>>(nullBytes).begin(), nullptr);

  // The end is a whole unit of zero. A scan by bytes would stop too early, since 0x41 and 0x100
  // each contain a zero byte. 0xFFFF is an ordinary unit here.
  const unsigned short shorts[] = {0x41, 0xFFFF, 0x100, 0, 0x42};
  const auto v = EncodingCast<UStringRef<UTF16>>(shorts);
  EXPECT_EQ(v.SizeInUnits(), 3u);
  EXPECT_EQ(v.begin()[1], 0xFFFF);
  EXPECT_EQ(static_cast<const void*>(v.begin()), static_cast<const void*>(shorts));
  const unsigned short* nullShorts = nullptr;
  EXPECT_EQ(EncodingCast<UStringRef<UTF16>>(nullShorts).begin(), nullptr);
  EXPECT_EQ(EncodingCast<UStringRef<UTF16>>(u"").SizeInUnits(), 0u);
}

TEST(EncodingCastTest, BytesAndViews) {
  const ConstData data("h\xe9llo");
  const auto utf8 = EncodingCast<UStringRef<UTF8>>(data);
  EXPECT_EQ(utf8.begin(), data.Start());
  EXPECT_EQ(utf8.SizeInUnits(), 5u);
  EXPECT_EQ(EncodingCast<UStringRef<Local8Bit>>(data).SizeInUnits(), 5u);
  EXPECT_EQ(EncodingCast<UStringRef<USAscii>>(data).end(), data.End());
  EXPECT_EQ(EncodingCast<UStringRef<Latin1>>(data).end(), data.End());

  // Plain bytes say nothing about their encoding, so the view's encoding object has no name.
  const auto named = EncodingCast<UStringRef<IANANamedTextEncoding>>(data);
  EXPECT_TRUE(named.Encoding().IsUnnamed());
  EXPECT_EQ(named.begin(), data.Start());

  // Here the encoding is an object carried by the view and not just a type. The cast back to
  // ConstData below drops it and keeps the same bytes.
  const UStringRef<IANANamedTextEncoding> labelled(data.Start(), data.End(),
                                                   IANANamedTextEncoding(ConstData("ISO-8859-1")));
  const ConstData back = EncodingCast<ConstData>(labelled);
  EXPECT_EQ(back.Start(), data.Start());
  EXPECT_EQ(back.Length(), 5u);
  EXPECT_EQ(EncodingCast<ConstData>(utf8).End(), data.End());
  EXPECT_EQ(EncodingCast<ConstData>(EncodingCast<UStringRef<Local8Bit>>(data)).Length(), 5u);
}

TEST(EncodingCastTest, StandardStringsViewAndCopyBytesUnchanged) {
  // The length is passed in because the constructor would otherwise stop at the inner zero and
  // keep only "a".
  const std::string original("a\0\xff\xc3", 4);
  const auto view = EncodingCast<UStringRef<UTF8>>(original);
  EXPECT_EQ(view.SizeInUnits(), 4u);
  EXPECT_EQ(reinterpret_cast<const char*>(view.begin()), original.data());
  // A cast to a view borrows the string's memory, while a cast to std::string copies it. The copy
  // can therefore outlive the original, and the view can't.
  const std::string copy = EncodingCast<std::string>(view);
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(EncodingCast<std::string>(EncodingCast<UStringRef<Local8Bit>>(original)), original);
  // A null view becomes an empty string, with no null pointer handed on.
  EXPECT_EQ(EncodingCast<std::string>(UStringRef<UTF8>()), "");
}

TEST(ReinterpretTest, KeepsTheAddress) {
  const char text[] = "abc";
  EXPECT_EQ(static_cast<const void*>(Reinterpret<uint8_t>(text)), static_cast<const void*>(text));
  unsigned short units[2] = {1, 2};
  // Just the pointer's type changes; writes through the result would land in the same units.
  char16_t* wide = Reinterpret<char16_t>(units);
  EXPECT_EQ(static_cast<void*>(wide), static_cast<void*>(units));
}

TEST(ConstCStringTest, LengthAndBytes) {
  const char* text = "hello";
  const ConstCString s(text);
  EXPECT_EQ(s.Length(), 5u);
  // The conversion to ConstData yields the same address and leaves the closing zero out of the
  // length.
  const ConstData d = s;
  EXPECT_EQ(d.Start(), reinterpret_cast<const unsigned char*>(text));
  EXPECT_EQ(d.Length(), 5u);
  EXPECT_EQ(ConstCString("").Length(), 0u);
}

TEST(ConstCStringTest, CompareWithCString) {
  // Here the closing zero takes part in the comparison: "ab" against "abc" is 0 - 'c' = -99. The
  // views above return the length difference -1 for the same pair, so only the sign may be relied
  // on across both.
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"ab", "ab", 0}, {"ab", "abc", -'c'}, {"abc", "ab", 'c'},
      {"b", "a", 1},   {"", "", 0},         {"\xff", "a", 0xFF - 'a'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Compare(ConstCString(c.a), ConstCString(c.b)), c.expected) << c.a << " vs " << c.b;
  const char* same = "x";
  EXPECT_EQ(Compare(ConstCString(same), ConstCString(same)), 0);
}

TEST(ConstCStringTest, CompareWithData) {
  // If the data ends first, the result is the next character of the text: "ab" against "a" gives
  // 'b'. If the text ends first, it is -1. A zero byte inside the data is content, so "a" is less
  // than the two bytes 'a' and zero.
  struct Case {
    const char* text;
    std::string data;
    int expected;
  };
  const Case cases[] = {
      {"ab", "abc", -1}, {"ab", "a", 'b'}, {"ab", "ab", 0},
      {"ab", "", 'a'},   {"", "", 0},      {"", "a", -1},
      {"b", "a", 1},     {"a", "b", -1},   {"a", std::string("a\0", 2), -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Compare(ConstCString(c.text), ConstData(c.data.data(), static_cast<uint32_t>(c.data.size()))),
              c.expected)
        << c.text << " vs " << c.data;
  // The same start decides equality without reading the bytes.
  const char* text = "abc";
  // By contents, "abc" against the one byte "a" would give 'b'. The result 0 shows that the
  // addresses are compared first.
  EXPECT_EQ(Compare(ConstCString(text), ConstData(text, 1u)), 0);
}

TEST(UStringRefTest, StreamOutputWritesBytesUnchanged) {
  std::ostringstream out;
  const std::string bytes("x\0\xc3\xa9", 4);
  // The length steers the output, so the inner zero byte is written too, and the null view adds
  // nothing.
  out << Ref(bytes) << U8("|") << UStringRef<UTF8>();
  EXPECT_EQ(out.str(), bytes + "|");
}

} // namespace
