/*
 * Runs GatherOptionsManager against real settings: a test stores values under a temporary root,
 * calls a getter and compares the number, text or path it answers. Client settings go in by key
 * through SetText, native registry values go in by application, section and name, and Stored reads
 * a raw text back to tell a corrected value from one left alone. The same options_ object is asked
 * before and after a change, so a getter that held on to an old value would fail. Tests of
 * locations also look at the disk, because some getters create directories and others only name
 * them. The last test reads from many threads while the configuration file is replaced, using the
 * getter table and the two sets of settings defined just before it.
 */
#include "gather/GatherOptionsManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "config/ClientSettings.h"
#include "config/ConfigurationRegistry.h"
#include "config/InstallDirectories.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "config/SubsectionStore.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "net/URL.h"
#include "platform/FileErrors.h"
#include "platform/FileOperations.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// GoogleTest builds a new fixture for each test, so a test starts with its own settings root and
// options object and must store whatever it relies on.
class GatherOptionsManagerTest : public ::testing::Test {
protected:
  // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
  // calling test carries on with its next line.
  static void SetText(const char* key, const std::string& value) {
    ASSERT_TRUE(SetSettingValueString(Ref(key), Ref(value)));
  }
  // Callers pass an empty section for values kept directly under the application, such as
  // wwwRootFolder.
  static void SetNative(const char* application, const char* section, const char* name,
                        const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref(application), Ref(section),
                                                    Ref(name), Ref(value)));
  }
  // Points the relay's storage setting below the temporary root and returns the path.
  std::string SetStorage() {
    // Only the setting is written and no directory is made, so a test can still tell whether a
    // getter created the tree.
    const std::string storage = settings_.Path() + "/storage";
    SetNative("Razedaredu Riraro", "GlobalOptions", "StoragePath", storage);
    return storage;
  }
  // Forgets every setting, as a fresh configuration file does.
  void ClearSettings() {
    // Both steps are needed: emptying the file removes the stored values, and the reset drops what
    // the registry holds in memory.
    TestSupport::WriteFileBytes(settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config", "");
    ConfigurationRegistryTesting::Reset();
  }
  static bool IsDirectory(const std::string& path) { return std::filesystem::is_directory(path); }
  // Reads the raw text, without the defaults, bounds or corrections a getter applies. A missing
  // key comes back as "<absent>", which keeps it apart from a key set to the empty string.
  static std::string Stored(const char* key) {
    CopiedUString<UTF8> text;
    bool exists = false;
    GetSettingValueString(Ref(key), text, exists);
    return exists ? Str(text.Ref()) : "<absent>";
  }

  // Declared before options_, so the temporary root is in place before the options object is built
  // and outlives it.
  TestSupport::SettingsRoot settings_;
  GatherOptionsManager options_;
};

// A number read by key: its value when absent, what a stored text reads as and what the setting holds after.
struct BoundedCase {
  const char* key;
  // Answers are widened to 64 bits so that flags, percentages and byte counts can share one table.
  std::function<uint64_t(const GatherOptionsManager&)> get;
  uint64_t absent;
  const char* set;
  // May differ from the number in the text: "150" stored as a percentage reads as 100.
  uint64_t read;
  const char* writtenBack; // nullptr: left as it was
};

// An accepted text stays exactly as typed: " 5000" keeps its leading space, and "7" reads as an
// enabled flag and remains "7". A number above the range reads as the upper bound, which also
// replaces the text, so 99999999999 becomes 4294967295. A text that is no number is replaced with
// the default, so "abc" becomes "0".
TEST_F(GatherOptionsManagerTest, ThrottleGettersDefaultsBoundsAndCorrections) {
  using Case = BoundedCase;
  const Case cases[] = {
      {"_QRNGather_Download_LimitBytesPerSecond",
       [](const GatherOptionsManager& o) { return o.GetDownloadLimitBytesPerSecond(); }, 0, " 5000", 5000,
       nullptr},
      {"_QRNGather_Download_DynamicThrottleEnabled",
       [](const GatherOptionsManager& o) { return o.GetDynamicThrottleEnabled() ? 1 : 0; }, 0, "7", 1,
       nullptr},
      {"_QRNGather_Download_DynamicThrottleMaxBytesPerSecond",
       [](const GatherOptionsManager& o) { return o.GetDynamicThrottleMaxBytesPerSecond(); }, 4294967295u,
       "99999999999", 4294967295u, "4294967295"},
      {"_QRNGather_Download_DynamicThrottleMinBytesPerSecond",
       [](const GatherOptionsManager& o) { return o.GetDynamicThrottleMinBytesPerSecond(); }, 0, "abc", 0,
       "0"},
      {"_QRNGather_Download_DynamicThrottlePercentage",
       [](const GatherOptionsManager& o) { return o.GetDynamicThrottlePercentage(); }, 0, "150", 100, "100"},
      {"_QRNGather_Use_Https", [](const GatherOptionsManager& o) { return o.GetTransferProtocol(); }, 2, "5",
       2, "2"},
  };
  // Each key appears once in this table, so the first call finds the setting absent. The stored
  // text is compared last, because the correction takes place while the getter reads.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.get(options_), c.absent);
    SetText(c.key, c.set);
    EXPECT_EQ(c.get(options_), c.read);
    EXPECT_EQ(Stored(c.key), c.writtenBack != nullptr ? c.writtenBack : c.set);
  }
}

// Corrections depend on the setting. "9" for the failed-as-error flag reads as true and stays,
// while "3" for the refresh flag reads as true and becomes "1". An empty diff cache limit gives
// the default 4 and stays empty, while "abc" for the version count is overwritten with its default
// 7.
TEST_F(GatherOptionsManagerTest, GatherNumbersAndFlagsDefaultsBoundsAndCorrections) {
  using G = const GatherOptionsManager&;
  const BoundedCase cases[] = {
      {"_QRNGather_Download_NumVersionsToServe", [](G o) { return o.GetNumVersionsToServe(); }, 7, "abc", 7,
       "7"},
      {"_QRNGather_Download_NumVersionsToServe", [](G o) { return o.GetNumVersionsToServe(); }, 7, " 12", 12,
       nullptr},
      // One above the 32-bit range: capped, never wrapped to 0.
      {"_QRNGather_Download_NumWebUIVersionsToServe", [](G o) { return o.GetNumWebUIVersionsToServe(); }, 1,
       "4294967296", 4294967295u, "4294967295"},
      {"_QRNGather_Download_DiffCacheLimitMB", [](G o) { return o.GetDiffCacheLimitMB(); }, 4, "", 4,
       nullptr},
      {"_QRNGather_Download_DiffCacheLimitMB", [](G o) { return o.GetDiffCacheLimitMB(); }, 4, "4294967295",
       4294967295u, nullptr},
      {"_QRNGather_Log_GatherFailedAsError", [](G o) { return o.GetLogGatherFailedAsError() ? 1 : 0; }, 1,
       "0", 0, nullptr},
      {"_QRNGather_Log_GatherFailedAsError", [](G o) { return o.GetLogGatherFailedAsError() ? 1 : 0; }, 1,
       "9", 1, nullptr},
      {"_QRNGather_RefreshGatherOnFileError", [](G o) { return o.GetRefreshGatherOnFileError() ? 1 : 0; }, 0,
       "3", 1, "1"},
      {"_QRNGather_UnsubscribeSiteOnDBError", [](G o) { return o.GetUnsubscribeSiteOnDBError() ? 1 : 0; }, 0,
       "yes", 0, "0"},
      {"_QRNGather_Use_Https", [](G o) { return o.GetTransferProtocol(); }, 2, "1", 1, nullptr},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.set + "'");
    // Some keys head two rows and settings last for the whole test, so the default can be checked
    // only while the key is absent. The second version count row finds the "7" that the correction
    // of "abc" left behind.
    if (Stored(c.key) == "<absent>") {
      EXPECT_EQ(c.get(options_), c.absent);
    }
    SetText(c.key, c.set);
    EXPECT_EQ(c.get(options_), c.read);
    EXPECT_EQ(Stored(c.key), c.writtenBack != nullptr ? c.writtenBack : c.set);
  }
}

