#include "text/CharacterSetNames.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Text.h"
#include "core/UString.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/CharacterSet.h"
#include "text/USAscii.h"

namespace {

using TestSupport::Str;
using TestSupport::Utf8;

IANANamedTextEncoding Named(const char* name) {
  return IANANamedTextEncoding(ConstData(name, std::strlen(name)));
}
UStringRef<IANANamedTextEncoding> NamedText(const std::string& bytes, const IANANamedTextEncoding& encoding) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  return UStringRef<IANANamedTextEncoding>(b, b + bytes.size(), encoding);
}

struct NameCase {
  const char* name;
  const char* standardized;
};

// Expected values are ICU 72's alias data where ICU decides (the IANA names of US-ASCII and ISO-8859-1 were
// different in older ICU); the Korean and Thai groups are this system's own.
const NameCase kNames[] = {
    {"utf8", "UTF-8"},
    {"UTF-8", "UTF-8"},
    {"utf_8", "UTF-8"},
    {"ms949", "windows-949-2000"},
    {"KS_C_5601-1987", "windows-949-2000"}, // ICU 72 alone says "EUC-KR" (an ambiguous alias)
    {"korean", "windows-949-2000"},
    {"windows-949", "windows-949-2000"},
    {"x-KSC5601", "windows-949-2000"},
    {"windows-874", "windows-874-2000"}, // no IANA name in ICU 72
    {"MS874", "windows-874-2000"},
    {"TIS-620", "TIS-620"}, // ICU 72 has this IANA name, so the Thai group is not consulted
    {"latin1", "ISO_8859-1:1987"},
    {"ISO-8859-1", "ISO_8859-1:1987"},
    {"US-ASCII", "ANSI_X3.4-1968"},
    {"cp1252", "windows-1252"},
    {"no-such-set", "no-such-set"},
    {"", ""},
};

TEST(StandardizedCharacterSetName, StandardStrings) {
  for (const NameCase& c : kNames)
    EXPECT_EQ(StandardizedCharacterSetName(std::string(c.name)), c.standardized) << c.name;
}

TEST(StandardizedCharacterSetName, UTF8Names) {
  for (const NameCase& c : kNames)
    EXPECT_EQ(Str(StandardizedCharacterSetName(Utf8(c.name))), c.standardized) << c.name;
  // Outside US-ASCII: unchanged.
  EXPECT_EQ(Str(StandardizedCharacterSetName(Utf8("l\xC3\xA4tin1"))), "l\xC3\xA4tin1");
  // A zero byte ends the name.
  EXPECT_EQ(Str(StandardizedCharacterSetName(Utf8(std::string("utf8\0junk", 9)))), "UTF-8");
}

TEST(EquivalentCharacterSets, Cases) {
  struct Case {
    std::string a, b;
    bool equivalent;
  } const cases[] = {
      {"latin1", "ISO-8859-1", true},
      {"ISO_8859-1:1987", "l1", true},
      {"utf8", "UTF-8", true},
      {"ms949", "korean", true},
      {"windows-1252", "latin1", false},
      {"", "", true},
      {"", "UTF-8", false},
      {"UTF-8", "", false},
      {"no-such-set", "NO_SUCH_SET", true}, // ICU's loose comparison of names it does not know
      // Outside US-ASCII: bytes compared with only ASCII letters folded.
      {"\xC3\x84-Set", "\xC3\x84-sET", true},
      {"\xC3\x84-set", "\xC3\xA4-set", false},
      {"latin1", "l\xC3\xA4tin1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EquivalentCharacterSets(Utf8(c.a), Utf8(c.b)), c.equivalent) << c.a << " / " << c.b;
}

TEST(CharacterSetDescription, ExactMatchOnly) {
  EXPECT_EQ(GetIANACharacterSetDescription("windows-1252"), "Latin 1 / Western European");
  EXPECT_EQ(GetIANACharacterSetDescription("WINDOWS-1252"), "");
  EXPECT_EQ(GetIANACharacterSetDescription("windows-874-2000"), "Thai, TIS-620");
  EXPECT_EQ(GetIANACharacterSetDescription("ANSI_X3.4-1968"), "US-ASCII");
  EXPECT_EQ(GetIANACharacterSetDescription(""), "");
  EXPECT_EQ(&GetIANACharacterSetDescription("no-such-set"), &GetIANACharacterSetDescription("other"));
}

TEST(CharacterSetDescription, EveryDescribedNameIsOneICU72Gives) {
  // The table is keyed by standardized names: common spellings must find their row with ICU 72's data.
  const char* const spellings[] = {
      "ASCII",       "big5",        "Big5-HKSCS",  "EUC-KR",      "EUC-JP",     "GB_2312-80",
      "GB18030",     "GB2312",      "GBK",         "latin1",      "latin2",     "ISO-8859-3",
      "ISO-8859-4",  "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8", "latin5",
      "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "KOI8-R",     "KOI8-U",
      "Shift_JIS",   "TIS-620",     "cp1250",      "cp1251",      "cp1252",     "cp1253",
      "cp1254",      "cp1255",      "cp1256",      "cp1257",      "cp1258",     "windows-874"};
  std::set<std::string> rows;
  for (const char* spelling : spellings) {
    const std::string name = StandardizedCharacterSetName(std::string(spelling));
    EXPECT_NE(GetIANACharacterSetDescription(name), "") << spelling << " -> " << name;
    rows.insert(name);
  }
  EXPECT_EQ(rows.size(), 36u); // each of the 36 rows reached once
}

TEST(CharacterSetDescription, FirstUseFromSeveralThreads) {
  std::vector<const std::string*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &seen] { seen[i] = &GetIANACharacterSetDescription("KOI8-R"); });
  for (std::thread& t : threads)
    t.join();
  for (const std::string* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, "Russian, windows-20866");
  }
}

