/*
 * Checks how names of text encodings are kept, normalised and compared. Named wraps the bytes of a
 * string as an encoding name, and NormalizedName passes that through NormalizeIANAEncoding and
 * back to a string, so the tests can compare plain text. Normalising folds ASCII case and maps
 * known aliases to one spelling. Equality must look at that normalised form, while Name() still
 * gives the bytes passed in.
 */
#include "text/NamedEncoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

IANANamedTextEncoding Named(const std::string& name) {
  return IANANamedTextEncoding(ConstData(name.data(), static_cast<uint32_t>(name.size())));
}

std::string NormalizedName(const std::string& name) {
  return MakeString(NormalizeIANAEncoding(Named(name)).Name());
}

TEST(NamedEncoding, NormalizeMapsAliasesAndFoldsCase) {
  const struct {
    const char* name;
    const char* normalized;
  } cases[] = {
      {"ISO_8859-1:1987", "iso-8859-1"},
      {"Latin1", "iso-8859-1"},
      {"CP819", "iso-8859-1"},
      {"IBM819", "iso-8859-1"},
      {"l1", "iso-8859-1"},
      {"csISOLatin1", "iso-8859-1"},
      {"ISO-IR-100", "iso-8859-1"},
      {"ISO_8859-1", "iso-8859-1"},
      {"ANSI_X3.4-1968", "us-ascii"},
      {"ANSI_X3.4-1986", "us-ascii"},
      {"ASCII", "us-ascii"},
      {"us", "us-ascii"},
      {"csASCII", "us-ascii"},
      {"IBM367", "us-ascii"},
      {"cp367", "us-ascii"},
      {"ISO646-US", "us-ascii"},
      {"iso-ir-6", "us-ascii"},
      {"ISO_646.irv:1991", "us-ascii"},
      {"UTF-8", "utf-8"},
      {"Shift_JIS", "shift_jis"},
      {"", ""},
      // Only the table joins spellings: no blank, hyphen or underscore is touched.
      {"ISO 8859-1", "iso 8859-1"},
      {"latin-1", "latin-1"},
      {"usa", "usa"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizedName(c.name), c.normalized) << c.name;
}

TEST(NamedEncoding, NormalizeLeavesBytesAboveAsciiAlone) {
  // C3 89 is a capital E with acute in UTF-8, and its lower case would be C3 A9. Only T and F
  // change, so folding is limited to ASCII letters.
  EXPECT_EQ(NormalizedName("\xC3\x89TF"), "\xC3\x89tf");
}

TEST(NamedEncoding, EqualityComparesNormalisedNames) {
  EXPECT_TRUE(Named("latin1") == Named("ISO-8859-1"));
  EXPECT_TRUE(Named("ASCII") == Named("us-ascii"));
  EXPECT_TRUE(Named("Windows-1252") == Named("WINDOWS-1252"));
  // The spelling without a hyphen is not treated as an alias, so == must fail and != must hold for
  // the same pair.
  EXPECT_FALSE(Named("utf-8") == Named("UTF8"));
  EXPECT_TRUE(Named("utf-8") != Named("UTF8"));
  EXPECT_FALSE(Named("us-ascii") == Named("iso-8859-1"));
  EXPECT_TRUE(IANANamedTextEncoding() == Named(""));
  EXPECT_FALSE(IANANamedTextEncoding() == Named("utf-8"));
}

TEST(NamedEncoding, NameKeepsTheBytesAsGiven) {
  EXPECT_EQ(MakeString(Named("UTF-8").Name()), "UTF-8");
  EXPECT_TRUE(IANANamedTextEncoding().IsUnnamed());
}

TEST(NamedEncoding, NameLengthIsLimitedTo48Bytes) {
  EXPECT_NO_THROW(Named(std::string(48, 'x')));
  // A name of exactly 48 bytes must also survive normalising; one byte more throws while the name
  // is being built.
  EXPECT_EQ(NormalizedName(std::string(48, 'X')), std::string(48, 'x'));
  EXPECT_THROW(Named(std::string(49, 'x')), ConstDataCapacityExceeded);
}

} // namespace