TEST_F(GatherOptionsManagerTest, WithNoSettingsEveryValueHasItsDefault) {
  using G = const GatherOptionsManager&;
  // Counts and flags share this table with the durations, a flag converting to 0 or 1.
  const std::vector<std::pair<const char*, std::function<int64_t(G)>>> microseconds{
      {"active loop", [](G o) { return o.GetGatherMainActiveLoopDelay().Microseconds(); }},
      {"inactive loop", [](G o) { return o.GetGatherMainInactiveLoopDelay().Microseconds(); }},
      {"success interval", [](G o) { return o.GetConnectivityTestSuccessInterval().Microseconds(); }},
      {"failure interval", [](G o) { return o.GetConnectivityTestFailureInterval().Microseconds(); }},
      {"pre-gather", [](G o) { return o.GetPreGatherThreshold().Microseconds(); }},
      {"polling", [](G o) { return o.GetSiteVersionPollingPeriod().Microseconds(); }},
      {"upstream check", [](G o) { return o.GetUpstreamCheckPeriod().Microseconds(); }},
      {"versions", [](G o) { return o.GetNumVersionsToServe(); }},
      {"web UI versions", [](G o) { return o.GetNumWebUIVersionsToServe(); }},
      {"diff cache MB", [](G o) { return o.GetDiffCacheLimitMB(); }},
      {"conflicts", [](G o) { return o.GetResolveVersionConflicts(); }},
      {"failed as error", [](G o) { return o.GetLogGatherFailedAsError(); }},
      {"refresh", [](G o) { return o.GetRefreshGatherOnFileError(); }},
      {"unsubscribe", [](G o) { return o.GetUnsubscribeSiteOnDBError(); }},
      {"pings", [](G o) { return o.BroadcastDownloadPings(); }},
      {"protocol", [](G o) { return o.GetTransferProtocol(); }},
      {"connectivity result", [](G o) { return o.GetConnectivityTestResult(); }},
  };
  // Paired with the getters above by position, so a getter added there needs its value at the same
  // place here. The first seven are microseconds: 600000000 is ten minutes, 86400000000 one day
  // and 21600000000 six hours.
  const std::vector<int64_t> expected{
      1000000, 3000000, 600000000, 60000000, 86400000000, 1800000000, 21600000000, 7, 1,
      4,       1,       1,         0,        0,           1,          2,           0};
  // Ends the test before the loop can index past the shorter list.
  ASSERT_EQ(microseconds.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(microseconds[i].second(options_), expected[i]) << microseconds[i].first;
  // An absent URL setting gives a URL with empty text, not an exception.
  EXPECT_EQ(Str(options_.GetRelayUrl().Text()), "");
  EXPECT_EQ(Str(options_.GetDownloadMirrorUrl().Text()), "");
  // Reading defaults writes nothing.
  EXPECT_EQ(TestSupport::ReadFileBytes(settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config"), "");
}

// Covers settings that accept the whole 32-bit range and are multiplied afterwards. The largest
// minute count comes to 4294967295 * 60000000 = 257698037700000000 microseconds, which fits in
// int64_t but would wrap if the product were taken in 32 bits.
TEST_F(GatherOptionsManagerTest, TypedSettingsAreScaledInSixtyFourBits) {
  using G = const GatherOptionsManager&;
  constexpr int64_t kMinute = 60000000;
  constexpr int64_t kLargest = 4294967295;
  // The last element is what one stored unit is worth in the getter's answer: kMinute for minutes,
  // 1000 for milliseconds, 1 for a plain number. The value 7 marks the flag row, whose getter
  // turns true into 7.
  const std::vector<std::tuple<const char*, std::function<int64_t(G)>, int64_t>> cases{
      {"_QRNGather_ConnectivityTest_SuccessInterval",
       [](G o) { return o.GetConnectivityTestSuccessInterval().Microseconds(); }, kMinute},
      {"_QRNGather_ConnectivityTest_FailureInterval",
       [](G o) { return o.GetConnectivityTestFailureInterval().Microseconds(); }, kMinute},
      {"_QRNGather_Mirror_PreGatherThresholdMinutes",
       [](G o) { return o.GetPreGatherThreshold().Microseconds(); }, kMinute},
      {"_QRNGather_Mirror_SiteVersionPollingPeriod",
       [](G o) { return o.GetSiteVersionPollingPeriod().Microseconds(); }, kMinute},
      {"_QRNGather_Mirror_ActiveLoopDelayMilliseconds",
       [](G o) { return o.GetGatherMainActiveLoopDelay().Microseconds(); }, 1000},
      {"_QRNGather_Mirror_InactiveLoopDelayMilliseconds",
       [](G o) { return o.GetGatherMainInactiveLoopDelay().Microseconds(); }, 1000},
      {"_QRNRelay_GatherMirror_UpstreamCheckPeriodMinutes",
       [](G o) { return o.GetUpstreamCheckPeriod().Microseconds(); }, kMinute},
      {"_QRNRelay_GatherMirror_ResolveVersionConflicts", [](G o) { return o.GetResolveVersionConflicts(); },
       1},
      {"_QRNGather_Download_BroadcastPings", [](G o) { return o.BroadcastDownloadPings() ? 7 : 0; }, 7},
  };
  for (const auto& [key, get, unit] : cases) {
    SCOPED_TRACE(key);
    // Taken before any text is stored, so this is the default that the unreadable text further
    // down has to give again.
    const int64_t absent = get(options_);
    // Zero is a value of its own here and must not fall back to the default.
    SetText(key, "0");
    EXPECT_EQ(get(options_), 0);
    SetText(key, "4294967295");
    // The flag does not scale: 4294967295 just reads as true and gives 7, where a millisecond row
    // gives 4294967295000.
    EXPECT_EQ(get(options_), unit == 7 ? 7 : kLargest * unit);
    // Not a number: the default, and the text is left for the operator to see.
    SetText(key, "soon");
    EXPECT_EQ(get(options_), absent);
    EXPECT_EQ(Stored(key), "soon");
  }
}

// The check belongs to the getter, not to the write: storing a non-ASCII text succeeds, and the
// read then throws URLPathNonAscii.
TEST_F(GatherOptionsManagerTest, UrlTextsMustBeAscii) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> sources{
      {"relay URL", [](const std::string& t) { SetText("_QRNGather_Comm_ParentRelayURL", t); }},
      {"mirror URL",
       [](const std::string& t) {
         // The mirror URL lives in the gather service's own store under a plain name, so SetText
         // cannot reach it.
         ASSERT_TRUE(UnixPlatform::GatherServiceSettingStore().SetString(U8("DownloadMirror URL"), Ref(t)));
       }},
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].first);
    // Reads anew at each call, so each check sees the text stored just before it, and an exception
    // passes through to EXPECT_THROW.
    const auto get = [&] {
      return Str((i == 0 ? options_.GetRelayUrl() : options_.GetDownloadMirrorUrl()).Text());
    };
    sources[i].second("http://parent.example:8080/cgi-bin/relaylist");
    EXPECT_EQ(get(), "http://parent.example:8080/cgi-bin/relaylist");
    // The two escaped bytes are one accented letter in UTF-8, and both lie above 0x7F.
    sources[i].second("http://parent.example/caf\xC3\xA9");
    EXPECT_THROW(get(), URLPathNonAscii);
    // 0x7F is the last ASCII code, so it is accepted although it is a control character. The 0x80
    // tried next is the first value outside the range and is refused even as the only byte.
    sources[i].second("http://parent.example/\x7F");
    EXPECT_EQ(get(), "http://parent.example/\x7F");
    sources[i].second("\x80");
    EXPECT_THROW(get(), URLPathNonAscii);
  }
}

