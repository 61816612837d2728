#include "gather/GatherOptionsManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/ClientSettings.h"
#include "config/InstallDirectories.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "platform/FileErrors.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

class GatherOptionsManagerTest : public ::testing::Test {
protected:
  static void SetText(const char* key, const std::string& value) {
    ASSERT_TRUE(SetSettingValueString(Ref(key), Ref(value)));
  }
  static void SetNative(const char* application, const char* section, const char* name,
                        const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref(application), Ref(section),
                                                    Ref(name), Ref(value)));
  }
  // Points the relay's storage setting below the temporary root and returns the path.
  std::string SetStorage() {
    const std::string storage = settings_.Path() + "/storage";
    SetNative("Razedaredu Riraro", "GlobalOptions", "StoragePath", storage);
    return storage;
  }
  static bool IsDirectory(const std::string& path) { return std::filesystem::is_directory(path); }
  static std::string Stored(const char* key) {
    CopiedUString<UTF8> text;
    bool exists = false;
    GetSettingValueString(Ref(key), text, exists);
    return exists ? Str(text.Ref()) : "<absent>";
  }

  TestSupport::SettingsRoot settings_;
  GatherOptionsManager options_;
};

TEST_F(GatherOptionsManagerTest, ThrottleGettersDefaultsBoundsAndCorrections) {
  struct Case {
    const char* key;
    std::function<uint64_t(const GatherOptionsManager&)> get;
    uint64_t absent;
    const char* set;
    uint64_t read;
    const char* writtenBack; // nullptr: left as it was
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.get(options_), c.absent);
    SetText(c.key, c.set);
    EXPECT_EQ(c.get(options_), c.read);
    EXPECT_EQ(Stored(c.key), c.writtenBack != nullptr ? c.writtenBack : c.set);
  }
}

TEST_F(GatherOptionsManagerTest, ThrottleGroupIsTheSettingWhenPresentEvenEmpty) {
  EXPECT_EQ(Str(options_.GetThrottleGroup().Ref()), "ipaddress");
  SetText("_QRNGather_Download_ThrottleGroup", "site");
  EXPECT_EQ(Str(options_.GetThrottleGroup().Ref()), "site");
  SetText("_QRNGather_Download_ThrottleGroup", "");
  EXPECT_EQ(Str(options_.GetThrottleGroup().Ref()), "");
}

TEST_F(GatherOptionsManagerTest, LocationsUnderStorageAreCreated) {
  EXPECT_ANY_THROW(options_.GetInboxLocation());
  const std::string storage = settings_.Path() + "/storage";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("GlobalOptions"), U8("StoragePath"), Ref(storage)));
  struct stat s {};
  EXPECT_EQ(Str(options_.GetInboxLocation().PathRef()), storage + "/Mirror Server/inbox");
  EXPECT_EQ(::stat((storage + "/Mirror Server/inbox").c_str(), &s), 0);
  EXPECT_EQ(Str(options_.GetRevocationLocation().PathRef()),
            storage + "/Mirror Server/RevocationList/RevocationList.pem");
  EXPECT_EQ(::stat((storage + "/Mirror Server/RevocationList").c_str(), &s), 0);
  EXPECT_NE(::stat((storage + "/Mirror Server/RevocationList/RevocationList.pem").c_str(), &s), 0);
  EXPECT_EQ(Str(options_.GetWWWRootLocation().PathRef()), storage + "/wwwrootqrn");
  const std::string root = settings_.Path() + "/web";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8(""),
                                                  U8("wwwRootFolder"), Ref(root)));
  EXPECT_EQ(Str(options_.GetWWWRootLocation().PathRef()), root);
  EXPECT_EQ(::stat(root.c_str(), &s), 0);
}

TEST_F(GatherOptionsManagerTest, ContentChainHangsBelowTheWebRootAndIsCreated) {
  const std::string storage = SetStorage();
  const std::string content = storage + "/wwwrootqrn/kvmirror/kvsites";
  EXPECT_EQ(Str(options_.GetContentLocation().PathRef()), content);
  EXPECT_TRUE(IsDirectory(content));
  EXPECT_EQ(Str(options_.GetGatherCacheLocation().PathRef()), content + "/gathercache");
  EXPECT_TRUE(IsDirectory(content + "/gathercache"));
  EXPECT_EQ(Str(options_.GetDiffCacheLocation().PathRef()), content + "/DiffCache");
  EXPECT_TRUE(IsDirectory(content + "/DiffCache"));
  EXPECT_EQ(Str(options_.GetConfigLocation().PathRef()), storage + "/Mirror Server/config");
  EXPECT_TRUE(IsDirectory(storage + "/Mirror Server/config"));

  // A configured web root is taken whole; the change counts at the next call.
  const std::string root = settings_.Path() + "/srv/w";
  SetNative("Razedaredu Riraro", "", "wwwRootFolder", root);
  EXPECT_EQ(Str(options_.GetGatherCacheLocation().PathRef()), root + "/kvmirror/kvsites/gathercache");
  EXPECT_TRUE(IsDirectory(root + "/kvmirror/kvsites/gathercache"));
  EXPECT_EQ(Str(options_.GetContentLocation().PathRef()), root + "/kvmirror/kvsites");
}

TEST_F(GatherOptionsManagerTest, ContentTreeRemovedWhileRunningIsMadeAgain) {
  const std::string storage = SetStorage();
  options_.GetContentLocation();
  ASSERT_GT(std::filesystem::remove_all(storage + "/wwwrootqrn"), 0u);
  EXPECT_EQ(Str(options_.GetGatherCacheLocation().PathRef()),
            storage + "/wwwrootqrn/kvmirror/kvsites/gathercache");
  EXPECT_TRUE(IsDirectory(storage + "/wwwrootqrn/kvmirror/kvsites/gathercache"));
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
    try {
      get(options_);
      ADD_FAILURE() << "a location without the storage setting";
    } catch (const MissingRegistrySetting& e) {
      EXPECT_EQ(Str(e.uwhat()), "Razedaredu Riraro/StoragePath regkey missing");
    }
  }
  // A plain file where a level of the tree belongs: the file error, no location.
  const std::string storage = SetStorage();
  ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
  TestSupport::WriteFileBytes(storage + "/wwwrootqrn", "");
  TestSupport::WriteFileBytes(storage + "/Mirror Server", "");
  for (const auto& [name, get] : getters) {
    SCOPED_TRACE(name);
    EXPECT_THROW(get(options_), FileFoundError);
  }
}

TEST_F(GatherOptionsManagerTest, ReportBufferDirectoriesAreMadePrivate) {
  const std::string storage = settings_.Path() + "/storage";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("GlobalOptions"), U8("StoragePath"), Ref(storage)));
  ASSERT_EQ(::mkdir(storage.c_str(), 0755), 0);
  const mode_t old = ::umask(0);
  const std::string normal = Str(options_.GetPackDBBufferDir().PathRef());
  const std::string fast = Str(options_.GetPackDBFastBufferDir().PathRef());
  const std::string set = settings_.Path() + "/elsewhere/x/BufferDir";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("PackDB"), U8("BufferDir"), Ref(set)));
  const std::string configured = Str(options_.GetPackDBBufferDir().PathRef());
  ::umask(old);
  EXPECT_EQ(normal, storage + "/PackDBData/BufferDir");
  EXPECT_EQ(fast, storage + "/PackDBData/FastBufferDir");
  EXPECT_EQ(configured, set);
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

} // namespace
