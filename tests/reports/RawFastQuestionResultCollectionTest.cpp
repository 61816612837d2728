/*
 * Checks the store of fast results: how much it holds, what it gives up when full, and how results
 * are taken out again. Each result is charged its text length plus 84 bytes against a limit set in
 * MiB, and the expected sizes here are worked out from that sum. Adding may push out the oldest
 * results; taking removes them from the front until a byte maximum is reached. Most tests use a
 * Store of their own, the last one looks at the process-wide instance, and one runs producers
 * against a reader.
 */
#include "reports/fastquery/RawFastQuestionResultCollection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationString.h"
#include "config/SettingsTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;
using TestSupport::Utf8;
using Store = RawFastQuestionResultCollection;

// 64 bits wide, so that products such as 4096 * kMiB do not wrap in the expectations.
constexpr uint64_t kMiB = 1048576;

// Builds a result from plain bytes. Tests that care about the kind pass it; the others get
// CompressInBatch.
Store::Result Result(const std::string& text, Store::NextResultActionType type = Store::CompressInBatch) {
  return {type, CopiedUString<UTF8>(Utf8(text))};
}

std::vector<std::string> Texts(const std::vector<Store::Result>& results) {
  std::vector<std::string> texts;
  for (const Store::Result& r : results)
    texts.push_back(Str(r.second.Ref()));
  return texts;
}

// GoogleTest builds the fixture anew for each test, so each has its own settings root and sets its
// limit there.
class RawFastQuestionResultCollectionTest : public ::testing::Test {
protected:
  // Takes MiB, while FastResultsMemoryLimit() answers in bytes: SetLimit(1) gives 1048576.
  static void SetLimit(uint32_t mib) {
    ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Query"), U8("ResultsMemoryLimit"), 0)
        .Set(mib);
  }
  TestSupport::SettingsRoot settings_;
};

TEST_F(RawFastQuestionResultCollectionTest, AResultUpToTheLimitLessTheOverheadIsStored) {
  SetLimit(1);
  EXPECT_EQ(FastResultsMemoryLimit(), kMiB);
  EXPECT_EQ(FastResultTextLimit(), kMiB - 84);
  Store store;
  // One byte too long: 1048493 + 84 = 1048577, just above the limit. The result is refused and
  // leaves neither a count nor a size.
  store.AddRawFastQuestionResult(Result(std::string(kMiB - 83, 'a')));
  EXPECT_EQ(store.GetResultCollectionCount(), 0u);
  EXPECT_EQ(store.GetResultCollectionSize(), 0u);
  // Fits exactly: 1048492 + 84 = 1048576. The limit itself is still allowed.
  store.AddRawFastQuestionResult(Result(std::string(kMiB - 84, 'b'), Store::ForwardAsIs));
  EXPECT_EQ(store.GetResultCollectionSize(), kMiB);
  // Its own size alone is no reason to drop the held one; the next small result pushes it out.
  store.AddRawFastQuestionResult(Result(std::string(kMiB - 83, 'c')));
  EXPECT_EQ(store.GetResultCollectionCount(), 1u);
  // Costs 1 + 84 = 85 bytes on top of a full store, so the large result has to leave and only this
  // one remains.
  store.AddRawFastQuestionResult(Result("d"));
  const std::vector<Store::Result> taken = store.GetRawFastQuestionResultCollection(0);
  EXPECT_EQ(Texts(taken), std::vector<std::string>{"d"});
  EXPECT_EQ(store.GetResultCollectionSize(), 0u);
}

TEST_F(RawFastQuestionResultCollectionTest, TheOldestGoFirstWhenTheLimitIsPassed) {
  SetLimit(1);
  Store store;
  // With its tag each text has 262145 bytes and costs 262229. Four come to 1048916, above 1048576,
  // while three come to 786687. One removal is therefore enough, and the test expects no more than
  // one.
  const std::string quarter(kMiB / 4, 'x');
  for (const char* tag : {"1", "2", "3", "4"})
    store.AddRawFastQuestionResult(Result(tag + quarter));
  // Four quarters and their overheads pass the limit: the first went.
  const std::vector<Store::Result> taken = store.GetRawFastQuestionResultCollection(0);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(Str(taken[0].second.Ref()).substr(0, 1), "2");
  EXPECT_EQ(Str(taken[2].second.Ref()).substr(0, 1), "4");
}