TEST_F(GatherOptionsManagerTest, ConnectivityResultSurvivesARestartAndAFailedWriteKeepsThePrevious) {
  options_.SetConnectivityTestResult(27);
  ConfigurationRegistryTesting::Reset(); // what a restart forgets
  // A new manager asked after the reset can have 27 only from the stored configuration, not from
  // anything options_ kept.
  EXPECT_EQ(GatherOptionsManager().GetConnectivityTestResult(), 27u);
  // The number is stored as decimal text, which the string getter of the same store can read back.
  EXPECT_EQ(Str(UnixPlatform::GatherServiceSettingStore().GetStringWithDefault(U8("ConnectivityTestResult"),
                                                                               U8(""))),
            "27");

  // A directory where the replacement file goes: no write can land, not even as root.
  const std::string blocker = settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config.tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  // The setter must neither throw nor keep the new number when the write fails. An exception here
  // would end the test.
  options_.SetConnectivityTestResult(0xFFFFFFFF);
  // Asked once as things stand and once after a reset, so that neither a remembered value nor the
  // stored one has moved on to the new number.
  EXPECT_EQ(options_.GetConnectivityTestResult(), 27u);
  ConfigurationRegistryTesting::Reset();
  EXPECT_EQ(options_.GetConnectivityTestResult(), 27u);
  // With the directory gone the same call succeeds, so a failed write does not block later ones.
  // The value is the largest 32-bit number and has to come back whole.
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  options_.SetConnectivityTestResult(0xFFFFFFFF);
  EXPECT_EQ(options_.GetConnectivityTestResult(), 0xFFFFFFFFu);
}

// Each write replaces the whole configuration file: the same word leaves the file as it is.
TEST_F(GatherOptionsManagerTest, AConnectivityResultAReadAlreadyGivesIsNotWritten) {
  const std::string config = settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  // Tells a rewrite from no write even when the bytes would be equal. The replacement is written
  // beside the old file and then takes its place, so both exist at once and two successive files
  // cannot share an inode number.
  const auto inode = [&config] {
    struct stat status {};
    // EXPECT_EQ and not ASSERT_EQ, because the fatal form compiles only in functions that return
    // void.
    EXPECT_EQ(::stat(config.c_str(), &status), 0);
    return status.st_ino;
  };
  // The getter gives 0 both for a missing word and for a stored 0. Reading the store with a
  // default of "<absent>" keeps the two apart.
  const auto stored = [] {
    return Str(UnixPlatform::GatherServiceSettingStore().GetStringWithDefault(U8("ConnectivityTestResult"),
                                                                              U8("<absent>")));
  };
  // Every write rewrites the operator's whole file: 0 is what an absent word reads as, so nothing changes.
  const ino_t untouched = inode();
  options_.SetConnectivityTestResult(0);
  EXPECT_EQ(stored(), "<absent>");
  EXPECT_EQ(inode(), untouched);
  options_.SetConnectivityTestResult(9);
  const ino_t second = inode();
  EXPECT_NE(second, untouched);
  options_.SetConnectivityTestResult(9);
  EXPECT_EQ(inode(), second);
  EXPECT_EQ(options_.GetConnectivityTestResult(), 9u);
  // This 0 is written, because a read now gives 9. What matters is whether the new number equals
  // the current answer, not whether it is 0.
  options_.SetConnectivityTestResult(0);
  EXPECT_EQ(stored(), "0");
  EXPECT_NE(inode(), second);
}

// With neither the certificate setting nor an install folder there is nothing to build a path
// from, and the getter throws instead of answering an empty path.
TEST_F(GatherOptionsManagerTest, CACertificateIsTheSettingElseTheReferenceBundle) {
  EXPECT_THROW(options_.GetCACert(), MissingRegistrySetting);
  const std::string install = settings_.Path() + "/install";
  SetNative("Razedaredu Riraro", "", "RazedareduRiraroFolder", install);
  // The path is put together from the install folder without looking at the disk: neither the
  // folder nor the bundle exists in this test.
  EXPECT_EQ(Str(options_.GetCACert().PathRef()), install + "/Reference/ca-bundle.crt");
  SetText("_QRNGather_CACert", "/etc/relay/bundle.pem");
  EXPECT_EQ(Str(options_.GetCACert().PathRef()), "/etc/relay/bundle.pem");
  // With the install folder emptied, the configured certificate is still answered, so the fallback
  // is not needed once the setting is there.
  SetNative("Razedaredu Riraro", "", "RazedareduRiraroFolder", "");
  EXPECT_EQ(Str(options_.GetCACert().PathRef()), "/etc/relay/bundle.pem");
}

// These getters only name a path and must leave the disk alone. A configured path is answered as
// it stands, with no folder name appended, and an empty setting counts as none.
TEST_F(GatherOptionsManagerTest, UncreatedLocationsTakeTheSettingWholeElseTheirDefault) {
  using G = const GatherOptionsManager&;
  const std::string storage = SetStorage();
  const std::string client = settings_.Path() + "/client";
  // The client action site falls back to a folder below the agent's storage, which is a different
  // application's setting from the relay's storage.
  SetNative("ZuzederidoZaziza", "GlobalOptions", "StoragePath", client);
  struct Case {
    const char* name;
    std::function<FileLocation(G)> get;
    // Each row brings its own writer, because two of the paths are settings read by key and the
    // third is a native registry value.
    std::function<void(const std::string&)> set;
    std::string fallback;
  };
  const Case cases[] = {
      {"unpack", [](G o) { return o.GetUnpackLocation(); },
       [](const std::string& t) { SetText("_QRNRelay_GatherService_UnpackDirectoryPath", t); },
       Str(UnixPlatform::TemporaryFileDirLocation().PathRef())},
      {"client action site", [](G o) { return o.GetClientActionSiteFolder(); },
       [](const std::string& t) { SetText("_QRNRelay_GatherMirror_ClientActionSiteFolder", t); },
       client + "/__QRNData/actionsite"},
      {"gather DB", [](G o) { return o.GetGatherDBDataPath(); },
       [](const std::string& t) { SetNative("Razedaredu Riraro", "GatherDB", "DataDirectoryPath", t); },
       storage + "/GatherDBData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(c.get(options_).PathRef()), c.fallback);
    // Present but empty has to give the same path as absent, otherwise a blank entry would turn
    // into an empty location.
    c.set("");
    EXPECT_EQ(Str(c.get(options_).PathRef()), c.fallback);
    const std::string set = settings_.Path() + "/set/" + c.name;
    c.set(set);
    EXPECT_EQ(Str(c.get(options_).PathRef()), set);
    // Having answered the configured path, the getter must not have made it.
    EXPECT_FALSE(TestSupport::Exists(set));
  }
  // The default paths were answered too, so their absence shows that the fallback creates nothing
  // either.
  EXPECT_FALSE(TestSupport::Exists(client + "/__QRNData"));
  EXPECT_FALSE(TestSupport::Exists(storage));
}

TEST_F(GatherOptionsManagerTest, AgentLocationFailsWithoutTheAgentStorageSetting) {
  // Relay storage is set first, so the failure can come only from the agent's own storage setting.
  SetStorage();
  try {
    // A try block instead of EXPECT_THROW, because the message is checked as well: it names the
    // application and the value but not the section.
    options_.GetClientActionSiteFolder();
    ADD_FAILURE() << "a location without the agent's storage setting";
  } catch (const MissingRegistrySetting& e) {
    EXPECT_EQ(Str(e.uwhat()), "ZuzederidoZaziza/StoragePath regkey missing");
  }
  // A configured folder needs no agent storage.
  SetText("_QRNRelay_GatherMirror_ClientActionSiteFolder", "/srv/actionsite");
  EXPECT_EQ(Str(options_.GetClientActionSiteFolder().PathRef()), "/srv/actionsite");
}

// Unlike the paths, where an empty text means the default, an empty group is a value of its own.
// The default "ipaddress" applies only while the key is absent.
TEST_F(GatherOptionsManagerTest, ThrottleGroupIsTheSettingWhenPresentEvenEmpty) {
  EXPECT_EQ(Str(options_.GetThrottleGroup().Ref()), "ipaddress");
  SetText("_QRNGather_Download_ThrottleGroup", "site");
  EXPECT_EQ(Str(options_.GetThrottleGroup().Ref()), "site");
  SetText("_QRNGather_Download_ThrottleGroup", "");
  EXPECT_EQ(Str(options_.GetThrottleGroup().Ref()), "");
}

TEST_F(GatherOptionsManagerTest, LocationsUnderStorageAreCreated) {
  // No storage path is set yet, so the inbox has nowhere to go. The same object succeeds below
  // once the setting exists, so the failure is not remembered.
  EXPECT_ANY_THROW(options_.GetInboxLocation());
  const std::string storage = settings_.Path() + "/storage";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("GlobalOptions"), U8("StoragePath"), Ref(storage)));
  struct stat s {};
  EXPECT_EQ(Str(options_.GetInboxLocation().PathRef()), storage + "/Mirror Server/inbox");
  // Asking for the location has created the directory, along with the missing levels above it.
  EXPECT_EQ(::stat((storage + "/Mirror Server/inbox").c_str(), &s), 0);
  EXPECT_EQ(Str(options_.GetRevocationLocation().PathRef()),
            storage + "/Mirror Server/RevocationList/RevocationList.pem");
  EXPECT_EQ(::stat((storage + "/Mirror Server/RevocationList").c_str(), &s), 0);
  // Only the folder that holds the revocation list is made. The list itself must not appear, since
  // the getter just names it.
  EXPECT_NE(::stat((storage + "/Mirror Server/RevocationList/RevocationList.pem").c_str(), &s), 0);
  EXPECT_EQ(Str(options_.GetWWWRootLocation().PathRef()), storage + "/wwwrootqrn");
  const std::string root = settings_.Path() + "/web";
  // A configured web root takes the place of the default folder: the answer is this path alone,
  // without wwwrootqrn added, and it is created as well.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8(""),
                                                  U8("wwwRootFolder"), Ref(root)));
  EXPECT_EQ(Str(options_.GetWWWRootLocation().PathRef()), root);
  EXPECT_EQ(::stat(root.c_str(), &s), 0);
}

