#include "relay/QRNRelayEpoch.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "config/ConfigurationString.h"
#include "config/SettingsTestSupport.h"
#include "platform/FileErrors.h"
#include "platform/FileItem.h"
#include "relay/DeploymentMastheadLocation.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

int g_refreshes = 0;

// What the deployment masthead's refresh does when the file is unchanged: take the location from the
// environment and the file's time, raising what those raise.
void LookAtMasthead() {
  ++g_refreshes;
  const FileItem item(GetDeploymentMastheadLocation());
  (void)item.ModificationTime();
}

// The deployment's epoch lives in the agent's configuration file, the relay's in its own: real files,
// read back through the settings store.
class QRNRelayEpochTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* saved = std::getenv("QRNClientActionMastheadPath");
    hadLocation_ = saved != nullptr;
    savedLocation_ = hadLocation_ ? saved : "";
    masthead_ = settings_.Path() + "/actionsite.afxm";
    TestSupport::WriteFileBytes(masthead_, "masthead");
    ::setenv("QRNClientActionMastheadPath", masthead_.c_str(), 1);
    g_refreshes = 0;
  }
  void TearDown() override {
    if (hadLocation_)
      ::setenv("QRNClientActionMastheadPath", savedLocation_.c_str(), 1);
    else
      ::unsetenv("QRNClientActionMastheadPath");
  }

  // Null leaves the setting out of the file.
  void Set(const char* deployment, const char* relay) {
    Write("/var/opt/QRNClient/qrnclient.config", "ZuzederidoZaziza", deployment);
    Write("/var/opt/QRNRelay/qrnrelay.config", "QRNRelay", relay);
  }
  void Write(const std::string& file, const std::string& application, const char* epoch) {
    std::string text = "[Other]\nvalue = 1\n";
    if (epoch != nullptr)
      text += "[Software\\Kelvar\\" + application + "\\GlobalOptions]\nActionSiteEpoch = " + epoch + "\n";
    const std::string path = settings_.Path() + file;
    TestSupport::WriteFileBytes(path, text);
    // A time of its own, so that the store sees a changed file and reads it afresh.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  // The relay's epoch as the store reads it from the file, after forgetting everything it had loaded.
  std::string RelayEpochOnDisk() {
    ConfigurationRegistryTesting::Reset();
    const ConfigurationString relay(ConfigurationTypeNative, U8("QRNRelay"), U8("GlobalOptions"),
                                    U8("ActionSiteEpoch"), U8("absent"));
    return Str(relay.Value());
  }

  TestSupport::SettingsRoot settings_;
  std::string masthead_;
  bool hadLocation_ = false;
  std::string savedLocation_;
  int tick_ = 0;
};

TEST_F(QRNRelayEpochTest, ComparesTheTwoEpochsAsText) {
  const struct {
    const char* deployment;
    const char* relay;
    bool changed;
    const char* relayAfter;
  } cases[] = {
      {"5", nullptr, false, "5"}, // never recorded: takes the deployment's, no clean-up on a new relay
      {"5", "", false, "5"},      {"5", "5", false, "5"},    {"6", "5", true, "5"}, {"a", "A", true, "A"},
      {"5.1", "5", true, "5"},    {nullptr, "6", true, "6"}, // the deployment's became empty
      {"", "6", true, "6"},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::string(c.deployment ? c.deployment : "(none)") + " against " + (c.relay ? c.relay : "(none)");
    Set(c.deployment, c.relay);
    g_refreshes = 0;
    EXPECT_EQ(QRNRelayEpoch::IsChanged(LookAtMasthead), c.changed) << label;
    EXPECT_EQ(g_refreshes, 1) << label;
    EXPECT_EQ(RelayEpochOnDisk(), c.relayAfter) << label;
    // Asked again, the same answer: IsChanged alone never moves the relay's epoch.
    EXPECT_EQ(QRNRelayEpoch::IsChanged(LookAtMasthead), c.changed) << label;
  }
}

TEST_F(QRNRelayEpochTest, NoEpochAnywhereWritesNothing) {
  Set(nullptr, nullptr);
  const uint32_t rewrites = ConfigurationRegistryTesting::RewriteCount();
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(QRNRelayEpoch::IsChanged(LookAtMasthead));
  EXPECT_EQ(ConfigurationRegistryTesting::RewriteCount(), rewrites);
  EXPECT_EQ(RelayEpochOnDisk(), "absent");
}

