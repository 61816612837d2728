/*
 * Checks the text rules of FileName: extensions, base names, prefix and suffix cuts, the type
 * looked up by extension, and wildcard matching. Cases are plain C strings that V and Name turn
 * into library values, and Text turns results back into std::string so that gtest can compare and
 * print them. Wildcards are checked by a table, against fnmatch on random input, and by a pattern
 * with forty stars. The tests share no state and need no order among themselves.
 */
#include "platform/FileName.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

UStringRef<UTF8> V(const char* s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}
FileName Name(const char* s) {
  return FileName(V(s));
}
std::string Text(const FileName& n) {
  return EncodingCast<std::string>(n.NameURef());
}

// The dot in the extension argument is optional, but the name must have a dot right before the
// match: "xt" fails on "a.txt", and "txt" fails on the dotless name "txt". Only the end of the
// name counts, so "a.txt.bak" lacks "txt". An empty extension asks for a trailing dot: "a." has
// one, "a" has not.
TEST(FileName, HasExtension) {
  const struct {
    const char* name;
    const char* extension;
    bool ignoreCase;
    bool expected;
  } cases[] = {
      {"a.txt", "txt", false, true},      {"a.txt", ".txt", false, true}, {"a.txt", "TXT", true, true},
      {"a.txt", "TXT", false, false},     {"a.txt", "xt", false, false},  {"txt", "txt", false, false},
      {".txt", ".txt", false, true},      {".txt", "txt", false, true},   {"a.txt", "a.txt", false, false},
      {"a.txt.bak", "txt", false, false}, {"a.", "", false, true},        {"a", "", false, false},
      {"a.TxT", ".txt", true, true},      {"", "", false, false},         {"x", ".x", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Name(c.name).HasExtension(V(c.extension), c.ignoreCase), c.expected)
        << c.name << " / " << c.extension << " / " << c.ignoreCase;
}

// The cut is at the last dot, so "a.b.c" gives "a.b". Without a dot the name comes back whole, and
// with its only dot in front, as in ".profile", the base is empty.
TEST(FileName, BaseNameString) {
  const struct {
    const char* name;
    const char* base;
  } cases[] = {
      {"a.b.c", "a.b"}, {"abc", "abc"}, {"", ""},       {".profile", ""},
      {"a.", "a"},      {".a.b", ".a"}, {"x.txt", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodingCast<std::string>(Name(c.name).BaseNameString().Ref()), c.base) << c.name;
}

TEST(FileName, PrefixesAndSuffixes) {
  const FileName n = Name("__okData.Log");
  EXPECT_TRUE(n.HasPrefix(V("__ok"), false));
  EXPECT_TRUE(n.HasPrefix(V("__OK"), true));
  EXPECT_FALSE(n.HasPrefix(V("__OK"), false));
  EXPECT_TRUE(n.HasPrefix(V(""), false));
  // A prefix or suffix longer than the name must answer false and not compare beyond the name's
  // bytes.
  EXPECT_FALSE(Name("ab").HasPrefix(V("abc"), false));
  EXPECT_TRUE(n.HasSuffix(V(".log"), true));
  EXPECT_FALSE(n.HasSuffix(V(".log"), false));
  EXPECT_FALSE(Name("g").HasSuffix(V(".log"), true));
}

TEST(FileName, Cuts) {
  EXPECT_EQ(Text(Name("__report").NameAfterPrefix(V("__"), false)), "report");
  // Ignoring case affects the comparison only; the rest keeps its own case.
  EXPECT_EQ(Text(Name("__Report").NameAfterPrefix(V("__r"), true)), "eport");
  EXPECT_THROW(Name("report").NameAfterPrefix(V("__"), false), PrefixDoesNotMatch);
  // A prefix that is the whole name matches but leaves nothing, and an empty result is refused
  // with another error than a mismatch.
  EXPECT_THROW(Name("__").NameAfterPrefix(V("__"), false), IllegalFileName);

  EXPECT_EQ(Text(Name("site.vdf").NameBeforeExtension(V(".vdf"), false)), "site");
  // Without its dot the extension leaves the dot on the result.
  EXPECT_EQ(Text(Name("site.vdf").NameBeforeExtension(V("vdf"), false)), "site.");
  EXPECT_EQ(Text(Name("site.VDF").NameBeforeExtension(V(".vdf"), true)), "site");
  EXPECT_THROW(Name("site.vdf").NameBeforeExtension(V(".vdg"), false), ExtensionDoesNotMatch);
  // "df" ends the text, but no dot stands before it, so it does not count as an extension.
  EXPECT_THROW(Name("site.vdf").NameBeforeExtension(V("df"), false), ExtensionDoesNotMatch);
  EXPECT_THROW(Name(".vdf").NameBeforeExtension(V(".vdf"), false), IllegalFileName);

  // Takes the leading run of digits and stops at the first other character; a name that starts
  // with no digit throws.
  EXPECT_EQ(Text(Name("20240131.log").PrefixDigits()), "20240131");
  EXPECT_EQ(Text(Name("7").PrefixDigits()), "7");
  EXPECT_THROW(Name("x1").PrefixDigits(), IllegalFileName);
  EXPECT_THROW(Name("").PrefixDigits(), IllegalFileName);
  EXPECT_STREQ(IllegalFileName().what(), "IllegalFileName");
}

// The last dot decides and case is ignored, so "a.b.HTML" is HTML while "x.vdf.bak" falls back to
// Miscellany.
TEST(FileName, ExtensionType) {
  EXPECT_EQ(Name("site.vdf").ExtensionType(), AdviceFileTypes::Advice());
  EXPECT_EQ(Name("a.b.HTML").ExtensionType(), AdviceFileTypes::HTML());
  EXPECT_EQ(Name("readme").ExtensionType(), AdviceFileTypes::Miscellany());
  EXPECT_EQ(Name("x.vdf.bak").ExtensionType(), AdviceFileTypes::Miscellany());
  // A name without a dot is looked up whole.
  EXPECT_EQ(Name(".log").ExtensionType(), AdviceFileTypes::Log());
}

// A pattern must cover the whole name. "*" stands for a run of characters that may be empty, "?"
// for exactly one, and case counts.
TEST(FileName, MatchesWildCard) {
  const struct {
    const char* name;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"x.txt", "*.txt", true},
      {"x.txt.bak", "*.txt", false},
      {"txt", "*.txt", false},
      {".txt", "*.txt", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "", false},
      {"", "", true},
      {"", "*", true},
      {"", "**", true},
      {"", "?", false},
      {"abc", "*", true},
      {"abc", "a*", true},
      {"abc", "*c", true},
      {"abc", "*b*", true},
      {"abc", "*d*", false},
      {"ABC", "abc", false},
      {"archive_1", "archive_*", true},
      {"aXbXc", "a*b*c", true},
      {"ab", "a*b*c", false},
      {"a", "a**", true},
      // A "*" or "?" of the name equal to the pattern's is matched by the wildcard reading as well.
      {"*abc", "*c", true},
      {"*c", "*c", true},
      {"x*c", "*c", true},
      {"*abc", "*", true},
      {"a*c", "a*", true},
      {"a*c", "a*c", true},
      {"?x", "?", false},
      {"?x", "?x", true},
      {"**", "*a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Name(c.name).MatchesWildCard(V(c.pattern)), c.expected) << c.name << " ~ " << c.pattern;
}

// fnmatch(3) without flags, over patterns of no other special byte than "*" and "?", follows the same rule;
// names hold "*" and "?" too, which a pattern byte may meet either way.
TEST(FileName, MatchesWildCardAgreesWithFnmatch) {
  // The fixed seed gives the same sequence in each run, so a failing pair can be reproduced.
  std::mt19937 random(1311);
  const char nameBytes[] = "ab*?.";
  const char patternBytes[] = "ab*?.";
  auto make = [&](const char* alphabet, std::size_t alphabetSize, std::size_t maxLength) {
    // The length runs from 0 to maxLength inclusive, so empty names and patterns occur too.
    std::string text(random() % (maxLength + 1), 'a');
    for (char& c : text)
      c = alphabet[random() % alphabetSize];
    return text;
  };
  int matches = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = make(nameBytes, 5, 7);
    const std::string pattern = make(patternBytes, 5, 5);
    const bool expected = fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    matches += expected;
    ASSERT_EQ(UnixPlatform::MatchesWildCard(ConstData(name.data(), name.data() + name.size()),
                                            ConstData(pattern.data(), pattern.data() + pattern.size())),
              expected)
        << "\"" << name << "\" ~ \"" << pattern << "\"";
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(matches, 1000);
  EXPECT_LT(matches, 19000);
}

TEST(FileName, ManyStarsStayCheap) {
  // Backtracking over every way to place the stars would not finish.
  const std::string name(300, 'a');
  // The first name holds no "b", so a matcher that retried each star would try every split of 300
  // letters before it could answer false.
  std::string pattern;
  for (int i = 0; i < 40; ++i)
    pattern += "a*";
  pattern += "b";
  EXPECT_FALSE(FileName(V(name.c_str())).MatchesWildCard(V(pattern.c_str())));
  EXPECT_TRUE(FileName(V((name + "b").c_str())).MatchesWildCard(V(pattern.c_str())));
}

} // namespace