TEST_F(GatherOptionsManagerTest, ANewInboxIsTheRelaysOwnAndAnExistingOneKeepsItsMode) {
  const std::string storage = SetStorage();
  const std::string inbox = storage + "/Mirror Server/inbox";
  // With a mask of 0 a new directory gets exactly the mode its creator asked for. Under a mask of
  // 022 the 0777 expected below would show up as 0755. The mask belongs to the whole process, so
  // the old one is kept to be put back.
  const mode_t mask = ::umask(0);
  struct stat s {};
  options_.GetInboxLocation();
  ASSERT_EQ(::stat(inbox.c_str(), &s), 0);
  // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type that
  // st_mode also carries.
  EXPECT_EQ(s.st_mode & 07777, 0700u);
  // The level above is an ordinary folder.
  ASSERT_EQ(::stat((storage + "/Mirror Server").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0777u);
  // Differs from the 0700 of a new inbox, so the second call would be caught if it set the mode of
  // a directory it merely found.
  ASSERT_EQ(::chmod(inbox.c_str(), 0750), 0);
  options_.GetInboxLocation();
  ASSERT_EQ(::stat(inbox.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0750u);
  ::umask(mask);
}

TEST_F(GatherOptionsManagerTest, ContentChainHangsBelowTheWebRootAndIsCreated) {
  const std::string storage = SetStorage();
  // An empty web root folder counts as unset, so the chain starts at wwwrootqrn below the storage
  // path.
  SetNative("Razedaredu Riraro", "", "wwwRootFolder", "");
  const std::string content = storage + "/wwwrootqrn/kvmirror/kvsites";
  EXPECT_EQ(Str(options_.GetContentLocation().PathRef()), content);
  EXPECT_TRUE(IsDirectory(content));
  // Both caches are children of the content directory and follow wherever it goes.
  EXPECT_EQ(Str(options_.GetGatherCacheLocation().PathRef()), content + "/gathercache");
  EXPECT_TRUE(IsDirectory(content + "/gathercache"));
  EXPECT_EQ(Str(options_.GetDiffCacheLocation().PathRef()), content + "/DiffCache");
  EXPECT_TRUE(IsDirectory(content + "/DiffCache"));
  // The configuration directory sits beside the inbox below the storage path and does not depend
  // on the web root.
  EXPECT_EQ(Str(options_.GetConfigLocation().PathRef()), storage + "/Mirror Server/config");
  EXPECT_TRUE(IsDirectory(storage + "/Mirror Server/config"));

  // A configured web root is taken whole; the change counts at the next call.
  const std::string root = settings_.Path() + "/srv/w";
  SetNative("Razedaredu Riraro", "", "wwwRootFolder", root);
  // The cache is asked for first after the change, so this one call has to make the new root and
  // all the levels down to the cache.
  EXPECT_EQ(Str(options_.GetGatherCacheLocation().PathRef()), root + "/kvmirror/kvsites/gathercache");
  EXPECT_TRUE(IsDirectory(root + "/kvmirror/kvsites/gathercache"));
  EXPECT_EQ(Str(options_.GetContentLocation().PathRef()), root + "/kvmirror/kvsites");
}

// A getter may not rely on having created its tree once. Each of the two cache getters is called
// after a part of the tree above it was deleted and has to build the missing levels again.
TEST_F(GatherOptionsManagerTest, ContentTreeRemovedWhileRunningIsMadeAgain) {
  const std::string storage = SetStorage();
  options_.GetContentLocation();
  // remove_all returns how many entries it deleted, so a count above zero proves the tree had
  // really been created.
  ASSERT_GT(std::filesystem::remove_all(storage + "/wwwrootqrn"), 0u);
  EXPECT_EQ(Str(options_.GetGatherCacheLocation().PathRef()),
            storage + "/wwwrootqrn/kvmirror/kvsites/gathercache");
  EXPECT_TRUE(IsDirectory(storage + "/wwwrootqrn/kvmirror/kvsites/gathercache"));
  // This time the cut is one level lower: the web root stays and only what hangs below it is gone.
  ASSERT_GT(std::filesystem::remove_all(storage + "/wwwrootqrn/kvmirror"), 0u);
  options_.GetDiffCacheLocation();
  EXPECT_TRUE(IsDirectory(storage + "/wwwrootqrn/kvmirror/kvsites/DiffCache"));
}

TEST_F(GatherOptionsManagerTest, StorageLocationsFailWithoutTheStorageSettingOrWithAFileInTheWay) {
  const std::vector<std::pair<const char*, std::function<FileLocation(const GatherOptionsManager&)>>> getters{
      {"inbox", [](const GatherOptionsManager& o) { return o.GetInboxLocation(); }},
      {"config", [](const GatherOptionsManager& o) { return o.GetConfigLocation(); }},
      {"revocation", [](const GatherOptionsManager& o) { return o.GetRevocationLocation(); }},
      {"web root", [](const GatherOptionsManager& o) { return o.GetWWWRootLocation(); }},
      {"content", [](const GatherOptionsManager& o) { return o.GetContentLocation(); }},
      {"gather cache", [](const GatherOptionsManager& o) { return o.GetGatherCacheLocation(); }},
      {"diff cache", [](const GatherOptionsManager& o) { return o.GetDiffCacheLocation(); }},
  };
  for (const auto& [name, get] : getters) {
    SCOPED_TRACE(name);
    // Caught by hand so that the message can be compared: all seven getters must name the relay's
    // storage path as the missing setting.
    try {
      get(options_);
      ADD_FAILURE() << "a location without the storage setting";
    } catch (const MissingRegistrySetting& e) {
      EXPECT_EQ(Str(e.uwhat()), "Razedaredu Riraro/StoragePath regkey missing");
    }
  }
  // A plain file where a level of the tree belongs: the file error, no location.
  const std::string storage = SetStorage();
  // The storage directory is made by hand so that plain files can be placed in it. A file at
  // wwwrootqrn blocks the web root, the content directory and both caches, and one at Mirror
  // Server blocks the inbox, the configuration and the revocation list.
  ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
  TestSupport::WriteFileBytes(storage + "/wwwrootqrn", "");
  TestSupport::WriteFileBytes(storage + "/Mirror Server", "");
  for (const auto& [name, get] : getters) {
    SCOPED_TRACE(name);
    // The file in the way is neither replaced nor worked around: each of the getters reports it as
    // FileFoundError.
    EXPECT_THROW(get(options_), FileFoundError);
  }
}

TEST_F(GatherOptionsManagerTest, ReportBufferDirectoriesAreMadePrivate) {
  const std::string storage = settings_.Path() + "/storage";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("GlobalOptions"), U8("StoragePath"), Ref(storage)));
  // Made beforehand with 0755, so the checks can show that an existing directory keeps its mode
  // while the levels created below it become 0700.
  ASSERT_EQ(::mkdir(storage.c_str(), 0755), 0);
  // With the mask cleared, 0700 in the results can come only from the mode the getters asked for,
  // not from the environment.
  const mode_t old = ::umask(0);
  const std::string normal = Str(options_.GetPackDBBufferDir().PathRef());
  const std::string fast = Str(options_.GetPackDBFastBufferDir().PathRef());
  // Two levels above the buffer directory are missing as well, so a configured path also needs its
  // parents made.
  const std::string set = settings_.Path() + "/elsewhere/x/BufferDir";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("PackDB"), U8("BufferDir"), Ref(set)));
  const std::string configured = Str(options_.GetPackDBBufferDir().PathRef());
  ::umask(old);
  EXPECT_EQ(normal, storage + "/PackDBData/BufferDir");
  EXPECT_EQ(fast, storage + "/PackDBData/FastBufferDir");
  EXPECT_EQ(configured, set);
  // Levels made on the way are checked along with the buffer directories: PackDBData and elsewhere
  // have to be 0700 too. This is stricter than for the inbox, whose parent is an ordinary folder.
  for (const auto& [path, bits] :
       std::vector<std::pair<std::string, mode_t>>{{storage, 0755},
                                                   {storage + "/PackDBData", 0700},
                                                   {normal, 0700},
                                                   {fast, 0700},
                                                   {settings_.Path() + "/elsewhere", 0700},
                                                   {set, 0700}}) {
    struct stat s {};
    ASSERT_EQ(::stat(path.c_str(), &s), 0) << path;
    EXPECT_EQ(s.st_mode & 07777, bits) << path;
  }
}

