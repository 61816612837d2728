/*
 * Tests a store of question texts keyed by id, bounded by total size and by age. Adding refuses an
 * id already held or a text larger than the limit by itself, and otherwise makes room by removing
 * the lowest ids. Cleaning up walks down from the highest id and cuts off everything below the
 * first entry that fails. The fixture records debug log lines and sets the configuration numbers
 * that the limit and the removal task read. Tests of the task use the one store shared by the
 * process, which TearDown empties of texts; the others make their own.
 */
#include "reports/fastquery/FastQuestionCollection.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationString.h"
#include "config/SettingsTestSupport.h"
#include "core/Numerals.h"
#include "formats/JSONMapping.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "reports/fastquery/FastQuestionRemovalTask.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;
using TestSupport::Utf8;

// 64 bits wide, so that products such as 4096 * kMiB do not wrap to zero.
constexpr uint64_t kMiB = 1048576;
const std::string kCleanUpLine = "debug:Memory or Time limit reached. Cleaning up.";

SerializedFastQuestion Question(uint32_t id, const std::string& text) {
  return SerializedFastQuestion(id, 1, Utf8(text), std::nullopt);
}

class FastQuestionCollectionTest : public ::testing::Test {
protected:
  void SetUp() override { LogManager::The().AddWriter(&writer_); }
  void TearDown() override {
    LogManager::The().RemoveWriter(&writer_);
    // The process's store is shared by the tests that use it.
    FastQuestionCollection::The().CleanUpQueues(Instant::Earliest(), 0);
  }
  // Writes a number to the client settings; call it before the code that reads the setting runs.
  static void Set(const char* key, uint32_t value) {
    ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Query"), Utf8(key), 0).Set(value);
  }
  // The debug lines written while the call runs.
  template <class F>
  std::vector<std::string> Logged(F call) {
    return writer_.LinesDuring(call);
  }
  // An id that is not held gives "", just as a held empty text does. Tests that must tell the two
  // apart look at the count or try to add the id again.
  static std::string Text(const FastQuestionCollection& store, uint32_t id) {
    return Str(store.GetFastQuestion(id).Ref());
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::RecordingLogWriter writer_{{"debug"}};
};

TEST_F(FastQuestionCollectionTest, AHeldIdKeepsItsFirstTextAndInstant) {
  FastQuestionCollection store;
  const Instant first = Instant::FromSeconds(1000);
  EXPECT_TRUE(store.AddFastQuestion(Question(4, "first"), first));
  EXPECT_FALSE(store.AddFastQuestion(Question(4, "second text"), Instant::FromSeconds(3000)));
  EXPECT_EQ(Text(store, 4), "first");
  // Five bytes for "first"; the refused text adds nothing to the total.
  EXPECT_EQ(store.GetCollectionSize(), 5u);
  EXPECT_EQ(store.GetCollectionCount(), 1u);
  // A cutoff between the two instants removes it: it kept the first.
  store.CleanUpQueues(Instant::FromSeconds(2000), 1000);
  EXPECT_EQ(store.GetCollectionCount(), 0u);
  // Fetching leaves a question where it is.
  EXPECT_TRUE(store.AddFastQuestion(Question(4, "again")));
  EXPECT_EQ(Text(store, 4), "again");
  EXPECT_EQ(Text(store, 4), "again");
  EXPECT_EQ(Text(store, 5), "");
}

TEST_F(FastQuestionCollectionTest, ATextOverTheLimitIsRefusedAndRemovesNothing) {
  Set("MemoryLimit", 1);
  FastQuestionCollection store;
  ASSERT_TRUE(store.AddFastQuestion(Question(1, std::string(kMiB - 10, 'a'))));
  // A text that exceeds the limit alone could not fit even in an empty store, so it is refused
  // before anything is removed for it.
  EXPECT_FALSE(store.AddFastQuestion(Question(2, std::string(kMiB + 1, 'b'))));
  EXPECT_EQ(store.GetCollectionCount(), 1u);
  EXPECT_EQ(store.GetCollectionSize(), kMiB - 10);
  // Exactly the limit fits, and pushes the other out.
  EXPECT_TRUE(store.AddFastQuestion(Question(3, std::string(kMiB, 'c'))));
  EXPECT_EQ(Text(store, 1), "");
  EXPECT_EQ(store.GetCollectionSize(), kMiB);
}

TEST_F(FastQuestionCollectionTest, OverTheLimitTheLowestIdsGoTheNewOneToo) {
  Set("MemoryLimit", 1);
  FastQuestionCollection store;
  // Two pieces take 819200 of the 1048576 bytes; a third would bring the total to 1228800, so each
  // add beyond the second pushes one out.
  const std::string piece(400 * 1024, 'x');
  ASSERT_TRUE(store.AddFastQuestion(Question(5, piece)));
  ASSERT_TRUE(store.AddFastQuestion(Question(6, piece)));
  ASSERT_TRUE(store.AddFastQuestion(Question(7, piece)));
  EXPECT_EQ(Text(store, 5), "");
  EXPECT_EQ(store.GetCollectionSize(), 2 * piece.size());
  // The lowest id is the new one's: it goes at once, and the answer is still true.
  EXPECT_TRUE(store.AddFastQuestion(Question(1, piece)));
  EXPECT_EQ(Text(store, 1), "");
  // Removal goes by id, not by the order of adding: the newest entry was the one to go, and 6 and
  // 7 stay untouched.
  EXPECT_EQ(store.GetCollectionCount(), 2u);
  EXPECT_EQ(Text(store, 6), piece);
  EXPECT_EQ(Text(store, 7), piece);
  EXPECT_EQ(store.GetCollectionSize(), 2 * piece.size());
}

TEST_F(FastQuestionCollectionTest, AnEmptyTextIsHeldWithSizeZero) {
  FastQuestionCollection store;
  EXPECT_TRUE(store.AddFastQuestion(Question(3, "")));
  // An empty text still occupies its id, so a later text under the same id is refused.
  EXPECT_FALSE(store.AddFastQuestion(Question(3, "late")));
  EXPECT_EQ(store.GetCollectionCount(), 1u);
  EXPECT_EQ(store.GetCollectionSize(), 0u);
  EXPECT_EQ(Text(store, 3), "");
}

TEST_F(FastQuestionCollectionTest, CleaningUpWithLimitZeroKeepsTheEmptyTextsAboveTheHighestText) {
  FastQuestionCollection store;
  for (const auto& [id, text] :
       std::vector<std::pair<uint32_t, std::string>>{{1, "a"}, {2, ""}, {3, "bb"}, {6, ""}, {7, ""}})
    ASSERT_TRUE(store.AddFastQuestion(Question(id, text)));
  // No entry is older than the earliest instant, so only the size decides. The walk passes 7 and 6
  // at a total of 0, stops at 3 because two bytes exceed zero, and drops 3, 2 and 1, the empty 2
  // included.
  const auto lines = Logged([&] { store.CleanUpQueues(Instant::Earliest(), 0); });
  EXPECT_EQ(lines, std::vector<std::string>{kCleanUpLine});
  EXPECT_EQ(store.GetCollectionCount(), 2u);
  EXPECT_EQ(store.GetCollectionSize(), 0u);
  // The two empty ones are what is left: a new text under a removed id is taken, under a kept one not.
  EXPECT_TRUE(store.AddFastQuestion(Question(3, "c")));
  EXPECT_FALSE(store.AddFastQuestion(Question(6, "c")));
  EXPECT_FALSE(store.AddFastQuestion(Question(7, "c")));

  FastQuestionCollection empty;
  // With nothing to remove, no line is logged.
  EXPECT_TRUE(Logged([&] { empty.CleanUpQueues(Instant::Earliest(), 0); }).empty());
  EXPECT_EQ(empty.GetCollectionSize(), 0u);
}

// The walk from the highest id stops at the first entry that is too old or does not fit, and that entry
// goes with every lower one, younger or small as they may be; the total is counted anew.
TEST_F(FastQuestionCollectionTest, CleaningUpKeepsTheRunOfHighestIdsThatFitsAndIsYoungEnough) {
  const Instant t0 = Instant::FromSeconds(1000000);
  const Instant cutoff = Instant::FromSeconds(1000000 + 100);
  // In "one byte over" the walk counts 2 for id 3, then 3 with id 2, then 5 with id 1, which
  // exceeds 4, so id 1 goes. In "the highest too old" id 9 fails at once, at 99 against a cutoff
  // of 100, and takes the young id 1 with it.
  const struct {
    const char* name;
    uint64_t limit;
    std::vector<std::tuple<uint32_t, int, std::string>> held; // id, seconds after t0, text
    std::vector<uint32_t> kept;
    bool logged;
  } cases[] = {
      {"all young and fitting", 100, {{1, 200, "a"}, {2, 300, "b"}}, {1, 2}, false},
      {"an old one in the middle", 100, {{1, 200, "a"}, {2, 50, "b"}, {3, 300, "c"}}, {3}, true},
      {"exactly at the cutoff stays", 100, {{1, 100, "a"}, {2, 200, "b"}}, {1, 2}, false},
      {"the highest too old", 100, {{1, 200, "a"}, {9, 99, "b"}}, {}, true},
      {"the limit reached exactly", 5, {{1, 200, "aa"}, {2, 200, "bbb"}}, {1, 2}, false},
      {"one byte over", 4, {{1, 200, "aa"}, {2, 200, "b"}, {3, 200, "cc"}}, {2, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FastQuestionCollection store;
    uint64_t keptSize = 0;
    for (const auto& [id, seconds, text] : c.held) {
      ASSERT_TRUE(store.AddFastQuestion(Question(id, text),
                                        t0 + static_cast<long long>(seconds) * TimeInterval::Second()));
      // The expected total is summed from the table, independently of the store's own count.
      for (uint32_t k : c.kept)
        if (k == id)
          keptSize += text.size();
    }
    const auto lines = Logged([&] { store.CleanUpQueues(cutoff, c.limit); });
    // The clean-up line appears just when something is removed.
    EXPECT_EQ(!lines.empty(), c.logged);
    EXPECT_EQ(store.GetCollectionCount(), c.kept.size());
    for (uint32_t k : c.kept)
      EXPECT_NE(Text(store, k), "") << k;
    EXPECT_EQ(store.GetCollectionSize(), keptSize);
  }
}

TEST_F(FastQuestionCollectionTest, TheRemovalTaskRunsEveryRemovalTaskMinutes) {
  // 0 stands for leaving the setting unwritten, which must give the default of 10 minutes; 3 is
  // written and must be used as it is.
  for (const auto& [setting, minutes] : std::vector<std::pair<uint32_t, long long>>{{0, 10}, {3, 3}}) {
    if (setting != 0)
      Set("RemovalTask", setting);
    TaskScheduler scheduler;
    // The scheduling happens between the two marks, so the next run must lie between them, each
    // moved on by the period, however long the call takes.
    const TimeMark before = TimeMark::Now();
    ScheduleFastQuestionMemoryCleanupTask(scheduler);
    const TimeMark after = TimeMark::Now();
    const PeriodicTask* task = scheduler.NextPeriodicTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->Name(), "RemovalTask");
    EXPECT_GE(task->NextRun(), before + minutes * 60 * TimeInterval::Second());
    EXPECT_LE(task->NextRun(), after + minutes * 60 * TimeInterval::Second());
  }
}

// The task drops what was stored more than "MinTime" minutes ago from the process's store.
TEST_F(FastQuestionCollectionTest, TheRemovalTaskDropsWhatIsOlderThanMinTime) {
  // The task takes no store as an argument and works on the process's own, so the test has to fill
  // that one.
  FastQuestionCollection& store = FastQuestionCollection::The();
  const Instant now = Instant::Now();
  // Ages of 61 and 59 minutes lie on either side of the 60 set below, with a minute to spare for
  // the test's own running time. The oldest has the lowest id; under a higher id it would take the
  // younger ones below it along.
  ASSERT_TRUE(store.AddFastQuestion(Question(1, "old"), now - 61 * 60 * TimeInterval::Second()));
  ASSERT_TRUE(store.AddFastQuestion(Question(2, "young"), now - 59 * 60 * TimeInterval::Second()));
  ASSERT_TRUE(store.AddFastQuestion(Question(3, "new"), now));
  Set("MinTime", 120);
  FastQuestionRemovalTask();
  // At 120 minutes none of the three is old enough to go.
  EXPECT_EQ(store.GetCollectionCount(), 3u);
  // The next run must pick up the changed setting, without the store being made anew.
  ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Query"), U8("MinTime"), 0).Set(60);
  FastQuestionRemovalTask();
  EXPECT_EQ(Text(store, 1), "");
  EXPECT_EQ(Text(store, 2), "young");
  EXPECT_EQ(Text(store, 3), "new");
  // "young" and "new" are left, 5 + 3 bytes.
  EXPECT_EQ(store.GetCollectionSize(), 8u);
}

// In 32 bits 4096 MiB would give a limit of 0 (every question refused) and 5000 MiB one of 904 MiB; the sizes
// here are counted, not allocated.
TEST_F(FastQuestionCollectionTest, LimitsAndTotalsBeyondFourGibibytesHold) {
  const uint64_t gib = 1024 * kMiB;
  Set("MemoryLimit", 4096);
  EXPECT_EQ(FastQuestionMemoryLimit(), 4 * gib);
  // The store measures texts with the function given here: each byte counts as 1 GiB, so "x" is 1
  // GiB and "xxxxx" is 5.
  FastQuestionCollection store([gib](const UStringRef<UTF8>& text) { return text.SizeInUnits() * gib; });
  for (uint32_t id = 1; id <= 4; ++id)
    ASSERT_TRUE(store.AddFastQuestion(Question(id, "x")));
  EXPECT_EQ(store.GetCollectionSize(), 4 * gib);
  EXPECT_EQ(store.GetCollectionCount(), 4u);
  // The total passes 5 GiB before the lowest goes.
  EXPECT_TRUE(store.AddFastQuestion(Question(10, "x")));
  EXPECT_EQ(Text(store, 1), "");
  EXPECT_EQ(store.GetCollectionSize(), 4 * gib);
  // Counted as 5 GiB against a limit of 4, so it is refused and ids 2, 3, 4 and 10 stay.
  EXPECT_FALSE(store.AddFastQuestion(Question(11, "xxxxx")));
  store.CleanUpQueues(Instant::Earliest(), 5 * gib);
  EXPECT_EQ(store.GetCollectionCount(), 4u);
  // Room for two: 10 and 4 are kept, 3 and 2 go.
  store.CleanUpQueues(Instant::Earliest(), 2 * gib);
  EXPECT_EQ(store.GetCollectionCount(), 2u);
  EXPECT_EQ(store.GetCollectionSize(), 2 * gib);

  Set("MemoryLimit", 5000);
  EXPECT_EQ(FastQuestionMemoryLimit(), 5000 * kMiB);
  // Each "x" counts as 1000 MiB, so five of them reach the limit exactly and none is removed.
  // Their total of 5242880000 bytes does not fit in 32 bits.
  FastQuestionCollection large([](const UStringRef<UTF8>& text) { return text.SizeInUnits() * 1000 * kMiB; });
  for (uint32_t id = 1; id <= 5; ++id)
    ASSERT_TRUE(large.AddFastQuestion(Question(id, "x")));
  EXPECT_EQ(large.GetCollectionCount(), 5u);
  EXPECT_EQ(large.GetCollectionSize(), 5000 * kMiB);
}

TEST_F(FastQuestionCollectionTest, EveryThreadGetsTheSameStore) {
  std::vector<FastQuestionCollection*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is sized beforehand and never grows, so no
  // lock is needed; the joins come before the elements are read.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &FastQuestionCollection::The(); });
  for (std::thread& t : threads)
    t.join();
  for (FastQuestionCollection* s : seen)
    EXPECT_EQ(s, &FastQuestionCollection::The());
}

// The JSON form the parent sends: read, then stored as the notification task stores it; a question that
// cannot be read is never stored.
TEST_F(FastQuestionCollectionTest, QuestionsReadFromTheirJSONForm) {
  SerializedFastQuestion empty(8, 2, U8("q"), SerializedFastQuestion::Targets{});
  EXPECT_EQ(Str(JSONSerialize(empty).Ref()),
            R"({"queryId":8,"operatorId":2,"targetIds":[],"queryBody":"q"})");
  // Targets are written in order, and duplicates are kept.
  SerializedFastQuestion two(8, 2, U8("q"), SerializedFastQuestion::Targets{ComputerID(5), ComputerID(5)});
  EXPECT_EQ(Str(JSONSerialize(two).Ref()),
            R"({"queryId":8,"operatorId":2,"targetIds":[5,5],"queryBody":"q"})");

  const SerializedFastQuestion read = JSONDeserialize<SerializedFastQuestion>(
      U8(R"({"queryBody":"text","x":[1],"operatorId":4294967295,"queryId":9})"));
  // The text has no "targetIds", yet the list is present and empty, not absent. The order of
  // members does not matter, the unknown "x" is skipped, and 4294967295 is the largest operator
  // id.
  ASSERT_TRUE(read.TargetedComputersList());
  EXPECT_TRUE(read.TargetedComputersList()->empty());
  EXPECT_EQ(read.OperatorId(), 4294967295u);
  FastQuestionCollection store;
  EXPECT_TRUE(store.AddFastQuestion(read));
  EXPECT_EQ(Text(store, 9), "text");

  // The first id is one above the 32-bit maximum, and a negative one is reported as the same
  // fault. "targetIds" may be left out, as in the first three, but "queryBody" may not.
  const struct {
    const char* text;
    const char* fault;
  } refused[] = {
      {R"({"queryId":4294967296,"operatorId":1,"queryBody":"q"})", "NumeralTooLarge"},
      {R"({"queryId":1,"operatorId":4294967296,"queryBody":"q"})", "NumeralTooLarge"},
      {R"({"queryId":-1,"operatorId":1,"queryBody":"q"})", "NumeralTooLarge"},
      {R"({"queryId":1,"operatorId":1,"targetIds":5,"queryBody":"q"})", "JSONTypeMismatch"},
      {R"({"queryId":1,"operatorId":1,"targetIds":{"a":1},"queryBody":"q"})", "JSONTypeMismatch"},
      {R"({"queryId":1,"operatorId":1})", "NoSuchJSONValue"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    FastQuestionCollection none;
    // Stays empty if nothing is thrown, and so fails the comparison below.
    std::string fault;
    try {
      // The question is read before AddFastQuestion is entered, so a fault in reading leaves the
      // store as it was.
      none.AddFastQuestion(JSONDeserialize<SerializedFastQuestion>(Utf8(c.text)));
    } catch (const NumeralTooLarge&) {
      fault = "NumeralTooLarge";
    } catch (const JSONTypeMismatch&) {
      fault = "JSONTypeMismatch";
    } catch (const NoSuchJSONValue&) {
      fault = "NoSuchJSONValue";
    }
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(none.GetCollectionCount(), 0u);
  }
}

} // namespace