TEST_F(QRNRelayEpochTest, AfterTheDeploymentEpochWentEmptyTheNextOneIsTakenSilently) {
  Set(nullptr, "6");
  ASSERT_TRUE(QRNRelayEpoch::IsChanged(LookAtMasthead));
  QRNRelayEpoch::Update();
  EXPECT_EQ(RelayEpochOnDisk(), "");
  EXPECT_FALSE(QRNRelayEpoch::IsChanged(LookAtMasthead));
  Write("/var/opt/QRNClient/qrnclient.config", "ZuzederidoZaziza", "7");
  EXPECT_FALSE(QRNRelayEpoch::IsChanged(LookAtMasthead));
  EXPECT_EQ(RelayEpochOnDisk(), "7");
}

// A failed refresh of the masthead passes on and nothing is compared or recorded.
TEST_F(QRNRelayEpochTest, MastheadFailuresComeFirst) {
  Set("5", nullptr);
  ::unsetenv("QRNClientActionMastheadPath");
  testing::internal::CaptureStderr();
  EXPECT_THROW(QRNRelayEpoch::IsChanged(LookAtMasthead), UnknownMastheadLocation);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Environment variable QRNClientActionMastheadPath missing."), std::string::npos)
      << logged;
  EXPECT_EQ(RelayEpochOnDisk(), "absent");

  ::setenv("QRNClientActionMastheadPath", (masthead_ + ".gone").c_str(), 1);
  EXPECT_THROW(QRNRelayEpoch::IsChanged(LookAtMasthead), FileNotFoundError);
  EXPECT_EQ(RelayEpochOnDisk(), "absent");

  ::setenv("QRNClientActionMastheadPath", masthead_.c_str(), 1);
  EXPECT_FALSE(QRNRelayEpoch::IsChanged(LookAtMasthead));
  EXPECT_EQ(RelayEpochOnDisk(), "5");
}

TEST_F(QRNRelayEpochTest, TheCleanUpLineGoesToDebug) {
  testing::internal::CaptureStderr();
  QRNRelayEpoch::LogCleanUp();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("The action site epoch changed. Deleting all actions and mailboxes."),
            std::string::npos)
      << logged;
}

TEST(EpochCleanUpHalves, AnInstalledHalfRunsItsFailureIsReportedAndRemovalWaitsForARun) {
  EXPECT_TRUE(RunEpochCleanUp(EpochCleanUpHalf::Mailboxes));
  int mailboxes = 0;
  SetEpochCleanUp(EpochCleanUpHalf::Mailboxes, [&mailboxes] { ++mailboxes; });
  EXPECT_TRUE(RunEpochCleanUp(EpochCleanUpHalf::Mailboxes));
  EXPECT_TRUE(RunEpochCleanUp(EpochCleanUpHalf::Actions));
  EXPECT_EQ(mailboxes, 1);

  SetEpochCleanUp(EpochCleanUpHalf::Actions, [] { throw ExceptionPL("store locked"); });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RunEpochCleanUp(EpochCleanUpHalf::Actions));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("The action site epoch clean-up of the actions failed: "), std::string::npos)
      << logged;
  SetEpochCleanUp(EpochCleanUpHalf::Actions, nullptr);

  // A removal while a run is under way returns only once the run is over: its owner may then go.
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  SetEpochCleanUp(EpochCleanUpHalf::Mailboxes, [&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread run([] { RunEpochCleanUp(EpochCleanUpHalf::Mailboxes); });
  entered.get_future().wait();
  std::atomic<bool> finishedAtRemoval{false};
  std::thread remover([&] {
    SetEpochCleanUp(EpochCleanUpHalf::Mailboxes, nullptr);
    finishedAtRemoval = finished.load();
  });
  release.set_value();
  remover.join();
  run.join();
  EXPECT_TRUE(finishedAtRemoval.load());
  EXPECT_TRUE(RunEpochCleanUp(EpochCleanUpHalf::Mailboxes));
}

} // namespace
