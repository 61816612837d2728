/*
 * Checks how the FIPS decision is made from a client setting and a masthead file. The setting
 * decides when it says required or none; otherwise the masthead's header does. Two forms of the
 * query are tested: one is told whether a masthead demands FIPS, the other gets a file location
 * and reads the header itself. Here the masthead files are plain text put together by a helper,
 * without real certificates.
 */
#include "trust/FipsModeConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <memory>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "formats/Multipart.h"
#include "platform/FileHelpers.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "trust/FipsSettingTestSupport.h"
#include "trust/MastheadHeaders.h"
#include "trust/MastheadReading.h"

namespace {

class FipsModeConfigurationTest : public TestSupport::FipsSettingTest {};

// The two results are those for a masthead that demands FIPS and for one that does not; they are
// equal where the setting decides.
struct SettingCase {
  const char* value; // null: absent
  FipsModeConfiguration withMasthead;
  FipsModeConfiguration withoutMasthead;
};

TEST_F(FipsModeConfigurationTest, SettingDecidesOnlyWhenItSaysRequiredOrNone) {
  // The word is matched whole and without regard to case: "ReQuIrEd" decides, but "requiredx",
  // "non" and a quoted word with a leading space do not. Such values behave like an absent setting
  // rather than raising an error.
  const SettingCase cases[] = {
      {"REQUIRED", FipsRequiredBySetting, FipsRequiredBySetting},
      {"required", FipsRequiredBySetting, FipsRequiredBySetting},
      {"ReQuIrEd", FipsRequiredBySetting, FipsRequiredBySetting},
      {"None", FipsDisabledBySetting, FipsDisabledBySetting},
      {"NONE", FipsDisabledBySetting, FipsDisabledBySetting},
      {nullptr, FipsRequiredByMasthead, FipsNotRequired},
      {"", FipsRequiredByMasthead, FipsNotRequired},
      {"yes", FipsRequiredByMasthead, FipsNotRequired},
      {"\" required\"", FipsRequiredByMasthead, FipsNotRequired},
      {"\" none\"", FipsRequiredByMasthead, FipsNotRequired},
      {"requiredx", FipsRequiredByMasthead, FipsNotRequired},
      {"non", FipsRequiredByMasthead, FipsNotRequired},
  };
  for (const SettingCase& c : cases) {
    SetSetting(c.value);
    const std::string label = c.value == nullptr ? "<absent>" : c.value;
    EXPECT_EQ(ClientFipsModeConfiguration(true), c.withMasthead) << label;
    EXPECT_EQ(ClientFipsModeConfiguration(false), c.withoutMasthead) << label;
    // FIPS is wanted in every state a demanding masthead can lead to, except where the setting
    // disables it.
    EXPECT_EQ(FipsModeWanted(ClientFipsModeConfiguration(true)), c.withMasthead != FipsDisabledBySetting)
        << label;
  }
}

TEST_F(FipsModeConfigurationTest, MastheadLocationThatIsNoFileRequiresNothing) {
  TestSupport::TempDir place;
  SetSetting(nullptr);
  // A missing file and a directory are both treated as having no masthead, without an exception.
  EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place / "missing.afxm")), FipsNotRequired);
  EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place.Path())), FipsNotRequired);
  SetSetting("required");
  EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place / "missing.afxm")), FipsRequiredBySetting);
}

// A masthead whose signature part is no signature at all: the FIPS header is read without looking at it.
std::string Masthead(const std::string& fipsField) {
  // The field goes in between two header lines, so it must be empty or end with its own line
  // break; otherwise it would run into the content type.
  const std::string content = "x-vendik-site-name: S\r\n" + fipsField +
                              "Content-Type: multipart/related; type=\"Application/x-Vendik-Site-Masthead\"; "
                              "boundary=\"P\"\r\n\r\n--P\r\n\r\ndescription\r\n--P--\r\n";
  return "MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
         "micalg=sha256; boundary=\"S\"\r\n\r\n--S\r\n" +
         content +
         "\r\n--S\r\nContent-Type: application/x-pkcs7-signature\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "bm90IGEgc2lnbmF0dXJl\r\n--S--\r\n";
}

