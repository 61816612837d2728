#include "trust/FipsModeConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "trust/MastheadHeaders.h"

namespace {

const std::string kSettingSection =
    "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNClient_Cryptography_FipsMode]\n";

class FipsModeConfigurationTest : public ::testing::Test {
protected:
  void SetUp() override {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNClient", "/var/opt/QRNRelay"})
      ::mkdir((root_.Path() + d).c_str(), 0777);
  }
  void TearDown() override {
    ConfigurationRegistryTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }
  // Null: no such setting.
  void SetSetting(const char* value) {
    const std::string path = root_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
    TestSupport::WriteFileBytes(path, value == nullptr ? std::string("[Other]\nvalue = 1\n")
                                                       : kSettingSection + "value = " + value + "\n");
    // A time of its own, so that the registry reads it afresh.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    ConfigurationRegistryTesting::Reset();
  }

  TestSupport::TempDir root_;
  int tick_ = 0;
};

struct SettingCase {
  const char* value; // null: absent
  FipsModeConfiguration withMasthead;
  FipsModeConfiguration withoutMasthead;
};

TEST_F(FipsModeConfigurationTest, SettingDecidesOnlyWhenItSaysRequiredOrNone) {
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
    EXPECT_EQ(FipsModeWanted(ClientFipsModeConfiguration(true)), c.withMasthead != FipsDisabledBySetting)
        << label;
  }
}

TEST_F(FipsModeConfigurationTest, MastheadLocationThatIsNoFileRequiresNothing) {
  TestSupport::TempDir place;
  SetSetting(nullptr);
  EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place / "missing.afxm")), FipsNotRequired);
  EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place.Path())), FipsNotRequired);
  SetSetting("required");
  EXPECT_EQ(ClientFipsModeConfiguration(TestSupport::Loc(place / "missing.afxm")), FipsRequiredBySetting);
}

TEST_F(FipsModeConfigurationTest, ExistingMastheadIsReadBeforeTheSetting) {
  TestSupport::TempDir place;
  TestSupport::WriteFileBytes(place / "masthead.afxm", "MIME-Version: 1.0\r\n\r\n");
  // The setting alone would decide, but the file is examined first; its reader is not in this build.
  SetSetting("none");
  EXPECT_THROW(ClientFipsModeConfiguration(TestSupport::Loc(place / "masthead.afxm")),
               MastheadServiceUnavailable);
  EXPECT_THROW(MastheadRequiresFIPSCryptography(TestSupport::Loc(place / "masthead.afxm")),
               MastheadServiceUnavailable);
}

} // namespace
