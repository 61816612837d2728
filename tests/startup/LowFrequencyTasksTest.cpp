#include "startup/LowFrequencyTasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "tasks/TaskScheduler.h"

namespace {

using namespace DownloadManagerTesting; // NOLINT: the fixture's helpers

constexpr int64_t kDay = 86400LL * 1000000;

class LowFrequencyTasksTest : public ManagerFixture {};

TEST_F(LowFrequencyTasksTest, TheCutOffIsNowMinusTheDaysAndZeroLeavesIt) {
  struct Case {
    const char* what;
    const char* setting; // null: absent (first, while nothing is stored)
    int64_t days;        // -1: the cut-off stays as it was
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, 60}, {"60", "60", 60}, {"1", "1", 1}, {"0", "0", -1}, {"365", "365", 365}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setting != nullptr)
      Set("_QRNRelay_Downloads_OlderThanInDays", c.setting);
    // A cut-off left by an earlier run, which 0 must not touch.
    const Instant earlier = Instant::Now() - TimeInterval(1234567);
    manager_->SetObsoleteCutoff(earlier);
    const Instant before = Instant::Now();
    LowFrequencyTasks(*manager_);
    const Instant after = Instant::Now();
    const Instant cutoff = manager_->ObsoleteCutoff();
    if (c.days < 0) {
      EXPECT_EQ(cutoff.Microseconds(), earlier.Microseconds());
      continue;
    }
    EXPECT_GE(cutoff.Microseconds(), before.Microseconds() - c.days * kDay);
    EXPECT_LE(cutoff.Microseconds(), after.Microseconds() - c.days * kDay);
  }
}

TEST_F(LowFrequencyTasksTest, ZeroNeverSetsACutOffSoNoRecordGoesForItsAge) {
  Set("_QRNRelay_Downloads_OlderThanInDays", "0");
  ASSERT_EQ(manager_->ObsoleteCutoff().Microseconds(), Instant::Earliest().Microseconds());
  MaybeCleanUpObsoleteDownloads(*manager_);
  EXPECT_EQ(manager_->ObsoleteCutoff().Microseconds(), Instant::Earliest().Microseconds());
}

TEST_F(LowFrequencyTasksTest, ARecordNewerThanTheCutOffOutlivesThePass) {
  Set("_QRNRelay_Downloads_OlderThanInDays", "2");
  const T fresh = Dynamic(1);
  check_->MarkFailed(fresh, DownloadError(DownloadError::Generic, U8("x")));
  LowFrequencyTasks(*manager_);
  // Two days back: a record updated now is newer (a cut-off two days ahead would take it).
  manager_->DoWork();
  EXPECT_EQ(State(fresh), "FAILED");
  EXPECT_EQ(manager_->ObsoleteCutoff().Microseconds(), Instant::Earliest().Microseconds())
      << "the pass unsets it";
}

TEST_F(LowFrequencyTasksTest, TheTaskRunsDailyAndHourlyFromTheNextRescheduleOnceSetSo) {
  TaskScheduler scheduler;
  ScheduleLowFrequencyTasks(scheduler, *manager_);
  const PeriodicTask* task = scheduler.NextPeriodicTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Name(), "LowFrequencyTasks");
  EXPECT_GT(task->WaitTime().Microseconds(), kDay - 60 * 1000000LL);
  EXPECT_LE(task->WaitTime().Microseconds(), kDay);

  Set("_QRNRelay_LowFrequencyTasks_IntervalHour", "1");
  // The run already planned keeps its day; the next reschedule reads the hour.
  EXPECT_GT(scheduler.NextPeriodicTask()->WaitTime().Microseconds(), kDay - 60 * 1000000LL);
  PeriodicTask next = *task;
  next.UpdateNextExecution();
  EXPECT_GT(next.WaitTime().Microseconds(), 3540 * 1000000LL);
  EXPECT_LE(next.WaitTime().Microseconds(), 3600 * 1000000LL);

  // The body sets the cut-off.
  ASSERT_EQ(manager_->ObsoleteCutoff().Microseconds(), Instant::Earliest().Microseconds());
  next.Body()(stop_);
  EXPECT_NE(manager_->ObsoleteCutoff().Microseconds(), Instant::Earliest().Microseconds());
}

} // namespace
