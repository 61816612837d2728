/*
 * Checks how the upload options turn stored settings into values and directories, and how the
 * current upload manager is tracked. Each fixture test runs over its own settings root: it writes
 * settings, calls a getter and compares the result. The getters differ in when they read: the
 * time-out is fixed when the options object is made, the other values follow the store at each
 * call. The directory getters also create what they return, so the checks of permission bits come
 * after them.
 */
#include "reports/PostFileOptionsManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "reports/UploadManager.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

// Intervals are compared in microseconds, so this is one second in that unit.
constexpr int64_t kSecond = 1000000;

void Write(const char* section, const char* name, const std::string& value) {
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), Ref(section),
                                                  Ref(name), Ref(value)));
}

std::string Path(const FileLocation& location) {
  return TestSupport::Str(location.PathText().Ref());
}

// The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0700
// also demands that none of these is set. If stat fails, the zeroed structure gives 0 and the
// expectation has already marked the test as failed.
mode_t Bits(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
  return s.st_mode & 07777;
}

class PostFileOptionsManagerTest : public ::testing::Test {
protected:
  TestSupport::SettingsRoot settings_;
};

// No setting is written first. The size defaults are 20 * 1024 * 1024 = 20971520 and 1024 * 1024 *
// 1024 = 1073741824 bytes, and the default directories are expected below the settings root of the
// test, not at the real system paths.
TEST_F(PostFileOptionsManagerTest, AbsentSettingsGiveTheirDefaults) {
  const PostFileOptionsManager options;
  EXPECT_EQ(options.GetTimeOutInterval().Microseconds(), 300 * kSecond);
  EXPECT_EQ(options.GetThrottleBPS(), 0U);
  EXPECT_EQ(options.GetChunkSize(), 0U);
  EXPECT_EQ(options.GetComputerFolderCount(), 100U);
  EXPECT_EQ(options.GetCompressedFileMaxSize(), 20971520U);
  EXPECT_EQ(options.GetBufferDirectoryMaxSize(), 1073741824U);
  EXPECT_EQ(options.GetBufferDirectoryMaxCount(), 10000U);
  EXPECT_EQ(options.GetBufferDirectoryRefreshTime().Microseconds(), 15 * 60 * kSecond);
  EXPECT_TRUE(options.BufferDirectoryEstimationEnabled());
  EXPECT_FALSE(options.AreConsoleUploadsAllowed());
  EXPECT_EQ(GetFailedUploadCleanupInterval().Microseconds(), 72 * 3600 * kSecond);
  EXPECT_EQ(Path(options.GetBufferDirectory()),
            settings_.Path() + "/var/opt/QRNRelay/UploadManagerData/BufferDir");
  EXPECT_EQ(Path(options.GetWWWDirectory()), settings_.Path() + "/var/opt/QRNRelay/wwwrootqrn");
}

// Every setting but the time-out is read at each call: the table writes one value and reads it back through
// a manager made before the write.
TEST_F(PostFileOptionsManagerTest, EachSettingIsReadAtTheCallAndMappedAsStored) {
  const PostFileOptionsManager options;
  // The rows fix the less obvious mappings. A chunk size of 0 stays 0, while 1 is raised to 1024
  // and 1025 passes unchanged. A throttle of 3 becomes 3 * 1024 = 3072. The two switches differ on
  // the value 2: estimation counts as on for 1 but off for 2, console uploads count as on for 2.
  // CleanupHours of 1 is returned here as one hour; the raising to a day shows only in the
  // clean-up itself.
  const struct {
    const char* section;
    const char* name;
    const char* value;
    // One signature for all rows: switches are turned into 1 or 0 and intervals into microseconds
    // before they are compared.
    std::function<uint64_t()> read;
    uint64_t expected;
  } cases[] = {
      {"PostFile", "ChunkSize", "0", [&] { return options.GetChunkSize(); }, 0},
      {"PostFile", "ChunkSize", "1", [&] { return options.GetChunkSize(); }, 1024},
      {"PostFile", "ChunkSize", "1024", [&] { return options.GetChunkSize(); }, 1024},
      {"PostFile", "ChunkSize", "1025", [&] { return options.GetChunkSize(); }, 1025},
      // A 64-bit setting keeps values past 32 bits.
      {"PostFile", "ChunkSize", "8589934592", [&] { return options.GetChunkSize(); }, 8589934592ULL},
      {"PostFile", "ThrottleKBPS", "3", [&] { return options.GetThrottleBPS(); }, 3072},
      {"PostFile", "ThrottleKBPS", "0", [&] { return options.GetThrottleBPS(); }, 0},
      // A throttle too large to scale saturates instead of wrapping to a small limit.
      {"PostFile", "ThrottleKBPS", "18446744073709551615", [&] { return options.GetThrottleBPS(); },
       UINT64_MAX},
      {"PostFile", "ComputerFolderCount", "7", [&] { return options.GetComputerFolderCount(); }, 7},
      {"UploadManager", "CompressedFileMaxSize", "11", [&] { return options.GetCompressedFileMaxSize(); },
       11},
      {"UploadManager", "BufferDirectoryMaxSize", "12", [&] { return options.GetBufferDirectoryMaxSize(); },
       12},
      {"UploadManager", "BufferDirectoryMaxCount", "13", [&] { return options.GetBufferDirectoryMaxCount(); },
       13},
      {"UploadManager", "BufferDirectoryRefreshTime", "2",
       [&] { return options.GetBufferDirectoryRefreshTime().Microseconds(); }, 120 * kSecond},
      {"UploadManager", "BufferDirectoryEstimationEnabled", "1",
       [&] { return options.BufferDirectoryEstimationEnabled() ? 1 : 0; }, 1},
      {"UploadManager", "BufferDirectoryEstimationEnabled", "0",
       [&] { return options.BufferDirectoryEstimationEnabled() ? 1 : 0; }, 0},
      {"UploadManager", "BufferDirectoryEstimationEnabled", "2",
       [&] { return options.BufferDirectoryEstimationEnabled() ? 1 : 0; }, 0},
      {"UploadManager", "AllowConsoleUploads", "2",
       [&] { return options.AreConsoleUploadsAllowed() ? 1 : 0; }, 1},
      {"UploadManager", "AllowConsoleUploads", "0",
       [&] { return options.AreConsoleUploadsAllowed() ? 1 : 0; }, 0},
      {"UploadManager", "CleanupHours", "1", [] { return GetFailedUploadCleanupInterval().Microseconds(); },
       3600 * kSecond},
  };
  // The rows share one settings store, and each write replaces the earlier value of the same name,
  // so a row sees its own value whatever ran before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.name + " = " + c.value);
    Write(c.section, c.name, c.value);
    EXPECT_EQ(c.read(), c.expected);
  }
}