TEST(GetIANACharacterSets, SortedUniqueAndNonEmpty) {
  std::list<std::string> names{"left over"};
  GetIANACharacterSets(names);
  ASSERT_FALSE(names.empty());
  std::string previous;
  bool first = true;
  for (const std::string& name : names) {
    EXPECT_FALSE(name.empty());
    if (!first) {
      EXPECT_LT(previous, name); // strictly ascending: sorted and unique
    }
    previous = name;
    first = false;
  }
  const std::set<std::string> all(names.begin(), names.end());
  for (const char* expected :
       {"UTF-8", "windows-1252", "ISO_8859-1:1987", "ANSI_X3.4-1968", "Shift_JIS", "UTF-16LE"})
    EXPECT_EQ(all.count(expected), 1u) << expected;
  EXPECT_EQ(all.count("left over"), 0u);
  // Sets without an IANA name in ICU 72 are not listed.
  EXPECT_EQ(all.count("windows-949-2000"), 0u);
}

TEST(GetDefaultCharacterSetName, IsAStandardizedNameICUCanOpen) {
  const std::string name = GetDefaultCharacterSetName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(StandardizedCharacterSetName(name), name);
  EXPECT_EQ(CharacterSet(name, CharacterSet::StopOnInvalidCharacter, true).Name(), name);
}

TEST(MakeUTF8Ref, ASCIIOrUTF8TaggedTextIsViewedInPlace) {
  const std::string ascii = "plain text";
  const UStringRef<IANANamedTextEncoding> latin = NamedText(ascii, Named("ISO-8859-1"));
  const UStringRef<UTF8> view = MakeUTF8Ref(latin);
  EXPECT_EQ(view.begin(), latin.begin());
  EXPECT_EQ(view.end(), latin.end());

  const std::string e9 = "caf\xE9";
  EXPECT_THROW(MakeUTF8Ref(NamedText(e9, Named("ISO-8859-1"))), NamedNotIANAUTF8Encoding);
  EXPECT_THROW(MakeUTF8Ref(NamedText(e9, IANANamedTextEncoding())), NamedNotIANAUTF8Encoding);
  // Tagged UTF-8 (names compare ignoring ASCII case): not checked.
  EXPECT_EQ(MakeUTF8Ref(NamedText(e9, Named("utf-8"))).SizeInUnits(), 4u);
  EXPECT_TRUE(MakeUTF8Ref(NamedText("", Named("Shift_JIS"))).IsEmpty());
  try {
    MakeUTF8Ref(NamedText(e9, Named("windows-1252")));
    FAIL() << "viewed windows-1252 text with E9 as UTF-8";
  } catch (const NamedNotIANAUTF8Encoding& e) {
    EXPECT_STREQ(e.what(), "NamedNotIANAUTF8Encoding");
  }
}

