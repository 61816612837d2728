/*
 * Exercises StringPL, which keeps its characters in a block of its own and tracks text length and
 * buffer size separately, and then MilliSecondSleep. The length may exceed what strlen would
 * report, so tests with inner zero bytes use memcmp and GetLength, since a string comparison stops
 * at the first zero. Several tests feed a string its own characters, where the source lies in the
 * block being changed. Growth is checked through exact buffer sizes, so a change of the allocation
 * policy shows up here even when the text stays right.
 */
#include "core/StringPL.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

TEST(StringPLTest, Construction) {
  StringPL empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_STREQ(empty.AsChar(), "");
  StringPL fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull.GetLength(), 0);
  EXPECT_STREQ(fromNull, "");

  // The asked length wins over the source's own: "abc" with 5 gives three characters, two zero
  // bytes and the closing zero, hence a buffer of 6. With "abcdef" and 2 the same rule cuts.
  StringPL padded("abc", 5);
  EXPECT_EQ(padded.GetLength(), 5);
  EXPECT_EQ(padded.GetBufferLength(), 6u);
  EXPECT_EQ(std::memcmp(padded.AsChar(), "abc\0\0\0", 6), 0);
  StringPL cut("abcdef", 2);
  EXPECT_STREQ(cut, "ab");

  StringPL copy(padded);
  EXPECT_EQ(copy.GetLength(), 5);
  // A copy has its own block, so changing one string can't reach the other.
  EXPECT_NE(copy.AsChar(), padded.AsChar());
  EXPECT_STREQ(copy, "abc");
}

TEST(StringPLTest, AssignmentIncludingOwnCharacters) {
  StringPL s("hello");
  s = s.AsChar();
  EXPECT_STREQ(s, "hello");
  s = s;
  EXPECT_STREQ(s, "hello");
  // The source starts two characters into the block that is being assigned to, so those characters
  // must be read before the block is overwritten or released: "hello" + 2 gives "llo".
  s = s.AsChar() + 2; // a tail of its own block
  EXPECT_STREQ(s, "llo");
  EXPECT_EQ(s.GetLength(), 3);
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  StringPL t("x");
  t = StringPL("yz");
  EXPECT_STREQ(t, "yz");
}

TEST(StringPLTest, BoundsChecks) {
  StringPL s("abc");
  EXPECT_EQ(s.GetAt(2), 'c');
  // Valid indexes are 0 to 2. Index 3 holds the closing zero, yet reading it through GetAt is
  // refused.
  EXPECT_THROW(s.GetAt(3), StringPLOutOfBoundsException);
  EXPECT_THROW(s.GetAt(-1), StringPLOutOfBoundsException);
  // A start past the end throws, while a start equal to the length is allowed and gives "", as
  // Mid(6) of "abcdef" shows in the Extracting test.
  EXPECT_THROW(s.Mid(4), StringPLOutOfBoundsException);
  EXPECT_THROW(s.Mid(-1, 1), StringPLOutOfBoundsException);
  EXPECT_THROW(s.Mid(1, -1), StringPLOutOfBoundsException);
  EXPECT_THROW(s.Find("a", -1), StringPLOutOfBoundsException);
  // "abc" has a 4-byte buffer, so a length of 4 would leave no room for the closing zero.
  EXPECT_THROW(s.SetStringLength(4), StringPLOutOfBoundsException);
  EXPECT_STREQ(StringPLOutOfBoundsException().what(), "StringPLOutOfBoundsException");
  try {
    s.Mid(4);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "StringPLOutOfBoundsException");
  }
}