// The three results cost 85, 86 and 87 bytes. Taking goes on while the total is still below the
// maximum, and the result that reaches or passes it is included. So 85 stops after the first, 86
// needs the second, and 172 needs the third because the first two give only 171. A maximum of 1
// still yields one result, and 0 means no limit.
TEST_F(RawFastQuestionResultCollectionTest, TakingStopsAtTheResultThatReachesTheMaximum) {
  Store store;
  const struct {
    uint64_t maxBytes;
    std::vector<std::string> taken;
  } cases[] = {
      {0, {"a", "bb", "ccc"}},
      {1, {"a"}},
      {85, {"a"}},
      {86, {"a", "bb"}},
      {85 + 86, {"a", "bb"}},
      {85 + 86 + 1, {"a", "bb", "ccc"}},
      {1000000, {"a", "bb", "ccc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxBytes);
    store.AddRawFastQuestionResult(Result("a"));
    store.AddRawFastQuestionResult(Result("bb", Store::ForwardAsIs));
    store.AddRawFastQuestionResult(Result("ccc"));
    const std::vector<Store::Result> taken = store.GetRawFastQuestionResultCollection(c.maxBytes);
    EXPECT_EQ(Texts(taken), c.taken);
    if (taken.size() > 1) {
      EXPECT_EQ(taken[1].first, Store::ForwardAsIs);
    }
    // What stays behind must still be charged in full. The result at index i has i + 1 letters, so
    // after taking one result 86 + 87 = 173 bytes are left.
    uint64_t left = 0;
    for (std::size_t i = taken.size(); i < 3; ++i)
      left += i + 1 + 84;
    EXPECT_EQ(store.GetResultCollectionSize(), left);
    // Needed between the cases: results left over from this one would stand in front of the next
    // case's three.
    store.ClearCollection();
    EXPECT_EQ(store.GetResultCollectionSize(), 0u);
    EXPECT_TRUE(store.GetRawFastQuestionResultCollection(0).empty());
  }
  EXPECT_TRUE(store.GetRawFastQuestionResultCollection(100).empty());
}

// A result not valid UTF-8 is held byte for byte.
TEST_F(RawFastQuestionResultCollectionTest, ResultsAreHeldAsReceived) {
  Store store;
  // The explicit length keeps the zero byte in the middle and what follows it.
  const std::string bytes("\xff\xfe\x00\xc0\x80z", 6);
  store.AddRawFastQuestionResult(Result(bytes));
  EXPECT_EQ(store.GetResultCollectionSize(), 6u + 84u);
  EXPECT_EQ(Texts(store.GetRawFastQuestionResultCollection(0)), std::vector<std::string>{bytes});
}

// 4096 MiB is 2 to the power of 32 bytes, which is 0 in 32 bits, and 5000 MiB would shrink to
// 947912704. Storing one result shows that the store itself works with the wide value too.
TEST_F(RawFastQuestionResultCollectionTest, ALimitOfFourGibibytesIsNotZero) {
  SetLimit(4096);
  EXPECT_EQ(FastResultsMemoryLimit(), 4096 * kMiB);
  SetLimit(5000);
  EXPECT_EQ(FastResultsMemoryLimit(), 5000 * kMiB);
  Store store;
  store.AddRawFastQuestionResult(Result("kept"));
  EXPECT_EQ(store.GetResultCollectionCount(), 1u);
}

// Producers add while a reader drains in pieces: every result comes out exactly once, each producer's in
// its order, and the total returns to zero.
TEST_F(RawFastQuestionResultCollectionTest, ConcurrentProducersAndADrainingReaderLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kEach = 10000;
  // No limit is set, so the default must have room for what piles up. That is at most 80000
  // results of 6 + 84 bytes, or 7200000 bytes; anything pushed out would count as lost here.
  Store store;
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&store, &finished, p] {
      for (int i = 0; i < kEach; ++i)
        store.AddRawFastQuestionResult(Result(std::to_string(p) + ":" + std::to_string(i)));
      // Raised only after the producer's last result is in, so the reader's loop does not end
      // while results are still being added.
      ++finished;
    });
  // Filled by the reading thread alone, hence without a lock.
  std::vector<std::vector<int>> seen(kProducers);
  auto take = [&](uint64_t maxBytes) {
    for (const Store::Result& r : store.GetRawFastQuestionResultCollection(maxBytes)) {
      const std::string text = Str(r.second.Ref());
      const std::size_t colon = text.find(':');
      seen[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
    }
  };
  uint64_t round = 0;
  while (finished < kProducers)
    take(++round % 7 * 500);
  for (std::thread& t : producers)
    t.join();
  // Results added after the loop's last take are still in the store. With the producers joined,
  // this one take gets the rest.
  take(0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach)) << p;
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(seen[p][i], i) << p;
  }
  EXPECT_EQ(store.GetResultCollectionSize(), 0u);
}

TEST_F(RawFastQuestionResultCollectionTest, EveryThreadGetsTheSameStore) {
  std::vector<Store*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector does not grow meanwhile, so no lock is
  // needed. The joins come before the elements are read.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &Store::The(); });
  for (std::thread& t : threads)
    t.join();
  for (Store* s : seen)
    EXPECT_EQ(s, &Store::The());
}

} // namespace