TEST(IsUSAscii, BytesBelow0x80Only) {
  EXPECT_EQ(&IsUSAscii, &NamedPointersWrapUSAscii); // one function, two names
  const unsigned char none[1] = {0};
  EXPECT_TRUE(NamedPointersWrapUSAscii(none, none));
  std::vector<unsigned char> bytes(40);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 3);
  EXPECT_TRUE(IsUSAscii(bytes.data(), bytes.data() + bytes.size()));
  // A high byte anywhere, including either side of each 8-byte step.
  for (std::size_t at : {0u, 1u, 7u, 8u, 15u, 16u, 38u, 39u}) {
    for (unsigned char high : {0x80, 0xE9, 0xFF}) {
      std::vector<unsigned char> b = bytes;
      b[at] = high;
      EXPECT_FALSE(IsUSAscii(b.data(), b.data() + b.size())) << at;
      EXPECT_TRUE(IsUSAscii(b.data(), b.data() + at)) << at; // stops before it
    }
  }
  bytes[10] = 0x7F;
  EXPECT_TRUE(IsUSAscii(bytes.data(), bytes.data() + bytes.size()));
}

// InitializeICU changes the process's locale: each case runs in a child with its own environment.

struct LocaleCheck {
  const char* expectedCType;
};

int InitializeAndCheck(void* arg) {
  const auto* check = static_cast<const LocaleCheck*>(arg);
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  const ICUResult result = InitializeICU();
  if (!result.IsSuccess() || std::strcmp(result.what(), "UErrorCode=0 [U_ZERO_ERROR] in u_init") != 0)
    return 2;
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (!ctype || std::strcmp(ctype, check->expectedCType) != 0) {
    std::fprintf(stderr, "LC_CTYPE is %s, expected %s\n", ctype ? ctype : "(null)", check->expectedCType);
    return 3;
  }
  // Whatever was chosen, the character type must take UTF-8 text.
  return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? 0 : 4;
}

class InitializeICUTest : public ::testing::Test {
protected:
  // Locales built into a private directory (LOCPATH), since this machine may have none but C and C.UTF-8.
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir();
    const std::string make = "localedef -i de_DE -f UTF-8 '" + (*dir_ / "de_DE.UTF-8") +
                             "' >/dev/null 2>&1 && " + "localedef -i en_US -f UTF-8 '" + (*dir_ / "en") +
                             "' >/dev/null 2>&1";
    haveLocales_ = std::system(make.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string LocPath() { return "LOCPATH=" + dir_->Path(); }

  static TestSupport::TempDir* dir_;
  static bool haveLocales_;
};
TestSupport::TempDir* InitializeICUTest::dir_ = nullptr;
bool InitializeICUTest::haveLocales_ = false;

TEST_F(InitializeICUTest, TakesTheLocaleNamedByLANG) {
  if (!haveLocales_)
    GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  LocaleCheck check{"de_DE.UTF-8"};
  EXPECT_EQ(TestSupport::RunInChild({"LANG=de_DE.UTF-8", LocPath()}, InitializeAndCheck, &check), 0);
}

TEST_F(InitializeICUTest, CLocaleAsksForEn) {
  if (!haveLocales_)
    GTEST_SKIP() << "localedef could not build en";
  LocaleCheck check{"en"};
  EXPECT_EQ(TestSupport::RunInChild({"LANG=C", LocPath()}, InitializeAndCheck, &check), 0);
}

TEST_F(InitializeICUTest, CLocaleWithoutEnKeepsAWorkingUTF8Default) {
  // Debian has no "en" locale: the C library's C.UTF-8 is taken instead of the C locale.
  LocaleCheck check{"C.UTF-8"};
  EXPECT_EQ(TestSupport::RunInChild({"LANG=C", "LOCPATH=/nonexistent"}, InitializeAndCheck, &check), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LANG=POSIX", "LOCPATH=/nonexistent"}, InitializeAndCheck, &check), 0);
  // A LANG naming a locale the system lacks ends the same way.
  EXPECT_EQ(TestSupport::RunInChild({"LANG=xx_YY.UTF-8", "LOCPATH=/nonexistent"}, InitializeAndCheck, &check),
            0);
}

} // namespace
