// The FIPS decision over masthead files signed by the test deployment's owners.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "trust/FipsModeConfiguration.h"
#include "trust/FipsSettingTestSupport.h"
#include "trust/MastheadHeaders.h"
#include "trust/MastheadReading.h"
#include "trust/MastheadTestSupport.h"

namespace {

// Headers shared by the mastheads here. The FIPS line is appended directly after them, which is
// why the last one ends with a line break.
const std::string kSiteHeaders =
    "x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/site\r\n"
    "x-vendik-site-name: Site\r\n";

// Repeats the FIPS decision on mastheads really signed by an issued owner. The directory and the
// issued certificates are shared by the suite, while the setting is chosen in each test.
class FipsModeMastheadTest : public TestSupport::FipsSettingTest {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    make = new TestSupport::MastheadFixtures(dir->Path());
    // The signer of the mastheads below; it is issued once because the tests vary the content and
    // not the signer.
    make->Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x3456");
  }
  static void TearDownTestSuite() {
    // The fixtures go before the directory they were built on.
    delete make;
    delete dir;
  }
  static std::string Content(const std::string& fipsLine) {
    return TestSupport::MastheadFixtures::Content(kSiteHeaders + fipsLine,
                                                  {{"Content-Type: text/plain\r\n", "A site."}});
  }
  // Writes to the same file name on every call, so a location from an earlier call then shows the
  // newer masthead. Use each result before asking for the next.
  static FileLocation Signed(const std::string& fipsLine) {
    return TestSupport::Loc(
        make->Write("masthead.afxm", make->Sign(Content(fipsLine), "owner", {"registrar"})));
  }

  static TestSupport::TempDir* dir;
  static TestSupport::MastheadFixtures* make;
};

TestSupport::TempDir* FipsModeMastheadTest::dir = nullptr;
TestSupport::MastheadFixtures* FipsModeMastheadTest::make = nullptr;

TEST_F(FipsModeMastheadTest, SignedMastheadHeaderDecides) {
  // A number other than 0 demands FIPS. 4294967296 is one more than 32 bits can hold and counts as
  // no demand, like "true" or an empty value.
  const struct {
    const char* line; // the whole header line; empty for none
    bool wanted;
  } cases[] = {
      {"x-qrn-require-fips-cryptography: 1\r\n", true},
      {"x-qrn-require-fips-cryptography: 2\r\n", true},
      {"x-qrn-require-fips-cryptography:\t1\r\n", true},
      {"x-qrn-require-fips-cryptography: 1 2\r\n", true},
      {"x-qrn-require-fips-cryptography: 0\r\n", false},
      {"x-qrn-require-fips-cryptography: true\r\n", false},
      {"x-qrn-require-fips-cryptography: 1a\r\n", false},
      {"x-qrn-require-fips-cryptography:\r\n", false},
      {"x-qrn-require-fips-cryptography: 4294967296\r\n", false},
      {"", false},
  };
  // Without a setting the header alone decides, so each row's result can be traced to its line.
  SetSetting(nullptr);
  for (const auto& c : cases) {
    const FileLocation masthead = Signed(c.line);
    EXPECT_EQ(MastheadRequiresFIPSCryptography(masthead), c.wanted) << c.line;
    EXPECT_EQ(ClientFipsModeConfiguration(masthead), c.wanted ? FipsRequiredByMasthead : FipsNotRequired)
        << c.line;
  }
}