TEST(StringPLTest, Extracting) {
  StringPL s("abcdef");
  // Counts that are too large are clamped to the text, and Left treats a negative count as zero,
  // whereas Mid throws on negative arguments.
  struct Case {
    StringPL got;
    const char* expected;
  } cases[] = {
      {s.Left(2), "ab"},       {s.Left(10), "abcdef"}, {s.Right(2), "ef"},
      {s.Right(10), "abcdef"}, {s.Mid(2), "cdef"},     {s.Mid(6), ""},
      {s.Mid(1, 3), "bcd"},    {s.Mid(4, 10), "ef"},   {s.Left(-1), ""},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(c.got, c.expected);
  EXPECT_STREQ(StringPL("abc").Left(10), "abc");
}

TEST(StringPLTest, Comparisons) {
  StringPL abc("abc");
  EXPECT_EQ(abc.Compare("abc"), 0);
  EXPECT_EQ(abc.Compare(abc.AsChar()), 0);
  // The result is the difference of the first unequal bytes, here 97 - 98 = -1, and not just a
  // sign.
  EXPECT_EQ(abc.Compare("bbc"), 'a' - 'b');
  EXPECT_LT(abc.Compare("abd"), 0);
  EXPECT_GT(abc.Compare("ab"), 0);
  EXPECT_EQ(StringPL().Compare(""), 0);
  // 0xE9 is 233 as an unsigned byte and so above 'a' (97). As a signed char it would be -23 and
  // sort first.
  EXPECT_GT(StringPL("\xe9").Compare("a"), 0); // bytes compare unsigned
  EXPECT_TRUE(abc.EqualsIgnoringCase("ABC"));
  EXPECT_EQ(StringPL("Abc").CompareNoCase("aBC"), 0);
  EXPECT_LT(abc.CompareNoCase("ABD"), 0);
  EXPECT_TRUE(abc == "abc");
  EXPECT_TRUE("abb" < abc);
  EXPECT_TRUE(abc > "abb");
  EXPECT_TRUE(abc <= StringPL("abc"));
  EXPECT_TRUE(StringPL("b") >= abc);
  EXPECT_TRUE("abd" != abc);
  EXPECT_TRUE("abd" >= abc);
}

TEST(StringPLTest, AppendGrowsByDoubling) {
  StringPL s("ab");
  EXPECT_EQ(s.GetBufferLength(), 3u);
  // "abcd" needs 5 bytes and the buffer has 3, so it doubles to 6. The next append needs 8 and
  // doubles it to 12; the one after needs 11 and fits.
  s += "cd";
  EXPECT_STREQ(s, "abcd");
  EXPECT_EQ(s.GetBufferLength(), 6u);
  s.Append("efghij", 3);
  EXPECT_STREQ(s, "abcdefg");
  EXPECT_EQ(s.GetBufferLength(), 12u);
  s.Append("z", 3); // zero-filled
  EXPECT_EQ(s.GetLength(), 10);
  EXPECT_EQ(std::memcmp(s.AsChar() + 7, "z\0\0\0", 4), 0);
  StringPL t("xy");
  // Four characters and a zero don't fit in 3 bytes, so the block is replaced while the argument
  // still points into the old one. The old block must stay readable until its characters are
  // copied.
  t += t.AsChar(); // its own characters, moved into a new block
  EXPECT_STREQ(t, "xyxy");
  StringPL sum = StringPL("a") + "b";
  EXPECT_STREQ(sum, "ab");
  StringPL empty;
  empty += "";
  EXPECT_TRUE(empty.IsEmpty());

  // No text at all gives zero bytes of the asked length, in place and in a new block.
  StringPL zeros(nullptr, 3);
  EXPECT_EQ(zeros.GetLength(), 3);
  EXPECT_EQ(std::memcmp(zeros.AsChar(), "\0\0\0\0", 4), 0);
  StringPL grown("ab");
  grown.Append(nullptr, 2);
  EXPECT_EQ(grown.GetLength(), 4);
  EXPECT_EQ(std::memcmp(grown.AsChar(), "ab\0\0\0", 5), 0);
  grown.MakeEmpty();
  grown.Append(nullptr, 1);
  EXPECT_EQ(grown.GetLength(), 1);
}

TEST(StringPLTest, FormatGrowsPast63Characters) {
  // The buffer starts at 64 and doubles until it is at least two bytes larger than the text: 62
  // characters stay in 64, but 63 go to 128, although 63 and a zero would just fit.
  struct Case {
    std::size_t length;
    unsigned int buffer;
  } cases[] = {{0, 64}, {62, 64}, {63, 128}, {126, 128}, {127, 256}, {300, 512}};
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    StringPL s;
    s.Format("%s", text.c_str());
    EXPECT_EQ(s.GetLength(), int(c.length));
    EXPECT_EQ(s.GetBufferLength(), c.buffer) << c.length;
    EXPECT_EQ(std::string(s.AsChar()), text);
  }
}

TEST(StringPLTest, FormatRetriesSeeTheSameArguments) {
  std::string a(50, 'a'), b(100, 'b');
  StringPL s("previous");
  // The result has 50 + 1 + 2 + 1 + 100 + 1 + 1 = 156 characters, too many for 64 and for 128.
  // Each new try must read the arguments from the first one again, or the later fields would come
  // out wrong.
  s.Format("%s|%d|%s|%c", a.c_str(), 42, b.c_str(), '!');
  EXPECT_EQ(std::string(s.AsChar()), a + "|42|" + b + "|!");
  EXPECT_EQ(s.GetBufferLength(), 256u);
  // Its own characters as an argument.
  s.Format("<%s>", s.AsChar());
  EXPECT_EQ(std::string(s.AsChar()), "<" + a + "|42|" + b + "|!>");
}

