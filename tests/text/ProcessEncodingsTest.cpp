/*
 * Checks the process-wide encoding names: which ones count as valid, what they are at the start,
 * and how InitializeEncoding changes them. That call alters state shared by the whole process, so
 * the functions using it run in a child, where they cannot affect other tests. They return 0 on
 * success and otherwise a number that tells which check failed.
 */
#include "text/ProcessEncodings.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/CharacterSetNames.h"

namespace {

using TestSupport::Str;

// Declared beside the using-declaration above, so it overloads TestSupport::Str instead of hiding
// it.
std::string Str(const IANANamedTextEncoding& e) {
  return MakeString(e.Name());
}

TEST(IsValidEncoding, ExactNamesOnly) {
  EXPECT_TRUE(IsValidEncoding(U8("windows-1252")));
  EXPECT_TRUE(IsValidEncoding(U8("windows-874")));
  EXPECT_TRUE(IsValidEncoding(U8("windows-950")));
  EXPECT_FALSE(IsValidEncoding(U8("Windows-1252")));
  EXPECT_FALSE(IsValidEncoding(U8("utf-8")));
  EXPECT_FALSE(IsValidEncoding(U8("windows-1252 ")));
  EXPECT_FALSE(IsValidEncoding(U8("")));
}

TEST(GetValidEncodings, ReplacesTheSet) {
  // Seeded with a name that is not valid, to show that the old contents are dropped and not merely
  // added to.
  std::set<CopiedUString<UTF8>> names = {CopiedUString<UTF8>(U8("junk"))};
  GetValidEncodings(names);
  EXPECT_EQ(14u, names.size());
  EXPECT_EQ(0u, names.count(CopiedUString<UTF8>(U8("junk"))));
  for (const CopiedUString<UTF8>& name : names)
    EXPECT_TRUE(IsValidEncoding(name.Ref())) << Str(name.Ref());
}

int InitialValuesAndInitialization(void*) {
  if (GetVDFEncodingName() != "US-ASCII" || Str(GetVDFNamedTextEncoding()) != "US-ASCII")
    return 10;
  if (GetLocalEncodingName() != "US-ASCII" || Str(GetLocalEncoding()) != "US-ASCII")
    return 11;
  if (GetUTF8EncodingName() != "UTF-8" || Str(GetUTF8Encoding()) != "UTF-8")
    return 12;

  // An alias becomes ICU's standard name of the set, not the text given.
  InitializeEncoding("latin1", false);
  if (GetVDFEncodingName() != "ISO_8859-1:1987" || Str(GetVDFNamedTextEncoding()) != "ISO_8859-1:1987")
    return 13;
  // With false as the second argument the local encoding takes the default character set, not the
  // name passed in.
  if (GetLocalEncodingName() != GetDefaultCharacterSetName() ||
      Str(GetLocalEncoding()) != GetLocalEncodingName())
    return 14;

  // An unknown name is no error: it gives the default, not the ISO name set by the previous call.
  InitializeEncoding("no-such-charset-anywhere", false);
  if (GetVDFEncodingName() != GetDefaultCharacterSetName())
    return 15;
  InitializeEncoding("windows-1251", false);
  if (GetVDFEncodingName() != "windows-1251")
    return 16;
  if (GetUTF8EncodingName() != "UTF-8")
    return 17;
  return 0;
}

TEST(InitializeEncoding, StandardNamesAndFallback) {
  EXPECT_EQ(0, TestSupport::RunInChild({"LANG=C.UTF-8", "LC_ALL="}, InitialValuesAndInitialization, nullptr));
}

int UTF8LocaleSwitch(void*) {
  // Probes whether the machine has this locale, then goes back to "C" so that the probe does not
  // influence the call under test. Either outcome has its own expected result.
  const bool available = std::setlocale(LC_ALL, "en_US.UTF-8") != nullptr;
  std::setlocale(LC_ALL, "C");
  InitializeEncoding("windows-1252", true);
  if (available)
    return GetLocalEncodingName() == "utf-8" && Str(GetLocalEncoding()) == "utf-8" ? 0 : 20;
  return GetLocalEncodingName() == GetDefaultCharacterSetName() ? 0 : 21;
}

TEST(InitializeEncoding, UTF8LocaleWhenAvailable) {
  EXPECT_EQ(0, TestSupport::RunInChild({"LANG=C.UTF-8", "LC_ALL="}, UTF8LocaleSwitch, nullptr));
}

} // namespace