TEST_F(FipsModeConfigurationTest, MastheadHeaderDecidesWhenTheSettingDoesNot) {
  struct HeaderCase {
    const char* field; // the whole header line; empty for none
    uint32_t number;
  };
  // Blanks between digits are dropped, so "1 2" reads as 12. One character that is no digit voids
  // the value: "1a" gives 0, not 1. Header names match in any case.
  const HeaderCase cases[] = {
      {"x-qrn-require-fips-cryptography: 1\r\n", 1},    {"x-qrn-require-fips-cryptography: 2\r\n", 2},
      {"x-qrn-require-fips-cryptography:\t1\r\n", 1},   {"x-qrn-require-fips-cryptography: 1 2\r\n", 12},
      {"X-QRN-Require-FIPS-Cryptography: 3\r\n", 3},    {"x-qrn-require-fips-cryptography: 0\r\n", 0},
      {"x-qrn-require-fips-cryptography: true\r\n", 0}, {"x-qrn-require-fips-cryptography: 1a\r\n", 0},
      {"x-qrn-require-fips-cryptography:\r\n", 0},      {"", 0},
  };
  TestSupport::TempDir place;
  const std::string path = place / "masthead.afxm";
  SetSetting(nullptr);
  for (const HeaderCase& c : cases) {
    TestSupport::WriteFileBytes(path, Masthead(c.field));
    // The same file is read three ways, as a yes or no, as the final decision and as the parsed
    // number, and the three must agree. Any number but 0 counts as a demand.
    EXPECT_EQ(MastheadRequiresFIPSCryptography(TestSupport::Loc(path)), c.number != 0) << c.field;
    EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(path)),
              c.number != 0 ? FipsRequiredByMasthead : FipsNotRequired)
        << c.field;
    MastheadEncodingHeaders headers;
    std::unique_ptr<DataReceiver> reader = MakeUnverifiedMastheadHeaderReader(headers);
    // Fills the headers object through the reader, so that object has to outlive it.
    ReadFile(TestSupport::Loc(path), *reader, 0, nullptr);
    EXPECT_EQ(headers.requireFIPSCryptography, c.number) << c.field;
  }
  // The setting still decides over a masthead that requires FIPS.
  TestSupport::WriteFileBytes(path, Masthead("x-qrn-require-fips-cryptography: 1\r\n"));
  SetSetting("None");
  EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(path)), FipsDisabledBySetting);
}

TEST_F(FipsModeConfigurationTest, ExistingMastheadIsReadBeforeTheSetting) {
  TestSupport::TempDir place;
  // Valid headers but no multipart/signed, so the search for a signed part fails.
  TestSupport::WriteFileBytes(place / "masthead.afxm", "MIME-Version: 1.0\r\n\r\n");
  // The setting alone would decide, but the file is examined first and is no signed message.
  SetSetting("none");
  // A malformed masthead therefore raises an error even where its header could not have changed
  // the answer. Callers cannot rely on the setting to avoid that.
  EXPECT_THROW(ClientFipsModeConfiguration(TestSupport::Loc(place / "masthead.afxm")), NotASignedMessage);
  EXPECT_THROW(MastheadRequiresFIPSCryptography(TestSupport::Loc(place / "masthead.afxm")),
               NotASignedMessage);
  // A signed message whose content is no masthead.
  TestSupport::WriteFileBytes(place / "masthead.afxm",
                              "Content-Type: multipart/signed; boundary=\"S\"\r\n\r\n--S\r\n"
                              "Content-Type: text/plain\r\n\r\nx\r\n--S--\r\n");
  // A separate exception tells a signed message with other content from one that is not signed at
  // all.
  EXPECT_THROW(MastheadRequiresFIPSCryptography(TestSupport::Loc(place / "masthead.afxm")), NotAMasthead);
}

} // namespace
