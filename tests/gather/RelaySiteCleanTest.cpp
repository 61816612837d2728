#include "gather/RelaySiteClean.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gather/GatherStateTestSupport.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers

const TimeInterval kDay = 86400 * TimeInterval::Second();

class RelaySiteCleanTest : public GatherStateFixture {
protected:
  static void SetNumber(const char* name, uint32_t value) {
    ASSERT_TRUE(RegistryImplementation::WriteInteger(ConfigurationTypeClient, Ref("QRNRelay"),
                                                     Ref("SiteClean"), Ref(name), value));
  }
  static std::string Stored(const char* name) {
    CopiedUString<UTF8> text;
    bool exists = false;
    GetSettingValueString(Ref(std::string("_QRNRelay_SiteClean_") + name), text, exists);
    return exists ? Str(text.Ref()) : "<absent>";
  }
  // A committed site whose polling fails, last asked for that many days ago.
  uint32_t FailingSite(const std::string& tag, int daysAgo) {
    const uint32_t id = Committed(Site(tag), 1);
    Advance(TimeInterval() - daysAgo * kDay);
    state_->MarkRequestedGather(URL(Ref(Site(tag))));
    Advance(daysAgo * kDay);
    state_->GetExpectedVersionOfSite(URL(Ref(Site(tag))), false);
    EXPECT_TRUE(StatusOf(id).ExpectedVersionQuery());
    return id;
  }
  std::set<uint32_t> IDs() const {
    std::set<uint32_t> ids;
    for (const auto& [id, status] : state_->Statuses())
      ids.insert(id);
    return ids;
  }
};

TEST_F(RelaySiteCleanTest, TheLimitComesFromTheSettingAndZeroBecomesSeven) {
  struct Case {
    const char* what;
    int64_t setting;    // -1: absent (first, while nothing is stored)
    std::set<int> kept; // of the sites of 3, 8 and 40 days
    const char* limit;
    const char* storedAfter;
  };
  const std::vector<Case> cases = {
      {"absent", -1, {3}, "7", "<absent>"},
      {"0 is written back as 7", 0, {3}, "7", "7"},
      {"30", 30, {3, 8}, "30", "30"},
      {"2", 2, {}, "2", "2"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<int, uint32_t> ids;
    for (int days : {3, 8, 40})
      ids[days] = FailingSite(std::to_string(round) + "-" + std::to_string(days), days);
    // Asked for long ago, but its polling has not failed: never cleaned, whatever the limit.
    const std::string polled = Site(std::to_string(round) + "-polled");
    const uint32_t polledID = Committed(polled, 1);
    Advance(TimeInterval() - 400 * kDay);
    state_->MarkRequestedGather(URL(Ref(polled)));
    Advance(400 * kDay);
    ASSERT_FALSE(StatusOf(polledID).ExpectedVersionQuery());
    ++round;
    if (c.setting >= 0)
      SetNumber("SiteNotGatheringDays", static_cast<uint32_t>(c.setting));
    log_.Take();
    RelaySiteClean(*state_).EraseNonGathered();
    const std::set<uint32_t> left = IDs();
    for (const auto& [days, id] : ids)
      EXPECT_EQ(left.count(id), c.kept.count(days)) << days;
    EXPECT_EQ(left.count(polledID), 1u);
    EXPECT_EQ(Stored("SiteNotGatheringDays"), c.storedAfter);
    const std::vector<std::string> lines = Debug();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "RelaySiteClean task: Site clean task started");
    EXPECT_EQ(lines[1],
              std::string("RelaySiteClean task: Clean sites not gathering from ") + c.limit + " days.");
    EXPECT_EQ(lines.back(), "RelaySiteClean task: Task completed");
  }
}

TEST_F(RelaySiteCleanTest, TheTaskIsRegisteredUnlessDisabled) {
  {
    TaskScheduler scheduler;
    RelaySiteClean clean(*state_);
    SetNumber("IntervalHours", 2);
    log_.Take();
    clean.ScheduleTasks(scheduler);
    const PeriodicTask* task = scheduler.NextPeriodicTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->Name(), "SiteClean");
    // Two hours, not the default day.
    EXPECT_GT(task->WaitTime().Microseconds(), 7000 * 1000000LL);
    EXPECT_LE(task->WaitTime().Microseconds(), 7200 * 1000000LL);
    EXPECT_EQ(Debug(), std::vector<std::string>{"RelaySiteClean enabled every: 2 hours"});
  }
  {
    TaskScheduler scheduler;
    RelaySiteClean clean(*state_);
    SetNumber("Enable", 0);
    clean.ScheduleTasks(scheduler);
    EXPECT_EQ(scheduler.NextPeriodicTask(), nullptr);
  }
}

} // namespace
