#include "downloads/DownloadStateUpgrader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/ClientSettings.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestFile.h"
#include "gather/GatherOptionsManager.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;
using S = DownloadStatus;

const std::string kSha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

FileLocation Loc(const std::string& path) {
  return FileLocation(TextView::Ref(path));
}
URL Url(const std::string& text) {
  return URL(TextView::Ref(text));
}

class DownloadStateUpgraderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(settingsRoot_.Path() + "/storage")));
    ASSERT_TRUE(SetSettingValueString(U8("_QRNRelay_HTTPServer_ServerRootPath"),
                                      Ref(settingsRoot_.Path() + "/root")));
    InitializeDownloadState(settings_, false);
    content_ = Str(settings_.DownloadContentLocation().PathRef());
    cacheDir_ = Str(settings_.DownloadCacheLocation().PathRef());
    std::filesystem::create_directories(cacheDir_);
    std::filesystem::create_directories(inbox_);
    cache_ = std::make_unique<DownloadCache>(settings_.DownloadCacheLocation(),
                                             settings_.DownloadCacheDatabaseLocation(), 1u << 30,
                                             TimeInterval::Zero());
    upgrader_ = std::make_unique<DownloadStateUpgrader>(settings_, *cache_, Loc(inbox_), stop_);
    state_ = std::make_unique<DownloadState>(settings_);
  }
  void TearDown() override {
    state_.reset();
    upgrader_.reset();
    cache_.reset();
  }

  // An old action folder: its request file listing `count` downloads, and the given entries.
  std::string OldFolder(const std::string& name, uint32_t count, const std::vector<std::string>& entries) {
    const std::string folder = content_ + "/" + name;
    std::filesystem::create_directories(folder);
    const ActionID action(static_cast<uint32_t>(std::stoul(name)));
    std::vector<T> targets;
    for (uint32_t i = 1; i <= count; ++i)
      targets.push_back(T::Indexed(action, i, Url("http://h/" + std::to_string(i)), {}, {}));
    if (count > 0)
      TestSupport::WriteFileBytes(folder + "/dl_" + name,
                                  Str(WriteDownloadRequestFile(action, targets).Ref()));
    for (const std::string& e : entries)
      TestSupport::WriteFileBytes(folder + "/" + e, "");
    return folder;
  }
  T Indexed(uint32_t action, uint32_t index) const {
    for (const T& t : state_->GetIndexedDownloads(ActionID(action)))
      if (t.Index() && *t.Index() == index)
        return t;
    ADD_FAILURE() << "no download " << index << " of " << action;
    return T::URLRequest(ActionID(action));
  }

  TestSupport::SettingsRoot settingsRoot_;
  GatherOptionsManager options_;
  RelayDownloadSettings settings_{options_};
  TestSupport::TempDir dir_;
  std::string inbox_ = dir_ / "inbox";
  std::string content_;
  std::string cacheDir_;
  UnixPlatform::Event stop_;
  std::unique_ptr<DownloadCache> cache_;
  std::unique_ptr<DownloadStateUpgrader> upgrader_;
  std::unique_ptr<DownloadState> state_;
};

TEST_F(DownloadStateUpgraderTest, CompletedFolderRecordsDigestAndSizeAndGoes) {
  // Action 123 had three downloads: 1 by SHA-1, 2 by both digests (SHA-256 wins), 3 without any.
  const std::string folder =
      OldFolder("123", 3, {"sha1_1_" + kSha1Hex, "sha1_2_" + kSha1Hex, "sha256_2_" + kSha256Hex});
  std::filesystem::create_directories(folder + "/0");
  TestSupport::WriteFileBytes(cacheDir_ + "/" + kSha1Hex, "twelve bytes");
  upgrader_->DoWork();

  EXPECT_FALSE(TestSupport::Exists(folder));
  EXPECT_EQ(state_->GetStatus(T::URLRequest(ActionID(123)))->state, S::COMPLETED);
  for (uint32_t i = 1; i <= 3; ++i)
    EXPECT_EQ(state_->GetStatus(Indexed(123, i))->state, S::COMPLETED) << i;
  EXPECT_EQ(state_->GetHash(ActionID(123), 1)->AsHexString(), kSha1Hex);
  EXPECT_EQ(state_->GetHash(ActionID(123), 1)->GetAlgorithmName(), Ref("sha1"));
  EXPECT_EQ(*state_->GetSize(ActionID(123), 1), 12u);
  EXPECT_EQ(state_->GetHash(ActionID(123), 2)->AsHexString(), kSha256Hex);
  EXPECT_FALSE(state_->GetSize(ActionID(123), 2)) << "no cache file of that name";
  EXPECT_FALSE(state_->GetHash(ActionID(123), 3));
  EXPECT_TRUE(TestSupport::Exists(cacheDir_ + "/" + kSha1Hex)) << "the cache is only read";
}

