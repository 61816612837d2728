/*
 * Checks the clean-up of abandoned upload files against a real directory tree and the real
 * settings store. The fixture points the buffer and web root settings into a temporary directory
 * and registers a recording log writer; a test then writes further settings, makes files and
 * backdates them, and runs the clean-up. Results are judged by which paths still exist and by the
 * exact "debug" lines. The last test leaves the files alone and checks when the periodic task is
 * first due.
 */
#include "reports/PostFileCleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "tasks/TaskScheduler.h"

namespace {

using TestSupport::Exists;
using TestSupport::Ref;
using TestSupport::WriteFileBytes;

constexpr time_t kHour = 3600;

// ASSERT_TRUE in a helper leaves only the helper: after a failed write the calling test is marked
// failed but runs on.
void Write(const char* section, const char* name, const std::string& value) {
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), Ref(section),
                                                  Ref(name), Ref(value)));
}

// Sets the modification time of a path to that many hours ago.
void Age(const std::string& path, time_t hours) {
  // 73 hours give 73 * 3600 = 262800 seconds before the moment of this call, so ages are whole
  // hours apart from the short run time of the test.
  const time_t when = std::time(nullptr) - hours * kHour;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class PostFileCleanupTest : public ::testing::Test {
protected:
  // The settings must be in place before a clean-up runs. The writer added here is taken out again
  // in TearDown, while log_ still exists.
  void SetUp() override {
    Write("UploadManager", "BufferDirectory", buffer_);
    Write("HTTPServer", "ServerRootPath", www_);
    LogManager::The().AddWriter(&log_);
  }
  void TearDown() override { LogManager::The().RemoveWriter(&log_); }

  // The "debug" lines of one clean-up run.
  std::vector<std::string> Run() {
    return log_.LinesDuring([this] { CleanFailedUploads(options_); });
  }
  void Make(const std::string& path, time_t hours) {
    WriteFileBytes(path, "part of an upload");
    Age(path, hours);
  }

  // The order of declaration matters: buffer_ and www_ are built from work_, so work_ has to come
  // before them.
  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir work_;
  std::string buffer_ = work_ / "Buffer";
  std::string www_ = work_ / "www";
  TestSupport::RecordingLogWriter log_{{"debug"}};
  PostFileOptionsManager options_;
};

TEST_F(PostFileCleanupTest, OnlyUnderscoreFilesOlderThanTheCleanupHoursGo) {
  Write("UploadManager", "CleanupHours", "72");
  for (const std::string& base : {buffer_, www_})
    ASSERT_EQ(TestSupport::RunCommand("mkdir -p " + base + "/Temp/_directory").status, 0);
  // 71 and 73 hours lie on either side of the 72 set above. The files aged 500 hours show that age
  // alone is not enough: two lack the leading underscore, and one has it but lies in a
  // subdirectory, which the clean-up does not enter.
  const struct {
    std::string path;
    time_t hours;
    bool stays;
  } cases[] = {
      {buffer_ + "/Temp/_old", 73, false},
      {buffer_ + "/Temp/_recent", 71, true},
      {buffer_ + "/Temp/old", 500, true},
      {www_ + "/Temp/_old", 73, false},
      {www_ + "/Temp/_recent", 71, true},
      {www_ + "/Temp/Xold", 500, true},
      {buffer_ + "/Temp/_directory/_old", 500, true},
  };
  for (const auto& c : cases)
    Make(c.path, c.hours);
  // Has to follow the loop: making a file inside the directory sets the directory's own
  // modification time to now and would undo the ageing.
  Age(buffer_ + "/Temp/_directory", 500);
  const std::vector<std::string> lines = Run();
  for (const auto& c : cases)
    EXPECT_EQ(Exists(c.path), c.stays) << c.path;
  EXPECT_TRUE(Exists(buffer_ + "/Temp/_directory"));
  // The comparison is exact, so it also fixes the order, buffer folder before web folder, and that
  // the surviving entries are not counted.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "debug:PostFileCleanup : Deleted 1 files from folder '" + buffer_ + "/Temp'",
                       "debug:PostFileCleanup : Deleted 1 files from folder '" + www_ + "/Temp'",
                   }));
}

// With the setting at 1 hour both files are past it; that the 23 hour file survives and the 25
// hour file goes shows a limit of 24.
TEST_F(PostFileCleanupTest, AgesBelowADayCountAsADay) {
  Write("UploadManager", "CleanupHours", "1");
  ASSERT_EQ(TestSupport::RunCommand("mkdir -p " + buffer_ + "/Temp").status, 0);
  Make(buffer_ + "/Temp/_23h", 23);
  Make(buffer_ + "/Temp/_25h", 25);
  Run();
  EXPECT_TRUE(Exists(buffer_ + "/Temp/_23h"));
  EXPECT_FALSE(Exists(buffer_ + "/Temp/_25h"));
}

// Nothing creates the two base directories beforehand, so their existence afterwards is the work
// of the run itself.
TEST_F(PostFileCleanupTest, MissingFoldersAreReportedEmptyAndTheirBasesMade) {
  const std::vector<std::string> lines = Run();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "debug:PostFileCleanup : No files to delete in the folder '" + buffer_ + "/Temp'",
                       "debug:PostFileCleanup : No files to delete in the folder '" + www_ + "/Temp'",
                   }));
  EXPECT_TRUE(Exists(buffer_));
  EXPECT_TRUE(Exists(www_));
}

TEST_F(PostFileCleanupTest, SchedulingLogsTheAgeAndTheIntervalComesFromItsSetting) {
  const struct {
    const char* hours; // nullptr: absent (the cases run in order; a value set stays)
    const char* minutes;
    std::string line;
    int64_t interval;
  } cases[] = {
      {nullptr, nullptr, "debug:PostFileCleanup enabled, delete files older than 72 hours", 60},
      {"30", nullptr, "debug:PostFileCleanup enabled, delete files older than 30 hours", 60},
      {"1", "5", "debug:PostFileCleanup enabled, delete files older than 24 hours ( value 1 is too low )", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.hours != nullptr)
      Write("UploadManager", "CleanupHours", c.hours);
    if (c.minutes != nullptr)
      Write("PostFilePlugIn", "FailedUploadCleanupIntervalMinutes", c.minutes);
    // A new scheduler for each case, so that the next periodic task is the one this case
    // scheduled.
    TaskScheduler scheduler;
    // The due time is counted from a moment inside the call, so it is held between the two marks
    // plus the interval: for 5 minutes, 5 * 60 * 1000000 = 300000000 microseconds after each.
    const TimeMark before = TimeMark::Now();
    const std::vector<std::string> lines =
        log_.LinesDuring([&] { SchedulePostFileCleanupTask(scheduler, options_); });
    const TimeMark after = TimeMark::Now();
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    const PeriodicTask* task = scheduler.NextPeriodicTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->Name(), "FailedUploadCleanupIntervalMinutes");
    const TimeInterval interval(c.interval * 60 * 1000000);
    EXPECT_GE(task->NextRun(), before + interval);
    EXPECT_LE(task->NextRun(), after + interval);
  }
}

} // namespace
