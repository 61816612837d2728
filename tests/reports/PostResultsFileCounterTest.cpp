#include "reports/PostResultsFileCounter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::Str;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

std::string NameOf(const FileLocation& location) {
  return Str(location.Name().NameURef());
}

// The name the counter hands out first over a directory holding these names.
std::string FirstOver(const std::vector<std::string>& names) {
  TempDir dir;
  for (const std::string& name : names)
    WriteFileBytes(dir / name, "x");
  PostResultsFileCounter counter(Loc(dir.Path()));
  return NameOf(counter.Next());
}

TEST(PostResultsNumberedFile, SixteenLowerCaseDigitsInTheDirectory) {
  TempDir dir;
  EXPECT_EQ(Str(PostResultsNumberedFile(Loc(dir.Path()), 255).PathRef()), dir / "00000000000000ff");
  EXPECT_EQ(NameOf(PostResultsNumberedFile(Loc(dir.Path()), 1)), "0000000000000001");
  EXPECT_EQ(NameOf(PostResultsNumberedFile(Loc(dir.Path()), 0xFEDCBA9876543210ull)), "fedcba9876543210");
}

struct NamesCase {
  std::vector<std::string> names;
  std::string first;
};

class PostResultsFileCounterNames : public testing::TestWithParam<NamesCase> {};

TEST_P(PostResultsFileCounterNames, FirstNameHandedOut) {
  EXPECT_EQ(FirstOver(GetParam().names), GetParam().first);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, PostResultsFileCounterNames,
    testing::Values(NamesCase{{}, "0000000000000001"},
                    NamesCase{{"0000000000000009", "000000000000000a"}, "000000000000000b"},
                    NamesCase{{"00000000000000FF.tmp"}, "0000000000000100"},
                    NamesCase{{"ff"}, "0000000000000100"},
                    NamesCase{{"00000000000000ff"}, "0000000000000100"},
                    // More than 16 digits read as long as the value fits 64 bits.
                    NamesCase{{"000000000000000000000020.x.y"}, "0000000000000021"},
                    NamesCase{{"report.txt", ".hidden", "0x10", "10000000000000000", "-5", "ff g"},
                              "0000000000000001"},
                    // Below an existing number nothing changes; the highest decides.
                    NamesCase{{"3", "a0", "7"}, "00000000000000a1"}),
    [](const testing::TestParamInfo<NamesCase>& info) { return "Case" + std::to_string(info.index); });

TEST(PostResultsFileCounter, MissingDirectoryStartsAtOne) {
  TempDir dir;
  PostResultsFileCounter counter(Loc(dir / "missing"));
  EXPECT_EQ(NameOf(counter.Next()), "0000000000000001");
  EXPECT_EQ(NameOf(counter.Next()), "0000000000000002");
  EXPECT_EQ(Str(counter.Directory().PathRef()), dir / "missing");
}

TEST(PostResultsFileCounter, AdvanceToAnotherDirectoryOnlyRaises) {
  TempDir own;
  TempDir other;
  WriteFileBytes(own / "0000000000000010", "x");
  PostResultsFileCounter counter(Loc(own.Path()));
  WriteFileBytes(other / "0000000000000004", "x");
  counter.AdvanceToNextIn(Loc(other.Path()));
  EXPECT_EQ(NameOf(counter.Next()), "0000000000000011");
  WriteFileBytes(other / "00000000000000a0", "x");
  counter.AdvanceToNextIn(Loc(other.Path()));
  const FileLocation next = counter.Next();
  EXPECT_EQ(NameOf(next), "00000000000000a1");
  // Names stay in the counter's own directory.
  EXPECT_EQ(Str(next.Parent().PathRef()), own.Path());
}

TEST(PostResultsFileCounter, TheLargestNumberIsHandedOutOnceThenNothing) {
  TempDir dir;
  WriteFileBytes(dir / "fffffffffffffffe", "x");
  PostResultsFileCounter counter(Loc(dir.Path()));
  EXPECT_EQ(NameOf(counter.Next()), "ffffffffffffffff");
  EXPECT_THROW(counter.Next(), PostResultsFileCounterExhausted);
  // A name that uses the largest number leaves none for a fresh counter.
  WriteFileBytes(dir / "ffffffffffffffff", "x");
  PostResultsFileCounter fresh(Loc(dir.Path()));
  EXPECT_THROW(fresh.Next(), PostResultsFileCounterExhausted);
}

TEST(PostResultsFileCounter, ThreadsNeverShareAName) {
  TempDir dir;
  PostResultsFileCounter counter(Loc(dir.Path()));
  constexpr int threads = 8;
  constexpr int each = 10000;
  std::vector<std::vector<std::string>> got(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&counter, &got, t] {
      got[t].reserve(each);
      for (int i = 0; i < each; ++i)
        got[t].push_back(NameOf(counter.Next()));
    });
  for (std::thread& t : running)
    t.join();
  std::set<std::string> all;
  for (const auto& names : got)
    all.insert(names.begin(), names.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
  // Consecutive: exactly the first threads * each numbers.
  EXPECT_EQ(*all.begin(), "0000000000000001");
  EXPECT_EQ(*all.rbegin(), "0000000000013880");
}

} // namespace