TEST_F(FipsModeMastheadTest, NoSignatureIsChecked) {
  SetSetting(nullptr);
  // The signature part was not made by a signer here, yet the header is obeyed: the decision rests
  // on the text alone and says nothing about who wrote it.
  const FileLocation garbage =
      TestSupport::Loc(make->Write("garbage.afxm", TestSupport::MastheadFixtures::WrapUnverified(
                                                       Content("x-qrn-require-fips-cryptography: 1\r\n"))));
  EXPECT_TRUE(MastheadRequiresFIPSCryptography(garbage));
  EXPECT_EQ(ClientFipsModeConfiguration(garbage), FipsRequiredByMasthead);

  // A signed masthead with its signed part changed afterwards still counts.
  std::string text = make->Sign(Content("x-qrn-require-fips-cryptography: 1\r\n"), "owner", {"registrar"});
  const size_t at = text.find("A site.");
  // Stops the test if the text is not found, since the next line would then write outside the
  // string.
  ASSERT_NE(at, std::string::npos);
  // Replaces one byte by another, so lengths, boundaries and headers stay as they were and just
  // the signed content no longer fits its signature.
  text[at] = 'B';
  EXPECT_TRUE(MastheadRequiresFIPSCryptography(TestSupport::Loc(make->Write("changed.afxm", text))));
}

// A masthead may be signed in layers. The header next to the innermost content decides, and one on
// an outer layer has no effect even if the inner layer has none.
TEST_F(FipsModeMastheadTest, InnermostSignedLayerCounts) {
  SetSetting(nullptr);
  const struct {
    const char* outer;
    const char* inner;
    bool wanted;
  } cases[] = {
      {"x-qrn-require-fips-cryptography: 0\r\n", "x-qrn-require-fips-cryptography: 1\r\n", true},
      {"x-qrn-require-fips-cryptography: 1\r\n", "x-qrn-require-fips-cryptography: 0\r\n", false},
      {"x-qrn-require-fips-cryptography: 1\r\n", "", false},
  };
  for (const auto& c : cases) {
    const std::string innerSigned = make->Sign(Content(c.inner), "owner", {"registrar"});
    // The outer line is put in front of the complete inner message, where it becomes one of its
    // headers, and the whole is signed again.
    const FileLocation masthead = TestSupport::Loc(
        make->Write("nested.afxm", make->Sign(std::string(c.outer) + innerSigned, "owner", {"registrar"})));
    EXPECT_EQ(MastheadRequiresFIPSCryptography(masthead), c.wanted) << c.outer << c.inner;
  }
}

TEST_F(FipsModeMastheadTest, FileIsReadBeforeTheSetting) {
  TestSupport::TempDir place;
  // Missing and directory locations leave the decision to the setting.
  const struct {
    const char* setting;
    FipsModeConfiguration expected;
  } settings[] = {
      {nullptr, FipsNotRequired}, {"none", FipsDisabledBySetting}, {"REQUIRED", FipsRequiredBySetting}};
  // With no masthead to read, the result is what the setting says, or FipsNotRequired if there is
  // none.
  for (const auto& s : settings) {
    SetSetting(s.setting);
    EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place / "missing.afxm")), s.expected);
    EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place.Path())), s.expected);
  }

  // The content alone, never wrapped in multipart/signed.
  const FileLocation unsigned_ = TestSupport::Loc(make->Write("plain.afxm", Content("")));
  // The content has valid masthead headers, but without the signed wrapping it is refused and not
  // read as a masthead.
  EXPECT_THROW(MastheadRequiresFIPSCryptography(unsigned_), NotASignedMessage);
  SetSetting("none");
  // The setting would have decided alone, yet the file is examined first and its error comes
  // through.
  EXPECT_THROW(ClientFipsModeConfiguration(unsigned_), NotASignedMessage);

  SetSetting("REQUIRED");
  // A readable masthead without the header does not weaken a setting of REQUIRED.
  EXPECT_EQ(ClientFipsModeConfiguration(Signed("")), FipsRequiredBySetting);
  SetSetting("none");
  // The masthead demands FIPS and the setting says none: the setting wins. Removing the setting,
  // below, lets the same header take effect.
  EXPECT_EQ(ClientFipsModeConfiguration(Signed("x-qrn-require-fips-cryptography: 1\r\n")),
            FipsDisabledBySetting);
  SetSetting(nullptr);
  EXPECT_EQ(ClientFipsModeConfiguration(Signed("x-qrn-require-fips-cryptography: 1\r\n")),
            FipsRequiredByMasthead);
}

} // namespace