TEST_F(PostFileOptionsManagerTest, TheTimeOutIsReadOnceAtConstruction) {
  Write("PostFile", "TimeoutSeconds", "5");
  const PostFileOptionsManager options;
  Write("PostFile", "TimeoutSeconds", "9");
  // The first object still gives 5 seconds although 9 is stored by now; the temporary made on the
  // next line picks up the 9.
  EXPECT_EQ(options.GetTimeOutInterval().Microseconds(), 5 * kSecond);
  EXPECT_EQ(PostFileOptionsManager().GetTimeOutInterval().Microseconds(), 9 * kSecond);
}

TEST_F(PostFileOptionsManagerTest, DirectoriesAreMadeWithMissingParentsAndPrivateBits) {
  const std::string buffer = settings_.Path() + "/deep/er/Buffer";
  const std::string www = settings_.Path() + "/web/root";
  Write("UploadManager", "BufferDirectory", buffer);
  Write("HTTPServer", "ServerRootPath", www);
  const PostFileOptionsManager options;
  // This call and the next one create the directories, with missing parents, so the checks of the
  // bits have to come after both. The buffer side, its new parent included, gets 0700; the web
  // side gets 0750.
  EXPECT_EQ(Path(options.UploadManagerBufferDir()), buffer + "/sha1");
  EXPECT_EQ(Path(options.WWWUploadsDir()), www + "/Uploads");
  EXPECT_EQ(Bits(settings_.Path() + "/deep"), 0700U);
  EXPECT_EQ(Bits(buffer), 0700U);
  EXPECT_EQ(Bits(buffer + "/sha1"), 0700U);
  EXPECT_EQ(Bits(www), 0750U);
  EXPECT_EQ(Bits(www + "/Uploads"), 0750U);
}

TEST_F(PostFileOptionsManagerTest, ADirectoryThatCannotBeMadeThrowsAndIsTriedAgain) {
  // A regular file in the place of a parent directory makes creation fail whatever rights the test
  // runs with; removed permission bits would not stop root.
  const std::string blocker = settings_.Path() + "/file";
  TestSupport::WriteFileBytes(blocker, "x");
  Write("UploadManager", "BufferDirectory", blocker + "/Buffer");
  const PostFileOptionsManager options;
  EXPECT_ANY_THROW(options.GetBufferDirectory());
  EXPECT_ANY_THROW(options.UploadManagerBufferDir());
  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  // The same options object succeeds once the blocking file is gone, so the earlier failure is not
  // remembered. The call makes the former file name a directory and the rest below it.
  EXPECT_EQ(Path(options.UploadManagerBufferDir()), blocker + "/Buffer/sha1");
}

// Managers nest: the newest one is current, and when it is destroyed the one before it becomes
// current again. The inner scopes matter, since each check depends on which managers are alive at
// that point.
TEST(UploadManagerInstalled, OnlyWhileAManagerLives) {
  const TestSupport::SettingsRoot settings;
  UploadManagerLog log;
  EXPECT_FALSE(UploadManager::IsUploadManagerInstalled());
  {
    const UploadManager first(log, true, FileLocation());
    EXPECT_TRUE(UploadManager::IsUploadManagerInstalled());
    {
      const UploadManager second(log, true, FileLocation());
      EXPECT_EQ(&UploadManager::GetUploadManager(), &second);
    }
    EXPECT_EQ(&UploadManager::GetUploadManager(), &first);
  }
  EXPECT_FALSE(UploadManager::IsUploadManagerInstalled());
}

} // namespace