TEST(StringPLTest, CaseAndEmpty) {
  StringPL s("MiXeD 1");
  s.MakeUpper();
  EXPECT_STREQ(s, "MIXED 1");
  s.MakeLower();
  EXPECT_STREQ(s, "mixed 1");
  // MakeEmpty drops the text but keeps the block, so the buffer size taken here must still hold
  // afterwards.
  unsigned int buffer = s.GetBufferLength();
  s.MakeEmpty();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.GetBufferLength(), buffer);
  // A string that was never given text must accept the changing calls too.
  StringPL none;
  none.MakeEmpty();
  none.MakeUpper();
  EXPECT_TRUE(none.IsEmpty());
}

TEST(StringPLTest, Searching) {
  StringPL s("abcabc");
  // The second argument of ReverseFind is the number of characters to leave out at the end. In
  // "abcabc", leaving out 3 searches "abc" and finds 'a' at 0; leaving out 6 or more leaves
  // nothing and gives -1. Find with a start past the end also gives -1, while a negative start
  // throws.
  struct Case {
    int got;
    int expected;
  } cases[] = {
      {s.Find("bc", 0), 1},         {s.Find("bc", 2), 4},          {s.Find("x", 0), -1},
      {s.Find("", 0), 0},           {StringPL().Find("", 0), 0},   {s.Find("a", 7), -1},
      {s.Find('c', 3), 5},          {s.Find('z', 0), -1},          {s.FindNoCase("BCA", 0), 1},
      {s.FindNoCase("ABC", 1), 3},  {s.FindNoCase("abcd", 0), -1}, {s.ReverseFind('a', 0), 3},
      {s.ReverseFind('a', 3), 0},   {s.ReverseFind('c', 0), 5},    {s.ReverseFind('a', 6), -1},
      {s.ReverseFind('a', 10), -1},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].got, cases[i].expected) << i;
  EXPECT_TRUE(s.Contains("cab"));
  EXPECT_TRUE(s.Contains('b'));
  EXPECT_FALSE(s.Contains("CAB"));
  EXPECT_TRUE(s.ContainsNoCase("CAB"));
}

TEST(StringPLTest, Replacing) {
  // Matches are taken from left to right without overlap, so "aaa" with "aa" replaced gives "ba".
  // An empty search text matches nowhere and leaves the string as it is.
  struct Case {
    const char* text;
    const char* old;
    const char* replacement;
    bool ignoreCase;
    const char* expected;
  } cases[] = {
      {"aaaa", "aa", "b", false, "bb"},       {"aaa", "aa", "b", false, "ba"},
      {"abc", "", "x", false, "abc"},         {"abc", "x", "y", false, "abc"},
      {"a.b.c", ".", "--", false, "a--b--c"}, {"AbAB", "ab", "x", true, "xx"},
      {"AbAB", "ab", "x", false, "AbAB"},     {"xyz", "xyz", "", false, ""},
  };
  for (const Case& c : cases) {
    StringPL s(c.text);
    if (c.ignoreCase)
      s.ReplaceNoCase(c.old, c.replacement);
    else
      s.Replace(c.old, c.replacement);
    EXPECT_STREQ(s, c.expected) << c.text << " " << c.old;
    EXPECT_EQ(s.GetLength(), int(std::strlen(c.expected)));
  }
}

TEST(StringPLTest, SetStringLengthAfterWritingIntoBuffer) {
  StringPL s("abcdef");
  // Writing through the pointer changes the characters but not the stored length, so
  // SetStringLength has to follow to bring the two together.
  const_cast<char*>(s.AsChar())[2] = '\0';
  s.SetStringLength(2);
  EXPECT_EQ(s.GetLength(), 2);
  StringPL copy(s);
  EXPECT_STREQ(copy, "ab");
  StringPL none;
  none.SetStringLength(0);
  EXPECT_TRUE(none.IsEmpty());
}

TEST(MilliSecondSleepTest, WaitsAtLeastTheWholeTime) {
  auto before = std::chrono::steady_clock::now();
  MilliSecondSleep(1250); // one whole second, then 250 ms
  auto elapsed = std::chrono::steady_clock::now() - before;
  // The cast to milliseconds drops the fraction, so 1249.9 ms would count as 1249 and fail.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1250);
}

} // namespace
