/*
 * Drives the upload manager against python3 parents on loopback and checks the posts they logged,
 * the waits DoWork returned and the messages reported. A manager starts paused, so most tests play
 * the worker themselves: a DoWork with no file left in the list scans the buffer's "sha1"
 * directory, and the following ones send a chunk each. An accepted file is deleted and the list
 * moves on; a refused one is tried again from its start, and a failed step skips to the next file,
 * both with a growing wait. The last test resumes the manager and lets its own thread do the work.
 */
#include "reports/UploadManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/TemporaryFile.h"
#include "reports/UploadManagerTestSupport.h"
#include "reports/UploadPacing.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace UploadTestSupport;

constexpr time_t kHour = 3600;

// Joins the gtest fixture with UploadFixture, so that a test calls Setting, Put and Make directly
// and gets its own temporary directories.
class UploadManagerTest : public ::testing::Test, public UploadFixture {
protected:
  // Steps until the list is done with (or at most 40); the waits returned.
  std::vector<uint32_t> StepThroughList(UploadManager& manager) {
    std::vector<uint32_t> waits;
    // The body runs before the index is looked at, so on a new manager the first step is the scan
    // and the uploads follow in the same call. The limit of 40 ends the loop if a file never gets
    // done.
    do {
      waits.push_back(manager.DoWork());
      EXPECT_EQ(Entries(chunks), std::vector<std::string>{}) << "a chunk or answer file stayed";
    } while (manager.CurrentIndex() < manager.FileList().size() && waits.size() < 40);
    return waits;
  }
};

TEST_F(UploadManagerTest, OnlyAParentURLSetToTheEmptyTextMakesTheRoot) {
  EXPECT_FALSE(UploadManager::IsRootServer(U8("QRNRelay"))) << "absent";
  Setting("ParentURL", "");
  EXPECT_TRUE(UploadManager::IsRootServer(U8("QRNRelay")));
  EXPECT_FALSE(UploadManager::IsRootServer(U8("OtherApp"))) << "another application's section";
  // The answer changes with the setting from one call to the next, so the setting may not be read
  // once and kept.
  Setting("ParentURL", "/cgi-bin/kventerprise/postfile.exe");
  EXPECT_FALSE(UploadManager::IsRootServer(U8("QRNRelay")));
}

TEST_F(UploadManagerTest, WithoutAParentHostOrRequesterAStepOnlyWaits) {
  // A file is waiting, so the empty list below shows that the scan was left out and not that it
  // found nothing.
  Put("aa", "x");
  const auto manager = Make("");
  // An idle relay without a parent does not wake for it: the host or requester that comes wakes the worker.
  EXPECT_EQ(manager->DoWork(), UploadPacing::kMaximumStepWait);
  EXPECT_TRUE(manager->FileList().empty()) << "nothing scanned";
  manager->SetParentRelayHost(U8("http://127.0.0.1:1"));
  // Now the host is there and the requester is not; either one missing is enough to hold the step
  // back.
  manager->SetRequester(nullptr);
  EXPECT_EQ(manager->DoWork(), UploadPacing::kMaximumStepWait);
  EXPECT_TRUE(manager->FileList().empty());
}

TEST_F(UploadManagerTest, ScanListsTheHashDirectoryOldestFirstAndSweepsStaleUnfinishedFiles) {
  const time_t now = std::time(nullptr);
  // The times are seconds since 1970 and give the order bb, cc, aa, which differs from the order
  // of the names. Old as they are, these files are not swept: age counts only against the
  // unfinished ones.
  Put("aa", "a", 30);
  Put("bb", "b", 10);
  Put("cc", "c", 20);
  // Two hours apart, on either side of the age at which an unfinished file is removed.
  const std::string stale = Put("_stale", "s", now - 73 * kHour);
  const std::string recent = Put("_recent", "r", now - 71 * kHour);
  // None of these may be listed: the scan neither goes down into "sub" nor looks beside the hash
  // directory.
  std::filesystem::create_directories(sha1 + "/sub");
  TestSupport::WriteFileBytes(sha1 + "/sub/dd", "d");
  std::filesystem::create_directories(buffer + "/other");
  TestSupport::WriteFileBytes(buffer + "/other/ee", "e");
  TestSupport::WriteFileBytes(buffer + "/ff", "f");

  const PostFileParent parent(work / "parent");
  const auto manager = Make(parent.Url());
  EXPECT_TRUE(IsScanWait(manager->BuildFileList()));
  std::vector<std::string> listed;
  for (const FileItem& item : manager->FileList())
    listed.push_back(Str(item.Name().NameURef()));
  EXPECT_EQ(listed, (std::vector<std::string>{"bb", "cc", "aa"}));
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(recent));

  StepThroughList(*manager);
  // The range is first byte, last byte and total size, with the last byte included, so a file of
  // one byte is 0,0,1.
  EXPECT_EQ(parent.Posts(), (std::vector<std::string>{"bb 0,0,1", "cc 0,0,1", "aa 0,0,1"}));
  EXPECT_EQ(Entries(sha1).size(), 2u) << "_recent and sub stay";

  // A buffer without its hash directory scans as an empty one.
  std::filesystem::remove_all(sha1);
  // The list is used up, so this step scans again.
  EXPECT_TRUE(IsScanWait(manager->DoWork()));
  EXPECT_TRUE(manager->FileList().empty());
}