TEST_F(GatherOptionsManagerTest, DownloadSettingsDefaults) {
  using G = const GatherOptionsManager&;
  // Mixed units widened to one type: the retry interval of 600000000 microseconds is ten minutes,
  // the cache limit of 1073741824 bytes is 1024 MB, the cleaning interval is one hour and the
  // inactivity timeout 30 seconds.
  const std::vector<std::tuple<const char*, std::function<uint64_t(G)>, uint64_t>> cases{
      {"retry limit", [](G o) { return o.RetryLimit(); }, 5},
      {"retry interval", [](G o) { return o.RetryInterval().Microseconds(); }, 600000000},
      {"jobs", [](G o) { return o.MaxDownloadJobs(); }, 4294967295u},
      {"cache limit", [](G o) { return o.CacheLimitBytes(); }, 1073741824},
      {"cache age", [](G o) { return o.CacheMinAge().Microseconds(); }, 86400000000},
      {"cache clean", [](G o) { return o.CacheCleanInterval().Microseconds(); }, 3600000000},
      {"download service", [](G o) { return o.UseDownloadService(); }, 0},
      {"URL moniker", [](G o) { return o.UseURLMon(); }, 1},
      {"from parent", [](G o) { return o.DownloadFromParent(); }, 1},
      {"from internet", [](G o) { return o.DownloadFromInternet(); }, 1},
      {"inactivity", [](G o) { return o.InactivityTimeout().Microseconds(); }, 30000000},
      {"hash index", [](G o) { return o.GetHasHashIndex(); }, 0},
      {"URL index", [](G o) { return o.GetHasUrlIndex(); }, 0},
      {"indexer wait", [](G o) { return o.GetIndexerWaitTime(); }, 32},
  };
  for (const auto& [name, get, expected] : cases)
    EXPECT_EQ(get(options_), expected) << name;
  // Paths without a setting come back as empty locations and do not throw, so a caller has to test
  // for an empty path.
  EXPECT_EQ(Str(options_.GetHashIndexPath().PathRef()), "");
  EXPECT_EQ(Str(options_.GetUrlIndexPath().PathRef()), "");
  EXPECT_EQ(Str(options_.GetIndexerTriggerPath().PathRef()), "");
  // Reading defaults writes nothing.
  EXPECT_EQ(TestSupport::ReadFileBytes(settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config"), "");
}

TEST_F(GatherOptionsManagerTest, DownloadSettingsAreScaledInSixtyFourBitsAndCorrected) {
  using G = const GatherOptionsManager&;
  // The text holds the setting's own unit and the answer the scaled one: 5000 MB gives 5000 *
  // 1048576 = 5242880000 bytes, and an inactivity timeout of 7 seconds gives 7000000 microseconds.
  // Limits apply to the stored number before scaling, so the largest 32-bit count is accepted and
  // its text left as it is.
  const BoundedCase cases[] = {
      // 5000 MB is beyond 32 bits as bytes.
      {"_QRNGather_Download_CacheLimitMB", [](G o) { return o.CacheLimitBytes(); }, 1073741824, "5000",
       5242880000, nullptr},
      {"_QRNGather_Download_CacheLimitMB", [](G o) { return o.CacheLimitBytes(); }, 1073741824, "4294967295",
       4294967295ULL * 1048576, nullptr},
      {"_QRNGather_Download_RetryMinutes", [](G o) { return o.RetryInterval().Microseconds(); }, 600000000,
       "4294967295", 4294967295ULL * 60000000, nullptr},
      {"_QRNGather_Download_InactivityTimeout", [](G o) { return o.InactivityTimeout().Microseconds(); },
       30000000, "7", 7000000, nullptr},
      {"_QRNGather_Download_RetryLimit", [](G o) { return o.RetryLimit(); }, 5, "many", 5, "5"},
      {"_QRNGather_Download_MaxDownloadJobs", [](G o) { return o.MaxDownloadJobs(); }, 4294967295u, "0", 0,
       nullptr},
      {"_QRNGather_Indexer_WaitTime", [](G o) { return o.GetIndexerWaitTime(); }, 32, "99999999999",
       4294967295u, "4294967295"},
      {"_QRNGather_Comm_UseDownloadService", [](G o) { return o.UseDownloadService(); }, 0, "1", 1, nullptr},
      {"_QRNGather_Comm_UseUrlMoniker", [](G o) { return o.UseURLMon(); }, 1, "0", 0, nullptr},
      {"_QRNGather_Download_CheckParentFlag", [](G o) { return o.DownloadFromParent(); }, 1, "0", 0, nullptr},
      {"_QRNGather_Download_CheckInternetFlag", [](G o) { return o.DownloadFromInternet(); }, 1, "2", 1, "1"},
      {"_QRNGather_Download_HasUrlIndex", [](G o) { return o.GetHasUrlIndex(); }, 0, "1", 1, nullptr},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.set + "'");
    // The cache limit has two rows, and by the second one its key already holds "5000". Its
    // default can be checked in the first row only.
    if (Stored(c.key) == "<absent>") {
      EXPECT_EQ(c.get(options_), c.absent);
    }
    SetText(c.key, c.set);
    EXPECT_EQ(c.get(options_), c.read);
    EXPECT_EQ(Stored(c.key), c.writtenBack != nullptr ? c.writtenBack : c.set);
  }
}

TEST_F(GatherOptionsManagerTest, HashIndexReadsTheOlderKeyOnlyWhenTheNewOneIsAbsent) {
  struct Case {
    // An absent key and an empty text are different cases here, so absence needs a marker of its
    // own.
    const char* current; // nullptr: absent
    const char* legacy;
    bool flag;
  };
  // The row with "0" and "1" is the telling one: the newer key is present and says no, so the
  // older key must not be asked. A fallback that went by the value instead of by presence would
  // answer true.
  const Case flags[] = {
      {nullptr, nullptr, false}, {nullptr, "1", true}, {"0", "1", false},
      {"1", "0", true},          {"1", nullptr, true},
  };
  for (const Case& c : flags) {
    SCOPED_TRACE(std::string(c.current ? c.current : "-") + "/" + (c.legacy ? c.legacy : "-"));
    // Starts each row from nothing, since a key written by an earlier row would otherwise still be
    // present when the row needs it absent.
    ClearSettings();
    if (c.current)
      SetText("_QRNGather_Download_HasHashIndex", c.current);
    if (c.legacy)
      SetText("_QRNGather_Download_HasSha1Index", c.legacy);
    EXPECT_EQ(options_.GetHasHashIndex(), c.flag);
  }
  // The same rule for paths, again by presence: an empty newer path is the answer and does not
  // lead on to the older one. The flag member plays no part in these rows.
  const Case paths[] = {{nullptr, "/srv/sha1.idx", false},
                        {"", "/srv/sha1.idx", false},
                        {"/srv/hash.idx", "/srv/sha1.idx", false}};
  for (const Case& c : paths) {
    SCOPED_TRACE(std::string(c.current ? c.current : "-") + "/" + c.legacy);
    ClearSettings();
    if (c.current)
      SetText("_QRNGather_Download_HashIndexPath", c.current);
    SetText("_QRNGather_Download_Sha1IndexPath", c.legacy);
    EXPECT_EQ(Str(options_.GetHashIndexPath().PathRef()), c.current ? c.current : c.legacy);
  }
  SetText("_QRNGather_Download_UrlIndexPath", "/srv/url.idx");
  SetText("_QRNGather_Indexer_TriggerPath", "/srv/trigger");
  EXPECT_EQ(Str(options_.GetUrlIndexPath().PathRef()), "/srv/url.idx");
  EXPECT_EQ(Str(options_.GetIndexerTriggerPath().PathRef()), "/srv/trigger");
  // The hash index sees the options under its own interface.
  const HashIndexOptions& index = options_;
  EXPECT_EQ(Str(index.GetUrlIndexPath().PathRef()), "/srv/url.idx");
}

TEST_F(GatherOptionsManagerTest, ThrottleSettingsGatherTheSixGettersWidened) {
  // With nothing stored, the one call has to give the same defaults as the single getters: no
  // limit, the group "ipaddress" and dynamic throttling off.
  HTTPThrottleSettings none = options_.ThrottleSettings();
  EXPECT_EQ(none.bytesPerSecond, 0u);
  EXPECT_EQ(Str(none.throttleGroup.Ref()), "ipaddress");
  EXPECT_FALSE(none.dynamic.enabled);
  EXPECT_EQ(none.dynamic.maximumBytesPerSecond, 4294967295u);
  EXPECT_EQ(none.dynamic.minimumBytesPerSecond, 0u);
  EXPECT_EQ(none.dynamic.percentage, 0);

  // The largest 32-bit value has to arrive unchanged in the combined result.
  SetText("_QRNGather_Download_LimitBytesPerSecond", "4294967295");
  SetText("_QRNGather_Download_ThrottleGroup", "branch-7");
  SetText("_QRNGather_Download_DynamicThrottleEnabled", "3");
  SetText("_QRNGather_Download_DynamicThrottleMaxBytesPerSecond", "9000");
  SetText("_QRNGather_Download_DynamicThrottleMinBytesPerSecond", "1000");
  SetText("_QRNGather_Download_DynamicThrottlePercentage", "150");
  const HTTPThrottleSettings set = options_.ThrottleSettings();
  EXPECT_EQ(set.bytesPerSecond, 4294967295u);
  EXPECT_EQ(Str(set.throttleGroup.Ref()), "branch-7");
  EXPECT_TRUE(set.dynamic.enabled);
  EXPECT_EQ(set.dynamic.maximumBytesPerSecond, 9000u);
  EXPECT_EQ(set.dynamic.minimumBytesPerSecond, 1000u);
  EXPECT_EQ(set.dynamic.percentage, 100);
  // The correction of a single getter also happens through the combined call: 150 was read as 100,
  // and the stored text now says so.
  EXPECT_EQ(Stored("_QRNGather_Download_DynamicThrottlePercentage"), "100");
}

TEST_F(GatherOptionsManagerTest, DownloadLocationsHangBelowTheServerRootAndTheConfigDirectory) {
  const std::string storage = SetStorage();
  const std::string root = settings_.Path() + "/srv/root";
  SetText("_QRNRelay_HTTPServer_ServerRootPath", root);
  const std::string content = root + "/kvmirror/downloads";
  // The content and URL directories are only named, and the checks for absence come before the
  // next two getters, which create the content directory as a parent of their own.
  EXPECT_EQ(Str(options_.DownloadContentLocation().PathRef()), content);
  EXPECT_FALSE(TestSupport::Exists(content));
  EXPECT_EQ(Str(options_.DownloadURLLocation().PathRef()), content + "/ActionURLs");
  EXPECT_FALSE(TestSupport::Exists(content));
  // The cache and progress directories are created on request, including the server root above
  // them, which did not exist either.
  EXPECT_EQ(Str(options_.DownloadCacheLocation().PathRef()), content + "/sha1");
  EXPECT_TRUE(IsDirectory(content + "/sha1"));
  EXPECT_EQ(Str(options_.DownloadProgressLocation().PathRef()), content + "/ActiveDownloads");
  EXPECT_TRUE(IsDirectory(content + "/ActiveDownloads"));
  // Looked at again after its siblings were made, since creating them must not bring the URL
  // directory along.
  EXPECT_FALSE(TestSupport::Exists(content + "/ActionURLs"));

  const std::string config = storage + "/Mirror Server/config";
  const std::vector<std::pair<std::function<FileLocation(const GatherOptionsManager&)>, std::string>> files{
      {[](const GatherOptionsManager& o) { return o.DownloadStateLocation(); }, "DownloadState.db"},
      {[](const GatherOptionsManager& o) { return o.DownloadPluginDatabaseLocation(); },
       "DownloadPlugins.db"},
      {[](const GatherOptionsManager& o) { return o.DownloadCacheDatabaseLocation(); }, "DownloadCache.db"},
      {[](const GatherOptionsManager& o) { return o.DownloadWhitelistLocation(); }, "DownloadWhitelist.txt"},
  };
  for (const auto& [get, name] : files) {
    // Removes what the previous getter created, so each one has to make the configuration
    // directory by itself. On the first round there may be nothing to delete, which remove_all
    // reports as 0 and not as an error.
    std::filesystem::remove_all(storage);
    EXPECT_EQ(Str(get(options_).PathRef()), config + "/" + name);
    EXPECT_TRUE(IsDirectory(config)) << name;
    // The directory is made ready but the file is not: an empty file left here would look like an
    // existing database or list.
    EXPECT_FALSE(TestSupport::Exists(config + "/" + name));
  }
}

TEST_F(GatherOptionsManagerTest, AMovedContentDirectoryMovesEveryLocationBuiltOnIt) {
  // Overrides the content location alone. The three getters called below are inherited and must
  // reach it through the virtual call, so one that put the path together from the settings itself
  // would not answer below the moved root.
  class Moved : public GatherOptionsManager {
  public:
    explicit Moved(std::string root) : root_(std::move(root)) {}
    FileLocation DownloadContentLocation() const override { return FileLocation(Ref(root_)); }

  private:
    std::string root_;
  };
  const std::string root = settings_.Path() + "/moved";
  const Moved moved(root);
  EXPECT_EQ(Str(moved.DownloadCacheLocation().PathRef()), root + "/sha1");
  EXPECT_EQ(Str(moved.DownloadURLLocation().PathRef()), root + "/ActionURLs");
  EXPECT_EQ(Str(moved.DownloadProgressLocation().PathRef()), root + "/ActiveDownloads");
  EXPECT_TRUE(IsDirectory(root + "/ActiveDownloads"));
}

TEST_F(GatherOptionsManagerTest, DownloadURLPathsOnTheParent) {
  // No setting is stored in this test, so the paths on the parent do not depend on the local
  // server root or storage.
  EXPECT_EQ(Str(options_.BaseDownloadURLPath().Text()), "/kvmirror/downloads");
  // The identifiers include both ends of the 32-bit range: the largest has to be printed as an
  // unsigned number, not as -1.
  for (const auto& [id, path] : std::vector<std::pair<uint32_t, std::string>>{
           {42, "/kvmirror/downloads/ActionURLs/dl_42"},
           {0, "/kvmirror/downloads/ActionURLs/dl_0"},
           {4294967295u, "/kvmirror/downloads/ActionURLs/dl_4294967295"}})
    EXPECT_EQ(Str(options_.URLRequestURLPath(ActionID(id)).Text()), path);
  // One digest is written in capitals and the other in small letters, since the path must use
  // small letters whichever way the text came in. The algorithm name forms its own level of the
  // path, sha256 or sha1.
  const std::string sha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  const auto lower = [](std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(
      Str(options_.HashURLPath(MakeOpenSSLHashValueFromHex(TextView::Bytes(sha256), U8("sha256"))).Text()),
      "/kvmirror/downloads/sha256/" + lower(sha256));
  EXPECT_EQ(Str(options_.HashURLPath(MakeOpenSSLHashValueFromHex(TextView::Bytes(sha1), U8("sha1"))).Text()),
            "/kvmirror/downloads/sha1/" + sha1);
}

} // namespace

namespace {

// Every getter, its answer as text.
std::vector<std::pair<const char*, std::function<std::string(const GatherOptionsManager&)>>> AllGetters() {
  using G = const GatherOptionsManager&;
  // The entries below capture this helper by value, because they are returned and outlive the
  // local variable.
  const auto n = [](int64_t v) { return std::to_string(v); };
  // Text lets numbers, URLs and paths go through the same comparison. An entry added here also
  // needs a setting in WriteSettingsSet that changes its answer, or the rewrite test stops at its
  // check that the two sets can be told apart.
  return {
      {"limit", [n](G o) { return n(o.GetDownloadLimitBytesPerSecond()); }},
      {"group", [](G o) { return Str(o.GetThrottleGroup().Ref()); }},
      {"dynamic", [n](G o) { return n(o.GetDynamicThrottleEnabled()); }},
      {"dynamic max", [n](G o) { return n(o.GetDynamicThrottleMaxBytesPerSecond()); }},
      {"dynamic min", [n](G o) { return n(o.GetDynamicThrottleMinBytesPerSecond()); }},
      {"percentage", [n](G o) { return n(o.GetDynamicThrottlePercentage()); }},
      {"protocol", [n](G o) { return n(o.GetTransferProtocol()); }},
      {"relay URL", [](G o) { return Str(o.GetRelayUrl().Text()); }},
      {"failed as error", [n](G o) { return n(o.GetLogGatherFailedAsError()); }},
      {"success", [n](G o) { return n(o.GetConnectivityTestSuccessInterval().Microseconds()); }},
      {"failure", [n](G o) { return n(o.GetConnectivityTestFailureInterval().Microseconds()); }},
      {"pre-gather", [n](G o) { return n(o.GetPreGatherThreshold().Microseconds()); }},
      {"polling", [n](G o) { return n(o.GetSiteVersionPollingPeriod().Microseconds()); }},
      {"active", [n](G o) { return n(o.GetGatherMainActiveLoopDelay().Microseconds()); }},
      {"inactive", [n](G o) { return n(o.GetGatherMainInactiveLoopDelay().Microseconds()); }},
      {"upstream", [n](G o) { return n(o.GetUpstreamCheckPeriod().Microseconds()); }},
      {"conflicts", [n](G o) { return n(o.GetResolveVersionConflicts()); }},
      {"versions", [n](G o) { return n(o.GetNumVersionsToServe()); }},
      {"web UI versions", [n](G o) { return n(o.GetNumWebUIVersionsToServe()); }},
      {"diff MB", [n](G o) { return n(o.GetDiffCacheLimitMB()); }},
      {"refresh", [n](G o) { return n(o.GetRefreshGatherOnFileError()); }},
      {"unsubscribe", [n](G o) { return n(o.GetUnsubscribeSiteOnDBError()); }},
      {"CA", [](G o) { return Str(o.GetCACert().PathRef()); }},
      {"pings", [n](G o) { return n(o.BroadcastDownloadPings()); }},
      {"result", [n](G o) { return n(o.GetConnectivityTestResult()); }},
      {"mirror URL", [](G o) { return Str(o.GetDownloadMirrorUrl().Text()); }},
      {"inbox", [](G o) { return Str(o.GetInboxLocation().PathRef()); }},
      {"config", [](G o) { return Str(o.GetConfigLocation().PathRef()); }},
      {"revocation", [](G o) { return Str(o.GetRevocationLocation().PathRef()); }},
      {"web root", [](G o) { return Str(o.GetWWWRootLocation().PathRef()); }},
      {"content", [](G o) { return Str(o.GetContentLocation().PathRef()); }},
      {"gather cache", [](G o) { return Str(o.GetGatherCacheLocation().PathRef()); }},
      {"diff cache", [](G o) { return Str(o.GetDiffCacheLocation().PathRef()); }},
      {"unpack", [](G o) { return Str(o.GetUnpackLocation().PathRef()); }},
      {"action site", [](G o) { return Str(o.GetClientActionSiteFolder().PathRef()); }},
      {"gather DB", [](G o) { return Str(o.GetGatherDBDataPath().PathRef()); }},
      {"download content", [](G o) { return Str(o.DownloadContentLocation().PathRef()); }},
      {"buffer", [](G o) { return Str(o.GetPackDBBufferDir().PathRef()); }},
      {"fast buffer", [](G o) { return Str(o.GetPackDBFastBufferDir().PathRef()); }},
      {"download state", [](G o) { return Str(o.DownloadStateLocation().PathRef()); }},
      {"download cache", [](G o) { return Str(o.DownloadCacheLocation().PathRef()); }},
      {"retry limit", [n](G o) { return n(o.RetryLimit()); }},
      {"cache limit", [n](G o) { return n(static_cast<int64_t>(o.CacheLimitBytes())); }},
      {"from parent", [n](G o) { return n(o.DownloadFromParent()); }},
      {"hash index", [n](G o) { return n(o.GetHasHashIndex()); }},
      {"hash index path", [](G o) { return Str(o.GetHashIndexPath().PathRef()); }},
      {"throttle",
       [n](G o) {
         // Joins values of three settings into one answer, 1000group-a30 for the first set and
         // 2000group-b40 for the second. A result mixed from two files, such as 1000group-b40,
         // equals neither, so the combined call has to take its values from a single state of the
         // file.
         const HTTPThrottleSettings t = o.ThrottleSettings();
         return n(static_cast<int64_t>(t.bytesPerSecond)) + Str(t.throttleGroup.Ref()) +
                n(t.dynamic.percentage);
       }},
  };
}

// Writes one of two sets of settings, every value differing between them.
void WriteSettingsSet(const std::string& root, int which) {
  // The numbers chosen here lie within the range of their getters. One that needed correcting
  // would make a getter write to the file, which the rewrite test replaces on its own and expects
  // nobody else to touch.
  const std::string tag = which == 0 ? "a" : "b";
  const auto digit = [which](int a, int b) { return std::to_string(which == 0 ? a : b); };
  const auto text = [](const char* key, const std::string& value) {
    ASSERT_TRUE(SetSettingValueString(Ref(key), Ref(value))) << key;
  };
  const auto native = [](const char* application, const char* section, const char* name,
                         const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref(application), Ref(section),
                                                    Ref(name), Ref(value)))
        << name;
  };
  text("_QRNGather_Download_LimitBytesPerSecond", digit(1000, 2000));
  text("_QRNGather_Download_ThrottleGroup", "group-" + tag);
  text("_QRNGather_Download_DynamicThrottleEnabled", digit(0, 1));
  text("_QRNGather_Download_DynamicThrottleMaxBytesPerSecond", digit(5000, 6000));
  text("_QRNGather_Download_DynamicThrottleMinBytesPerSecond", digit(10, 20));
  text("_QRNGather_Download_DynamicThrottlePercentage", digit(30, 40));
  text("_QRNGather_Use_Https", digit(0, 1));
  text("_QRNGather_Comm_ParentRelayURL", "http://parent-" + tag + ".example/list");
  text("_QRNGather_Log_GatherFailedAsError", digit(0, 1));
  text("_QRNGather_ConnectivityTest_SuccessInterval", digit(11, 12));
  text("_QRNGather_ConnectivityTest_FailureInterval", digit(2, 3));
  text("_QRNGather_Mirror_PreGatherThresholdMinutes", digit(100, 200));
  text("_QRNGather_Mirror_SiteVersionPollingPeriod", digit(31, 32));
  text("_QRNGather_Mirror_ActiveLoopDelayMilliseconds", digit(500, 600));
  text("_QRNGather_Mirror_InactiveLoopDelayMilliseconds", digit(700, 800));
  text("_QRNRelay_GatherMirror_UpstreamCheckPeriodMinutes", digit(60, 70));
  text("_QRNRelay_GatherMirror_ResolveVersionConflicts", digit(0, 1));
  text("_QRNGather_Download_NumVersionsToServe", digit(3, 9));
  text("_QRNGather_Download_NumWebUIVersionsToServe", digit(2, 5));
  text("_QRNGather_Download_DiffCacheLimitMB", digit(10, 20));
  text("_QRNGather_RefreshGatherOnFileError", digit(0, 1));
  text("_QRNGather_UnsubscribeSiteOnDBError", digit(1, 0));
  text("_QRNGather_CACert", root + "/ca-" + tag + ".crt");
  text("_QRNGather_Download_BroadcastPings", digit(0, 1));
  ASSERT_TRUE(
      UnixPlatform::GatherServiceSettingStore().SetUInt32(U8("ConnectivityTestResult"), which == 0 ? 5 : 6));
  ASSERT_TRUE(UnixPlatform::GatherServiceSettingStore().SetString(U8("DownloadMirror URL"),
                                                                  Ref("http://mirror-" + tag + ".example/")));
  // Several answers hang on this one value: the inbox, the configuration directory, the revocation
  // list and the download state all move from storage-a to storage-b.
  native("Razedaredu Riraro", "GlobalOptions", "StoragePath", root + "/storage-" + tag);
  // Also moves the content directory and the gather and diff caches, which are built below the web
  // root.
  native("Razedaredu Riraro", "", "wwwRootFolder", root + "/web-" + tag);
  text("_QRNRelay_GatherService_UnpackDirectoryPath", root + "/unpack-" + tag);
  text("_QRNRelay_GatherMirror_ClientActionSiteFolder", root + "/action-" + tag);
  native("Razedaredu Riraro", "GatherDB", "DataDirectoryPath", root + "/db-" + tag);
  // Decides the download content and download cache locations, neither of which has a setting of
  // its own in this set.
  text("_QRNRelay_HTTPServer_ServerRootPath", root + "/serve-" + tag);
  native("Razedaredu Riraro", "PackDB", "BufferDir", root + "/buffer-" + tag);
  native("Razedaredu Riraro", "PackDB", "FastBufferDir", root + "/fast-" + tag);
  text("_QRNGather_Download_RetryLimit", digit(1, 2));
  text("_QRNGather_Download_CacheLimitMB", digit(5000, 6000));
  text("_QRNGather_Download_CheckParentFlag", digit(0, 1));
  text("_QRNGather_Download_HasHashIndex", digit(1, 0));
  text("_QRNGather_Download_HashIndexPath", root + "/hash-" + tag);
}

