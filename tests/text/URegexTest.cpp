#include "text/URegex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"

using TestSupport::Str;
using TestSupport::Utf8;

namespace {

constexpr URegex::MatchType kPerl = 0x10000;

TEST(URegexTest, MatchIsWholeTextSearchFindsAPart) {
  const URegex prefix(Utf8("^abc.*"), kPerl);
  EXPECT_TRUE(prefix.Match(Utf8("abcdef")));
  EXPECT_FALSE(prefix.Match(Utf8(" abcdef")));

  const URegex middle(Utf8("b+c"), kPerl);
  EXPECT_FALSE(middle.Match(Utf8("abbcd")));
  EXPECT_TRUE(middle.Search(Utf8("abbcd")));
  EXPECT_EQ(Str(middle.What(0)), "bbc");
  EXPECT_EQ(middle.WhatPosition(0), 1u);
  EXPECT_FALSE(middle.Search(Utf8("xyz")));
}

TEST(URegexTest, SubMatches) {
  const URegex fresh(Utf8("(a)"), kPerl);
  EXPECT_THROW(fresh.What(0), URegexNotInitializedError);
  EXPECT_THROW(fresh.WhatPosition(0), URegexNotInitializedError);

  const URegex group(Utf8("x(a+)y"), kPerl);
  ASSERT_TRUE(group.Match(Utf8("xaay")));
  EXPECT_EQ(Str(group.What(0)), "xaay");
  EXPECT_EQ(Str(group.What(1)), "aa");
  EXPECT_EQ(group.WhatPosition(1), 1u);
  EXPECT_EQ(Str(group.What(5)), "");
  // Not the prefix or suffix, which the engine keeps under negative numbers.
  EXPECT_TRUE(group.Search(Utf8("..xay..")));
  EXPECT_EQ(Str(group.What(-1)), "");
  EXPECT_EQ(Str(group.What(-2)), "");

  const URegex optional(Utf8("a(b)?c"), kPerl);
  ASSERT_TRUE(optional.Match(Utf8("ac")));
  EXPECT_EQ(optional.WhatPosition(1), 0xFFFFFFFFu);
}

TEST(URegexTest, ReplaceAndNul) {
  const URegex digit(Utf8("[0-9]"), kPerl);
  EXPECT_EQ(Str(digit.Replace(Utf8("a2b3"), Utf8("X"))), "aXbX");
  // Replace leaves the results of the last match alone.
  ASSERT_TRUE(digit.Search(Utf8("z9")));
  EXPECT_EQ(Str(digit.Replace(Utf8("123"), Utf8("<$&>"))), "<1><2><3>");
  EXPECT_EQ(Str(digit.What(0)), "9");

  // A NUL is an ordinary byte of the subject.
  const URegex nul(Utf8("^a.b$"), kPerl);
  EXPECT_TRUE(nul.Match(Utf8(std::string("a\0b", 3))));
  const URegex cut(Utf8("^a$"), kPerl);
  EXPECT_FALSE(cut.Match(Utf8(std::string("a\0b", 3))));
}

TEST(URegexTest, CopiesMatchOnTheirOwn) {
  const URegex original(Utf8("(b)"), kPerl);
  ASSERT_TRUE(original.Search(Utf8("abc")));
  URegex copy(original);
  EXPECT_THROW(copy.What(0), URegexNotInitializedError);
  EXPECT_TRUE(copy.Search(Utf8("bb")));
  EXPECT_EQ(Str(original.What(1)), "b");
  EXPECT_EQ(original.WhatPosition(1), 1u);
}

TEST(URegexTest, RefusedPatternThrowsTheEngineError) {
  EXPECT_THROW(URegex(Utf8("(a"), kPerl), boost::regex_error);
}

TEST(URegexTest, AnAbandonedMatchIsNoMatch) {
  const URegex explosive(Utf8("(x+x+)+y"), kPerl);
  const std::string subject(40, 'x');
  EXPECT_FALSE(explosive.Match(Utf8(subject)));
  EXPECT_FALSE(explosive.Search(Utf8(subject)));
  EXPECT_TRUE(explosive.Match(Utf8("xxy")));
}

// The matching encoding is captured at the first conversion of the process, so this runs in a fresh process
// of this program (the "threadsafe" style runs only this test there), never in a fork of one that has
// already converted.
int MatchesInWindows1252() {
  InitializeEncoding("windows-1252", false);
  // U+00E9 is one byte in that set: a dot matches it, and results come back as UTF-8.
  const URegex dot(Utf8("^caf(.)$"), kPerl);
  if (!dot.Match(Utf8("caf\xc3\xa9")))
    return 1;
  if (Str(dot.What(1)) != "\xc3\xa9")
    return 2;
  const URegex e(Utf8("\xc3\xa9"), kPerl);
  if (Str(e.Replace(Utf8("\xc3\xa9t\xc3\xa9"), Utf8("\xe2\x82\xac"))) != "\xe2\x82\xact\xe2\x82\xac")
    return 3;
  // A character the set lacks is the substitute "?": a dot matches it, the character itself does not.
  const URegex lacking(Utf8("^a\xe4\xb8\x80$"), kPerl);
  if (lacking.Match(Utf8("a\xe4\xb8\x80")))
    return 4;
  const URegex any(Utf8("^a.$"), kPerl);
  if (!any.Match(Utf8("a\xe4\xb8\x80")))
    return 5;
  return 0;
}

TEST(URegexTest, ConvertsThroughTheContentFileEncodingBothWays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(MatchesInWindows1252()), ::testing::ExitedWithCode(0), "");
}

} // namespace