TEST(UploadManager, ChunksFollowTheSettingAndTheParentsAnnouncedSize) {
  const struct {
    std::size_t size;
    const char* chunkSetting; // nullptr: the default
    int announced;            // the parent's chunk size
    // The first chunk is at most 200 bytes whatever the settings. Later ones take the set or
    // announced size, but a size of 100 or 500 is raised to 1024 (200 to 1223), while 4096 is used
    // as it is (200 to 4295).
    std::vector<std::string> ranges;
  } cases[] = {
      {150, nullptr, 0, {"0,149,150"}},
      {1000, nullptr, 0, {"0,199,1000", "200,999,1000"}},
      {3000, "100", 0, {"0,199,3000", "200,1223,3000", "1224,2247,3000", "2248,2999,3000"}},
      {3000, nullptr, 500, {"0,199,3000", "200,1223,3000", "1224,2247,3000", "2248,2999,3000"}},
      {10000, nullptr, 4096, {"0,199,10000", "200,4295,10000", "4296,8391,10000", "8392,9999,10000"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that settings, held files and log lines do not carry over to
    // the next.
    UploadFixture fixture;
    if (c.chunkSetting != nullptr)
      fixture.Setting("ChunkSize", c.chunkSetting);
    const PostFileParent parent(fixture.work / "parent");
    parent.Script("{\"chunk\": " + std::to_string(c.announced) + "}");
    const std::string bytes = Pattern(c.size);
    const std::string path = fixture.Put("0123abcd", bytes);
    const auto manager = fixture.Make(parent.Url());
    // This step only scans; its wait stays out of the list below, which then has one entry per
    // chunk.
    ASSERT_TRUE(IsScanWait(manager->DoWork()));
    std::vector<uint32_t> waits;
    while (manager->CurrentIndex() < manager->FileList().size() && waits.size() < 10) {
      waits.push_back(manager->DoWork());
      EXPECT_EQ(Entries(fixture.chunks), std::vector<std::string>{});
    }

    std::vector<std::string> expected;
    for (const std::string& r : c.ranges)
      expected.push_back("0123abcd " + r);
    EXPECT_EQ(parent.Posts(), expected) << c.size;
    // Unthrottled: every accepted chunk waits the minimum.
    EXPECT_EQ(waits, std::vector<uint32_t>(c.ranges.size(), 100)) << c.size;
    EXPECT_EQ(TestSupport::ReadFileBytes(parent.Held("0123abcd")), bytes) << c.size;
    EXPECT_FALSE(Exists(path)) << c.size;
    EXPECT_EQ(
        fixture.log.Messages(),
        (std::vector<std::string>{"Starting upload of file '0123abcd' of size " + std::to_string(c.size),
                                  "Successfully uploaded file '" + path + "'"}));
    const std::string n = std::to_string(c.size);
    const std::string progress = Str(manager->GetUploadProgress().Ref());
    const std::string head = "0123abcd: " + n + " of " + n + " bytes in ";
    EXPECT_EQ(progress.substr(0, head.size()), head);
    // The number of seconds between head and tail depends on the machine and is not checked.
    EXPECT_EQ(progress.substr(progress.size() - 8), " seconds") << progress;
    EXPECT_EQ(manager->Position(), 0u);
  }
}

TEST_F(UploadManagerTest, AnEmptyFileIsRefusedSevenTimesThenSkippedAndKept) {
  const std::string path = Put("e0", "");
  const PostFileParent parent(work / "parent");
  const auto manager = Make(parent.Url());
  ASSERT_TRUE(IsScanWait(manager->DoWork()));
  const std::vector<uint32_t> waits = StepThroughList(*manager);
  // The wait doubles from one second and stops at 30, where 32 would come next. The seventh
  // refusal gives the file up.
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // The last byte is start + length - 1, which for an empty file is 0 - 1 and wraps to the largest
  // 64-bit value.
  EXPECT_EQ(parent.Posts(), std::vector<std::string>(7, "e0 0,18446744073709551615,0"));
  std::vector<std::string> expected = {"Starting upload of file 'e0' of size 0"};
  // Six refusals each restart the file, so a new "Starting" line follows each of them; the seventh
  // has the line added after the loop.
  for (const char* s : {"1", "2", "4", "8", "16", "30"}) {
    expected.push_back(std::string("Error uploading file 'e0', restarting in ") + s + " second(s)");
    expected.push_back("Starting upload of file 'e0' of size 0");
  }
  expected.push_back("Error uploading file 'e0', moving to next file in 30 second(s)");
  EXPECT_EQ(log.Messages(), expected);
  EXPECT_EQ(log.Reported(),
            std::vector<std::string>(
                7, "Error: total size of file cannot be 0 (possibly invalid or missing range value)"));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(manager->CurrentIndex(), 1u);
}

TEST_F(UploadManagerTest, AnErrorStatusRestartsTheFileAndOnlyAChunkBeyondTheFirstResetsTheBackOff) {
  const std::string bytes = Pattern(1000);
  const std::string path = Put("5e5e", bytes);
  const PostFileParent parent(work / "parent");
  const auto manager = Make(parent.Url());
  ASSERT_TRUE(IsScanWait(manager->DoWork()));

  parent.Script("{\"status\": 503, \"body\": \"Busy\"}");
  EXPECT_EQ(manager->DoWork(), 1000u);
  EXPECT_EQ(manager->Position(), 0u);
  EXPECT_EQ(manager->CurrentIndex(), 0u) << "a refusal, not a failed step: the file is not skipped";
  EXPECT_EQ(log.Reported(),
            std::vector<std::string>{"Error: PostHttp function returned HTTP status code 503"});

  // From here the parent answers in its usual way again.
  parent.Script("{}");
  EXPECT_EQ(manager->DoWork(), 100u);
  EXPECT_EQ(manager->Position(), 200u);
  EXPECT_EQ(manager->ChunkBackOff(), 1000u) << "the first chunk's answer proves nothing";
  // The second chunk, bytes 200 to 999, is accepted, and only that clears the back-off left by the
  // 503.
  EXPECT_EQ(manager->DoWork(), 100u);
  EXPECT_EQ(manager->ChunkBackOff(), 0u);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(parent.Posts(),
            (std::vector<std::string>{"5e5e 0,199,1000", "5e5e 0,199,1000", "5e5e 200,999,1000"}));
}

TEST_F(UploadManagerTest, AnUploadResumesWhereTheParentStands) {
  const std::string bytes = Pattern(1000);
  Put("4e5a", bytes);
  const PostFileParent parent(work / "parent");
  // The parent already holds the first 300 bytes. The first chunk is sent all the same, and the
  // answer to it moves the next one to 300 instead of 200.
  TestSupport::WriteFileBytes(parent.Held("4e5a"), bytes.substr(0, 300));
  const auto manager = Make(parent.Url());
  StepThroughList(*manager);
  // A second pass scans again; the posts below show that nothing was left to send.
  StepThroughList(*manager);
  EXPECT_EQ(parent.Posts(), (std::vector<std::string>{"4e5a 0,199,1000", "4e5a 300,999,1000"}));
  EXPECT_EQ(TestSupport::ReadFileBytes(parent.Held("4e5a")), bytes);
}

TEST_F(UploadManagerTest, FailedStepsSkipTheFileAndBackOffUntilAStepSucceeds) {
  // Rising times put the files in the list in the order of their numbers, which the expected
  // messages rely on.
  for (int i = 0; i < 7; ++i)
    Put("f" + std::to_string(i), "x", 100 + i);
  const PostFileParent parent(work / "parent");
  const auto manager = Make(parent.Url());
  ASSERT_TRUE(IsScanWait(manager->DoWork()));
  ASSERT_EQ(manager->FileList().size(), 7u);
  // Gone between the scan and the chunk.
  std::filesystem::remove_all(sha1);
  std::filesystem::create_directories(sha1);
  std::vector<uint32_t> waits;
  for (int i = 0; i < 7; ++i)
    waits.push_back(manager->DoWork());
  // The same waits as for refusals, but here each step is for another file: a failed step moves
  // the index on at once.
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) {
    expected.push_back("Starting upload of file 'f" + std::to_string(i) + "' of size 1");
    expected.push_back("Error uploading file 'f" + std::to_string(i) + "' at position 0");
  }
  EXPECT_EQ(log.Messages(), expected);
  EXPECT_TRUE(parent.Posts().empty());

  // A good scan resets it: the next failure waits a second again.
  Put("g0", "x", 10);
  Put("g1", "y", 20);
  EXPECT_TRUE(IsScanWait(manager->DoWork()));
  ASSERT_EQ(manager->FileList().size(), 2u);
  ::unlink((sha1 + "/g0").c_str());
  // One second, not the 30 reached before: the successful scan in between cleared the back-off.
  EXPECT_EQ(manager->DoWork(), 1000u);
  EXPECT_EQ(manager->CurrentIndex(), 1u);
}

TEST_F(UploadManagerTest, ATransferFailureSkipsTheFileKeepsItAndLeavesNoStagedFiles) {
  const TestSupport::HeldPort closed;
  const std::string path = Put("0bad", Pattern(500));
  const auto manager = Make("http://127.0.0.1:" + std::to_string(closed.Port()));
  ASSERT_TRUE(IsScanWait(manager->DoWork()));
  // Without any answer from a parent the file is skipped after one try, whereas an error status
  // makes the manager try it again.
  EXPECT_EQ(manager->DoWork(), 1000u);
  EXPECT_EQ(manager->CurrentIndex(), 1u);
  EXPECT_EQ(manager->Position(), 0u);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(Entries(chunks), std::vector<std::string>{});
  EXPECT_EQ(log.Messages().back(), "Error uploading file '0bad' at position 0");
}

TEST_F(UploadManagerTest, AChunkStagedInAFreshTemporaryFileLeavesNothingBehind) {
  const PostFileParent parent(work / "parent");
  Put("0abc", Pattern(300));
  const std::string temporaries = Str(TemporaryFileDirLocation().PathRef());
  const std::vector<std::string> before = Entries(temporaries);
  // With false the manager gets an empty location for its chunks and stages them in the directory
  // for temporary files, which is why that one is compared before and after.
  const auto manager = Make(parent.Url(), false);
  StepThroughList(*manager);
  StepThroughList(*manager);
  // 300 bytes make two chunks, 0 to 199 and 200 to 299, so staging did take place.
  EXPECT_EQ(parent.Posts().size(), 2u);
  EXPECT_EQ(Entries(temporaries), before);
}

// Login, path, query and fragment of the host are dropped. A relative ParentURL is put under the
// host's root, and a full one replaces the host altogether, with its scheme spelled as it was
// given.
TEST(UploadManager, TheParentURLTakesOnlySchemeHostAndPortOfTheHost) {
  const struct {
    const char* host;
    const char* parentURL; // nullptr: the default
    const char* url;
  } cases[] = {
      {"https://parent:52311/", nullptr,
       "https://parent:52311/cgi-bin/kventerprise/postfile.exe?sha1=ab&range=0,9,10"},
      {"http://parent:52311", nullptr,
       "http://parent:52311/cgi-bin/kventerprise/postfile.exe?sha1=ab&range=0,9,10"},
      {"http://u:p@parent:1/x/y?q=1#f", nullptr,
       "http://parent:1/cgi-bin/kventerprise/postfile.exe?sha1=ab&range=0,9,10"},
      {"http://parent:1", "upload.exe", "http://parent:1/upload.exe?sha1=ab&range=0,9,10"},
      {"http://parent:1", "HTTPS://other:2/p.exe", "HTTPS://other:2/p.exe?sha1=ab&range=0,9,10"},
  };
  for (const auto& c : cases) {
    UploadFixture fixture;
    if (c.parentURL != nullptr)
      fixture.Setting("ParentURL", c.parentURL);
    const auto manager = fixture.Make(c.host);
    EXPECT_EQ(Str(manager->GetParentURL(U8("sha1"), U8("ab"), 0, 9, 10).UTextWithFragment()), c.url)
        << c.host;
  }
}

TEST_F(UploadManagerTest, TheLatestManagerIsTheProcessesUntilItGoes) {
  EXPECT_FALSE(UploadManager::IsUploadManagerInstalled());
  // With no manager installed the static calls have to do nothing and must not fail.
  UploadManager::ChangeParentRelayHost(U8("http://nobody:1"));
  EXPECT_FALSE(UploadManager::AbortFlagChecker());
  {
    const auto first = Make("");
    EXPECT_EQ(&UploadManager::GetUploadManager(), first.get());
    {
      const auto second = Make("");
      EXPECT_EQ(&UploadManager::GetUploadManager(), second.get());
    }
    // Destroying the newer manager makes the older one current again, so the managers behave as a
    // stack here.
    EXPECT_EQ(&UploadManager::GetUploadManager(), first.get());
    EXPECT_EQ(Str(first->GetUploadProgress().Ref()), "No Progress");
    UploadManager::ChangeParentRelayHost(U8("http://new:2"));
    EXPECT_EQ(Str(first->GetParentRelayHost().Ref()), "http://new:2");
  }
  EXPECT_FALSE(UploadManager::IsUploadManagerInstalled());
}

TEST_F(UploadManagerTest, SettersChangeTheSettingsOnlyWhilePaused) {
  const auto manager = Make("");
  manager->SetChunkSize(4096);
  manager->SetThrottleKBPS(7);
  EXPECT_EQ(manager->GetChunkSize(), 4096u);
  EXPECT_EQ(manager->GetThrottleKBPS(), 7u);
  // Make leaves the manager paused, so the setters above took effect. Once it is resumed they are
  // ignored without an error, and the earlier values stay.
  ASSERT_TRUE(manager->Resume(30));
  manager->SetChunkSize(8192);
  manager->SetThrottleKBPS(9);
  EXPECT_EQ(manager->GetChunkSize(), 4096u);
  EXPECT_EQ(manager->GetThrottleKBPS(), 7u);
}

// The worker on its own thread: a new parent given while a post is in flight serves the next chunk, and its
// giver (a registration waiting to answer its agent) returns at once; the post in flight goes on to the old
// one.
TEST(UploadManager, ANewParentDuringAPostTakesTheNextChunkWithoutWaiting) {
  // Declared first and so destroyed last: the manager uses the fixture's log and requester until
  // it is gone itself.
  UploadFixture fixture;
  const PostFileParent before(fixture.work / "before");
  const PostFileParent after(fixture.work / "after");
  const std::string release = fixture.work / "release";
  // The parent holds back its answer until the release file exists, which keeps the first post in
  // flight as long as the test needs it.
  before.Script("{\"until\": \"" + release + "\"}");
  const std::string bytes = Pattern(1000);
  const std::string path = fixture.Put("0ff1ce", bytes);
  const auto manager = fixture.Make(before.Url());
  ASSERT_TRUE(manager->Resume(30));
  // The logged target shows that the post has reached the parent; a change made earlier could
  // still redirect the first chunk.
  ASSERT_TRUE(TestSupport::Eventually([&] { return before.Targets().size() == 1; }));

  UploadManager::ChangeParentRelayHost(Ref(before.Url()));
  // The change runs on a thread of its own, so one that waited for the post would show as a false
  // flag and not block the test. The flag is atomic because two threads use it.
  std::atomic<bool> changed{false};
  std::thread changer([&] {
    UploadManager::ChangeParentRelayHost(Ref(after.Url()));
    changed = true;
  });
  // The change is done while the parent still holds the post.
  EXPECT_TRUE(TestSupport::Eventually([&] { return changed.load(); }));
  // The checks up to the join are EXPECTs: an ASSERT would return from the test and destroy a
  // thread not yet joined, which ends the process.
  EXPECT_FALSE(UploadManager::AbortFlagChecker());
  EXPECT_EQ(before.Posts().size(), 1u) << "the post is still in flight";
  EXPECT_EQ(Str(manager->GetParentRelayHost().Ref()), after.Url());
  TestSupport::WriteFileBytes(release, "");
  changer.join();

  ASSERT_TRUE(TestSupport::Eventually([&] { return !Exists(path); }));
  EXPECT_EQ(before.Posts(), std::vector<std::string>{"0ff1ce 0,199,1000"});
  const std::vector<std::string> posts = after.Posts();
  ASSERT_FALSE(posts.empty());
  // Only the first post is fixed. The new parent never got bytes 0 to 199 from the old one, so
  // more posts may follow until it holds the whole file.
  EXPECT_EQ(posts.front(), "0ff1ce 200,999,1000");
  EXPECT_EQ(TestSupport::ReadFileBytes(after.Held("0ff1ce")), bytes);
}

} // namespace
