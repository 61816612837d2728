#include "text/CaseMapping.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Text.h"
#include "core/UString.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

using TestSupport::Utf8;

struct CaseCase {
  std::string text;
  std::string lower;
  std::string upper;
};

// Root-locale (language-independent) full case mapping, as ICU 72 does it.
const CaseCase kCases[] = {
    {"Content-Type", "content-type", "CONTENT-TYPE"},
    {"abc", "abc", "ABC"},
    {"Stra\xC3\x9F"
     "e",
     "stra\xC3\x9F"
     "e",
     "STRASSE"},                                                     // ß upper-cases to SS
    {"I", "i", "I"},                                                 // no Turkish dotless i
    {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                           // U+0130 lower-cases to i + U+0307
    {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"}, // Été
    {"\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},    // Σα: medial sigma stays σ
    {"12 !?", "12 !?", "12 !?"},
};

TEST(CaseMapping, RootLocaleMappings) {
  for (const CaseCase& c : kCases) {
    EXPECT_EQ(Str(ToLower(Utf8(c.text))), c.lower) << c.text;
    EXPECT_EQ(Str(ToUpper(Utf8(c.text))), c.upper) << c.text;
  }
}

TEST(CaseMapping, EmptyTextIsEmpty) {
  EXPECT_TRUE(ToLower(UStringRef<UTF8>()).IsEmpty());
  EXPECT_TRUE(ToUpper(U8("")).IsEmpty());
}

TEST(CaseMapping, GrowingResultGoesThroughTheSecondCall) {
  // U+0149 (2 bytes) upper-cases to U+02BC N (3 bytes): 128 bytes in, 192 out.
  std::string text, expected;
  for (int i = 0; i < 64; ++i) {
    text += "\xC5\x89";
    expected += "\xCA\xBC"
                "N";
  }
  const AutoUString<UTF8> upper = ToUpper(Utf8(text));
  EXPECT_EQ(Str(upper), expected);

  // Growing within the 64 bytes a string always has: one call suffices, and the result is the same.
  EXPECT_EQ(Str(ToUpper(Utf8(text.substr(0, 20)))), expected.substr(0, 30));
}

TEST(CaseMapping, StringOverloadsLeaveTheArgumentUnchanged) {
  const AutoUString<UTF8> original = MakeUString<UTF8>(U8("Stra\xC3\x9F"
                                                          "e"));
  EXPECT_EQ(Str(ToUpper(original)), "STRASSE");
  EXPECT_EQ(Str(ToLower(original)), "stra\xC3\x9F"
                                    "e");
  EXPECT_EQ(Str(original.Ref()), "Stra\xC3\x9F"
                                 "e");

  const CopiedUString<UTF8> copied(U8("MiXeD \xC4\xB0"));
  const CopiedUString<UTF8> lower = ToLower(copied);
  const CopiedUString<UTF8> upper = ToUpper(copied);
  EXPECT_EQ(Str(lower.Ref()), Str(ToLower(copied.Ref())));
  EXPECT_EQ(Str(lower.Ref()), "mixed i\xCC\x87");
  EXPECT_EQ(Str(upper.Ref()), "MIXED \xC4\xB0");
  EXPECT_EQ(Str(copied.Ref()), "MiXeD \xC4\xB0");
}

TEST(CaseMap, LocaleSpecificMapping) {
  // A map bound to Turkish has the dotted and dotless i rules the root map lacks.
  const CaseMap turkish("tr");
  EXPECT_EQ(Str(turkish.ToLower(U8("I"))), "\xC4\xB1");
  EXPECT_EQ(Str(turkish.ToUpper(U8("i"))), "\xC4\xB0");
  const CaseMap root("");
  EXPECT_EQ(Str(root.ToLower(U8("I"))), "i");
}

TEST(CaseMapping, InvalidUTF8IsPassedThroughByICU) {
  // ICU copies ill-formed bytes unchanged and maps the rest; nothing is thrown.
  const std::string text = "A\xFF"
                           "B";
  EXPECT_EQ(Str(ToLower(Utf8(text))), "a\xFF"
                                      "b");
}

} // namespace
