/*
 * Checks the mapping between file extensions and KelvarFileType values in both directions, and
 * fixes the numbers behind four of the types. The tests share no state and call only static
 * functions, so they can run in any order.
 */
#include "platform/AdviceFileTypes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

// The whole extension has to match, dot included, but letter case does not count: ".VDF" gives the
// same type as ".vdf", while "vdf" and ".vdfx" fall through to Miscellany, as do "." and the empty
// string.
TEST(AdviceFileTypes, TypeOfExtension) {
  const struct {
    const char* extension;
    KelvarFileType type;
  } cases[] = {
      {".vdm", AdviceFileTypes::Masthead()},  {".vdg", AdviceFileTypes::Pool()},
      {".vdf", AdviceFileTypes::Advice()},    {".VDF", AdviceFileTypes::Advice()},
      {".htm", AdviceFileTypes::HTML()},      {".Htm", AdviceFileTypes::HTML()},
      {".HTML", AdviceFileTypes::HTML()},     {".txt", AdviceFileTypes::Text()},
      {".log", AdviceFileTypes::Log()},       {".bkg", AdviceFileTypes::BackLog()},
      {".so", AdviceFileTypes::Inspector()},  {".dat", AdviceFileTypes::Notation()},
      {"vdf", AdviceFileTypes::Miscellany()}, {".vdfx", AdviceFileTypes::Miscellany()},
      {".", AdviceFileTypes::Miscellany()},   {"", AdviceFileTypes::Miscellany()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AdviceFileTypes::TypeOfExtension(Ref(c.extension)), c.type) << c.extension;
}

TEST(AdviceFileTypes, ExtensionOfType) {
  EXPECT_EQ(AdviceFileTypes::ExtensionOfType(AdviceFileTypes::HTML()), U8(".htm"));
  EXPECT_EQ(AdviceFileTypes::ExtensionOfType(AdviceFileTypes::Masthead()), U8(".vdm"));
  EXPECT_EQ(AdviceFileTypes::ExtensionOfType(AdviceFileTypes::Inspector()), U8(".so"));
  EXPECT_EQ(AdviceFileTypes::ExtensionOfType(AdviceFileTypes::Notation()), U8(".dat"));
  // Types without an extension of their own give an empty string, and so do the raw values 0 and
  // 99; a caller cannot tell these cases apart by the result.
  for (KelvarFileType t :
       {AdviceFileTypes::Site(), AdviceFileTypes::Preferences(), AdviceFileTypes::Profile(),
        AdviceFileTypes::Miscellany(), static_cast<KelvarFileType>(0), static_cast<KelvarFileType>(99)})
    EXPECT_TRUE(AdviceFileTypes::ExtensionOfType(t).IsEmpty()) << static_cast<uint32_t>(t);
}

// Renumbering the types fails here even when the lookups above still agree with each other.
TEST(AdviceFileTypes, ProfileAndPreferencesKeepTheirValues) {
  EXPECT_EQ(static_cast<uint32_t>(AdviceFileTypes::Profile()), 11u);
  EXPECT_EQ(static_cast<uint32_t>(AdviceFileTypes::Preferences()), 12u);
  EXPECT_EQ(static_cast<uint32_t>(AdviceFileTypes::Miscellany()), 13u);
  EXPECT_EQ(static_cast<uint32_t>(AdviceFileTypes::Masthead()), 1u);
}

} // namespace