// Replaces the file whole, as an editor or a deployment tool would.
void ReplaceFile(const std::string& path, const std::string& bytes) {
  // Written in full under another name first, so the real path never shows a half-written file.
  TestSupport::WriteFileBytes(path + ".new", bytes);
  // A rename within one directory is atomic under POSIX: whoever opens the path gets the whole old
  // file or the whole new one.
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST_F(GatherOptionsManagerTest, GettersSeeTheOldOrTheNewFileWhileItIsRewritten) {
  const std::string config = settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  const auto getters = AllGetters();
  std::vector<std::string> answers[2];
  std::string files[2];
  // Applies each set in turn and keeps the bytes of the file and the answer of each getter. These
  // calls also create the directories of both sets before any reader thread starts.
  for (const int which : {0, 1}) {
    WriteSettingsSet(settings_.Path(), which);
    files[which] = TestSupport::ReadFileBytes(config);
    for (const auto& [name, get] : getters)
      answers[which].push_back(get(options_));
  }
  // A getter with the same answer for both files could not show which one it had read, and its
  // entry would prove nothing.
  for (std::size_t i = 0; i < getters.size(); ++i)
    ASSERT_NE(answers[0][i], answers[1][i]) << getters[i].first << " does not tell the files apart";
  // The answers read back what was set, so nothing was corrected and nobody but the writer changes the file.
  ASSERT_EQ(TestSupport::ReadFileBytes(config), files[1]);

  constexpr int kReaders = 16;
  constexpr int kRewrites = 100;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> passes{0};
  std::atomic<int> torn{0};
  // One list for each reader, written by that thread alone and read only after the joins, so no
  // lock is needed.
  std::vector<std::string> faults[kReaders];
  std::vector<std::thread> readers;
  // The index is captured by value because it changes as the loop goes on. The rest is captured by
  // reference and stays alive until the threads are joined below.
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      // The condition comes last, so a reader that starts late still makes one full pass.
      do {
        for (std::size_t i = 0; i < getters.size(); ++i) {
          std::string answer;
          try {
            answer = getters[i].second(options_);
          } catch (const std::exception& e) {
            // An exception leaving the thread function would end the whole process. Turned into
            // text it equals neither expected answer and is counted as a fault.
            answer = std::string("threw ") + e.what();
          }
          // Either answer is right, since a getter may run just before or just after a
          // replacement. Anything else was not read from one whole file.
          if (answer != answers[0][i] && answer != answers[1][i]) {
            ++torn;
            // Keeps at most five examples for each reader so the report stays short, while torn
            // counts them all.
            if (faults[r].size() < 5)
              faults[r].push_back(std::string(getters[i].first) + ": " + answer);
          }
        }
        ++passes;
      } while (!done.load());
    });
  for (int w = 0; w < kRewrites; ++w) {
    // The file holds the second set when the loop starts, so writing set 0 first makes each
    // rewrite a real change.
    ReplaceFile(config, files[w % 2]);
    // Let the readers run across every rewrite: wait for a round of passes, not for a time.
    const uint64_t target = passes.load() + kReaders;
    // Waits until sixteen more passes are finished in total. They need not come from sixteen
    // different readers, as a fast one may contribute several.
    while (passes.load() < target)
      std::this_thread::yield();
  }
  // Set only after the last wait, so the readers are still at work when the final file arrives.
  done = true;
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(torn.load(), 0);
  for (const auto& list : faults)
    for (const std::string& fault : list)
      ADD_FAILURE() << fault;

  // The last file counts once its time is past what was recorded.
  const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
  // UTIME_OMIT leaves the access time alone, and the modification time is moved a minute ahead.
  // Rewrites in quick succession can carry the same time, so without this the last one might not
  // stand out as a change.
  ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), later, 0), 0);
  // The last rewrite had w = 99, and 99 % 2 = 1, so the getters must now agree on the answers of
  // the second set, with no choice between old and new left.
  for (std::size_t i = 0; i < getters.size(); ++i)
    EXPECT_EQ(getters[i].second(options_), answers[(kRewrites - 1) % 2][i]) << getters[i].first;
}

} // namespace