TEST_F(DownloadStateUpgraderTest, PendingAndFailedFoldersRecordTheOldFailure) {
  struct Case {
    const char* marker;
    bool retryable;
  };
  for (const Case& c : {Case{"pending", true}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.marker ? c.marker : "neither");
    state_->Clear();
    const std::string folder = OldFolder("123", 2, {"sha1_2_nothex"});
    if (c.marker != nullptr)
      std::filesystem::create_directories(folder + "/" + c.marker);
    TestSupport::WriteFileBytes(folder + "/lastFailure", "connection refused \xc3\xa9");
    upgrader_ = std::make_unique<DownloadStateUpgrader>(settings_, *cache_, Loc(inbox_), stop_);
    upgrader_->DoWork();
    EXPECT_FALSE(TestSupport::Exists(folder));
    EXPECT_EQ(state_->GetStatus(T::URLRequest(ActionID(123)))->state, S::COMPLETED);
    const NullOr<S> first = state_->GetStatus(Indexed(123, 1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, S::FAILED);
    ASSERT_TRUE(first->error);
    EXPECT_EQ(first->error->Code(), DownloadError::Generic);
    EXPECT_EQ(Str(first->error->Text()), "connection refused \xc3\xa9");
    EXPECT_EQ(first->retryCount < settings_.RetryLimit(), c.retryable) << first->retryCount;
    // A digest name that does not decode: that download fails with the decoding error instead.
    const NullOr<S> second = state_->GetStatus(Indexed(123, 2));
    EXPECT_EQ(second->state, S::FAILED);
    EXPECT_NE(Str(second->error->Text()), "connection refused \xc3\xa9");
    EXPECT_FALSE(Str(second->error->Text()).empty());
  }
}

TEST_F(DownloadStateUpgraderTest, OnlyActionNumbersAreOldFolders) {
  struct Case {
    const char* name;
    bool taken;
  };
  const std::vector<Case> cases{{"12a", false}, {"+12", false}, {"4294967296", false}, {"-1", false},
                                {" 7", false},  {"", false},    {"\37712", false},     {"4294967295", true},
                                {"0012", true}, {"0", true}};
  for (const Case& c : cases) {
    if (*c.name != 0)
      std::filesystem::create_directories(content_ + "/" + c.name);
    EXPECT_EQ(static_cast<bool>(DownloadStateUpgrader::ReadActionNumber(TextView::Ref(c.name))), c.taken)
        << c.name;
  }
  // A file with a number for a name is no folder.
  TestSupport::WriteFileBytes(content_ + "/77", "");
  upgrader_->DoWork();
  for (const Case& c : cases) {
    if (*c.name != 0) {
      EXPECT_EQ(TestSupport::Exists(content_ + "/" + c.name), !c.taken) << c.name;
    }
  }
  EXPECT_TRUE(TestSupport::Exists(content_ + "/77"));
  EXPECT_TRUE(TestSupport::Exists(cacheDir_));
  // No request file in those folders: nothing recorded.
  EXPECT_TRUE(state_->GetAllActionIDs().empty());
  EXPECT_FALSE(state_->GetStatus(T::URLRequest(ActionID(4294967295u))));
}

TEST_F(DownloadStateUpgraderTest, InboxFilesAreReadUnlessTheListIsComplete) {
  const std::vector<T> list{T::Indexed(ActionID(77), 1, Url("http://h/a"), {}, {}),
                            T::Indexed(ActionID(77), 2, Url("http://h/b"), {}, {})};
  TestSupport::WriteFileBytes(inbox_ + "/dl_77", Str(WriteDownloadRequestFile(ActionID(77), list).Ref()));
  TestSupport::WriteFileBytes(inbox_ + "/dl_78", "not a request file at all");
  TestSupport::WriteFileBytes(inbox_ + "/dl_x7", "stays");
  std::filesystem::create_directories(inbox_ + "/dl_79");
  state_->MarkCompleted(T::URLRequest(ActionID(78)));

  upgrader_->DoWork();
  EXPECT_EQ(state_->GetStatus(T::URLRequest(ActionID(77)))->state, S::COMPLETED);
  EXPECT_EQ(state_->GetIndexedDownloads(ActionID(77)), list);
  EXPECT_EQ(state_->GetStatus(list[0])->state, S::NEW);
  // 78's list was complete: deleted unread (it would not parse).
  EXPECT_EQ(TestSupport::Entries(inbox_), (std::vector<std::string>{"dl_79", "dl_x7"}));
  EXPECT_FALSE(upgrader_->IsFinished());
  upgrader_->DoWork();
  EXPECT_TRUE(upgrader_->IsFinished());
}

TEST_F(DownloadStateUpgraderTest, AnUnreadableInboxListStaysAndReachesTheCaller) {
  TestSupport::WriteFileBytes(inbox_ + "/dl_5", "garbage");
  EXPECT_ANY_THROW(upgrader_->DoWork());
  EXPECT_TRUE(TestSupport::Exists(inbox_ + "/dl_5"));
  EXPECT_FALSE(state_->GetStatus(T::URLRequest(ActionID(5))));
}

TEST_F(DownloadStateUpgraderTest, SlicesEndAfterTheirWorkTimeAndTheFirstEmptyOneEndsTheUpgrade) {
  OldFolder("1", 1, {"0"});
  OldFolder("2", 1, {"0"});
  const std::vector<T> list{T::Indexed(ActionID(9), 1, Url("http://h/a"), {}, {})};
  TestSupport::WriteFileBytes(inbox_ + "/dl_9", Str(WriteDownloadRequestFile(ActionID(9), list).Ref()));
  // Any work at all outlasts a zero work time: one folder per slice, and the inbox waits.
  upgrader_->SetWorkTime(TimeInterval::Zero());
  upgrader_->DoWork();
  EXPECT_FALSE(TestSupport::Exists(content_ + "/1"));
  EXPECT_TRUE(TestSupport::Exists(content_ + "/2"));
  EXPECT_TRUE(TestSupport::Exists(inbox_ + "/dl_9"));
  upgrader_->DoWork();
  EXPECT_FALSE(TestSupport::Exists(content_ + "/2"));
  EXPECT_TRUE(TestSupport::Exists(inbox_ + "/dl_9"));
  upgrader_->SetWorkTime(60 * TimeInterval::Second());
  upgrader_->DoWork();
  EXPECT_FALSE(TestSupport::Exists(inbox_ + "/dl_9"));
  EXPECT_FALSE(upgrader_->IsFinished());
  upgrader_->DoWork();
  ASSERT_TRUE(upgrader_->IsFinished());
  // Finished for good: a folder made now is not visited.
  OldFolder("3", 1, {"0"});
  upgrader_->DoWork();
  EXPECT_TRUE(TestSupport::Exists(content_ + "/3"));
}

TEST_F(DownloadStateUpgraderTest, StopEndsTheSliceAfterTheCurrentFolder) {
  OldFolder("1", 1, {"0"});
  OldFolder("2", 1, {"0"});
  stop_.SetEvent();
  upgrader_->DoWork();
  EXPECT_FALSE(TestSupport::Exists(content_ + "/1"));
  EXPECT_TRUE(TestSupport::Exists(content_ + "/2"));
  stop_.ResetEvent();
  upgrader_->DoWork();
  EXPECT_FALSE(TestSupport::Exists(content_ + "/2"));
}

TEST_F(DownloadStateUpgraderTest, LinkedFolderLosesOnlyTheLink) {
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  TestSupport::WriteFileBytes(outside + "/dl_44", "+\r\n44\r\n");
  TestSupport::WriteFileBytes(outside + "/keep", "k");
  std::filesystem::create_directory_symlink(outside, content_ + "/44");
  upgrader_->DoWork();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(content_ + "/44")));
  EXPECT_EQ(TestSupport::Entries(outside), (std::vector<std::string>{"dl_44", "keep"}));
}

} // namespace
