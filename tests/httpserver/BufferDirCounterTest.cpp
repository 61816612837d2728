#include "httpserver/BufferDirCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

FileLocation Loc(const std::string& path) {
  const auto* p = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(p, p + path.size()));
}

void MakeFiles(const std::string& dir, int count, std::size_t size, const std::string& prefix = "f") {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i)
    WriteFileBytes(dir + "/" + prefix + std::to_string(i), std::string(size, 'x'));
}

struct Figures {
  unsigned long long files = 0, dirs = 0, bytes = 0, underscore = 0;
  bool operator==(const Figures&) const = default;
};

// The tree's figures as std::filesystem sees them.
Figures Oracle(const std::string& dir) {
  Figures f;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) {
      ++f.dirs;
    } else if (e.is_regular_file()) {
      ++f.files;
      f.bytes += e.file_size();
      if (e.path().filename().string().front() == '_')
        ++f.underscore;
    }
  }
  return f;
}

Figures Totals(const BufferDirCounter& c) {
  return {c.GetTotalCount(), c.GetTotalDirCount(), c.GetTotalBytes(), c.GetUnderscoreCount()};
}

class HookGuard {
public:
  explicit HookGuard(std::function<void(const FileItem&)> hook) {
    BufferDirCounterTest::SetEntryHook(std::move(hook));
  }
  ~HookGuard() { BufferDirCounterTest::SetEntryHook(nullptr); }
};

// Holds the walk at the first entry it reaches until Release(), so that another thread acts while a recount
// is under way.
class HeldWalk {
public:
  HeldWalk()
      : released_(release_.get_future().share()), guard_([this](const FileItem&) {
          if (first_.exchange(false)) {
            inWalk_.set_value();
            released_.wait();
          }
        }) {}
  // Returns once a walk has reached its first entry.
  void AwaitWalk() { inWalk_.get_future().wait(); }
  void Release() { release_.set_value(); }

private:
  std::promise<void> inWalk_, release_;
  std::shared_future<void> released_;
  std::atomic<bool> first_{true};
  HookGuard guard_;
};

TEST(BufferDirCounter, DecisionAtTheLimits) {
  struct Case {
    int files;
    unsigned long long maxCount, maxBytes;
    bool overloaded;
  } cases[] = {
      {1000, 1000, 1u << 30, true}, // the count limit is reached at equality
      {999, 1000, 999 * 3, false},  // bytes equal to the limit are not over it
      {999, 1000, 999 * 3 - 1, true}, {999, 1000, 1u << 30, false}, {0, 1, 0, false}, {0, 0, 0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeFiles(dir / "buf", c.files, 3);
    BufferDirCounter counter;
    EXPECT_EQ(counter.IsOverloaded(Loc(dir / "buf"), c.maxCount, c.maxBytes), c.overloaded)
        << c.files << " " << c.maxCount << " " << c.maxBytes;
    EXPECT_EQ(counter.GetTotalCount(), static_cast<unsigned long long>(c.files));
    // The stored decision agrees.
    EXPECT_EQ(counter.IsOverloaded(c.maxCount, c.maxBytes), c.overloaded);
  }
}

TEST(BufferDirCounter, TreesAgainstTheFileSystemView) {
  TempDir dir;
  const std::string first = dir / "first", second = dir / "second";
  MakeFiles(first, 4, 10);
  MakeFiles(first + "/sub", 3, 7, "_u");
  MakeFiles(first + "/sub/deeper", 2, 1000);
  fs::create_directories(first + "/empty");
  WriteFileBytes(first + "/_top", "12345");
  MakeFiles(second, 2, 50, "_s");
  fs::create_directory_symlink(first + "/sub", dir / "outside-link"); // not inside either location

  const Figures a = Oracle(first), b = Oracle(second);
  Figures both{a.files + b.files, a.dirs + b.dirs, a.bytes + b.bytes, a.underscore + b.underscore};
  struct Case {
    std::string first, second;
    Figures expected;
  } cases[] = {
      {first, "", a},
      {first, second, both},
      {first, first + "/sub", a}, // inside the first: not counted twice
      {first, first, a},
      {second, dir / "missing", b}, // a missing directory counts as empty
      {dir / "missing", "", Figures{}},
  };
  for (const Case& c : cases) {
    BufferDirCounter counter;
    counter.Refresh(Loc(c.first), c.second.empty() ? FileLocation() : Loc(c.second), nullptr);
    EXPECT_EQ(Totals(counter), c.expected) << c.first << " + " << c.second;
  }
  Figures direct;
  DirectoryStats(Loc(first), direct.files, direct.dirs, direct.bytes, direct.underscore, nullptr);
  EXPECT_EQ(direct, a);
  // DirectoryStats adds to what it is given.
  DirectoryStats(Loc(second), direct.files, direct.dirs, direct.bytes, direct.underscore, nullptr);
  EXPECT_EQ(direct, both);
}

TEST(BufferDirCounter, NoSecondWalkWithinFiveSeconds) {
  TempDir dir;
  MakeFiles(dir / "buf", 5, 1);
  std::atomic<int> entries{0};
  HookGuard guard([&](const FileItem&) { ++entries; });
  BufferDirCounter counter;
  EXPECT_FALSE(counter.IsOverloaded(Loc(dir / "buf"), 6, 100));
  const int walked = entries.load();
  EXPECT_EQ(walked, 5);
  MakeFiles(dir / "buf", 10, 1, "g");
  EXPECT_FALSE(counter.IsOverloaded(Loc(dir / "buf"), 6, 100));
  EXPECT_EQ(entries.load(), walked);
  EXPECT_EQ(counter.GetTotalCount(), 5u);
  counter.FileUnderscoreCount(Loc(dir / "buf"), FileLocation()); // not due either
  EXPECT_EQ(entries.load(), walked);
  counter.Refresh(Loc(dir / "buf"), FileLocation(), nullptr);
  EXPECT_EQ(counter.GetTotalCount(), 15u);
  EXPECT_TRUE(counter.IsOverloaded(6, 100));
}

TEST(BufferDirCounter, ARequestDoesNotWaitForAnotherRecount) {
  TempDir dir;
  MakeFiles(dir / "buf", 3, 2);
  BufferDirCounter counter;
  counter.Refresh(Loc(dir / "buf"), FileLocation(), nullptr); // totals, stopwatch not started
  MakeFiles(dir / "buf", 5, 2, "g");

  HeldWalk held;
  std::future<bool> walker =
      std::async(std::launch::async, [&] { return counter.IsOverloaded(Loc(dir / "buf"), 4, 1000); });
  held.AwaitWalk();
  // The other thread holds the recount: this one decides at once on the old totals.
  EXPECT_FALSE(counter.IsOverloaded(Loc(dir / "buf"), 4, 1000));
  EXPECT_EQ(counter.GetTotalCount(), 3u);
  counter.FileUnderscoreCount(Loc(dir / "buf"), FileLocation());
  EXPECT_EQ(counter.GetUnderscoreCount(), 0u);
  held.Release();
  EXPECT_TRUE(walker.get());
  EXPECT_EQ(counter.GetTotalCount(), 8u);
}

TEST(BufferDirCounter, UnderscoreCountIsTopLevelOnly) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  MakeFiles(a, 2, 4, "_x");
  MakeFiles(a, 3, 4, "y");
  MakeFiles(a + "/sub", 4, 4, "_deep");
  fs::create_directories(a + "/_dir");
  MakeFiles(b, 1, 4, "_z");
  BufferDirCounter counter;
  counter.FileUnderscoreCount(Loc(a), Loc(b));
  EXPECT_EQ(counter.GetUnderscoreCount(), 3u);
  EXPECT_EQ(counter.GetTotalCount(), 0u); // the other totals stay
  // A location inside the first is counted again here: no descendant test.
  BufferDirCounter inside;
  inside.FileUnderscoreCount(Loc(a), Loc(a));
  EXPECT_EQ(inside.GetUnderscoreCount(), 4u);
  // The full walk counts the deep ones too.
  counter.Refresh(Loc(a), Loc(b), nullptr);
  EXPECT_EQ(counter.GetUnderscoreCount(), 7u);
}

TEST(BufferDirCounter, StopEventEndsTheWalkKeepingTheCount) {
  TempDir dir;
  MakeFiles(dir / "buf", 10, 5);
  MakeFiles(dir / "other", 4, 5);
  EventMaster stop;
  std::atomic<int> seen{0};
  HookGuard guard([&](const FileItem&) {
    if (++seen == 4)
      stop.SetEvent();
  });
  BufferDirCounter counter;
  counter.Refresh(Loc(dir / "buf"), Loc(dir / "other"), &stop);
  // Entries are reached in byte order; the fourth finds the event set before it is counted.
  EXPECT_EQ(counter.GetTotalCount(), 3u);
  EXPECT_EQ(counter.GetTotalBytes(), 15u);
  EXPECT_EQ(seen.load(), 4);
}

} // namespace

namespace {

// Writers reserve what they are about to store: the limits hold between recounts, and what was stored is
// counted at once.
TEST(BufferDirCounter, ReservationsHoldTheLimitsBetweenRecounts) {
  TempDir dir;
  MakeFiles(dir / "buf", 2, 100);
  const FileLocation buf = Loc(dir / "buf");
  BufferDirCounter counter;
  ASSERT_FALSE(counter.IsOverloaded(buf, 4, 1000)); // recounted: 2 files, 200 bytes
  {
    BufferDirCounter::Reservation big = counter.Reserve(buf, FileLocation(), 0, 800, 4, 1000);
    ASSERT_TRUE(big);
    // Held, not yet stored: a second writer cannot take the same room.
    EXPECT_FALSE(counter.Reserve(buf, FileLocation(), 0, 1, 4, 1000));
    EXPECT_FALSE(counter.IsOverloaded(4, 1000));
    big.Settle(500);
  }
  // Counted without a recount; the unused 300 bytes are free again.
  EXPECT_EQ(counter.GetTotalBytes(), 700u);
  EXPECT_FALSE(counter.Reserve(buf, FileLocation(), 0, 301, 4, 1000));
  {
    // Given up without being settled: nothing was stored.
    const BufferDirCounter::Reservation unused = counter.Reserve(buf, FileLocation(), 0, 300, 4, 1000);
    EXPECT_TRUE(unused);
  }
  EXPECT_EQ(counter.GetTotalBytes(), 700u);
  // Nothing settles beyond what it held.
  BufferDirCounter::Reservation small = counter.Reserve(buf, FileLocation(), 0, 10, 4, 1000);
  small.Settle(1u << 20);
  EXPECT_EQ(counter.GetTotalBytes(), 710u);
  // A declared length near 2^64 does not wrap past the limit.
  EXPECT_FALSE(counter.Reserve(buf, FileLocation(), 0, ~0ULL, 4, 1000));
  EXPECT_FALSE(counter.Reserve(buf, FileLocation(), 0, ~0ULL - 500, 4, 1000));
  // New files count at once: the count limit is reached at equality.
  EXPECT_TRUE(counter.Reserve(buf, FileLocation(), 1, 0, 4, 1000));
  EXPECT_TRUE(counter.Reserve(buf, FileLocation(), 1, 0, 4, 1000));
  EXPECT_EQ(counter.GetTotalCount(), 4u);
  EXPECT_FALSE(counter.Reserve(buf, FileLocation(), 1, 0, 4, 1000));
  EXPECT_TRUE(counter.IsOverloaded(4, 1000));
  // More bytes for a file already there are not a new file.
  EXPECT_TRUE(counter.Reserve(buf, FileLocation(), 0, 5, 4, 1000));
}

// A recount that walks while a writer stores keeps what was stored meanwhile: the walk may have passed the
// file already.
TEST(BufferDirCounter, WhatIsStoredDuringARecountIsKept) {
  TempDir dir;
  MakeFiles(dir / "buf", 3, 10);
  const FileLocation buf = Loc(dir / "buf");
  BufferDirCounter counter;
  HeldWalk held;
  std::future<bool> walker =
      std::async(std::launch::async, [&] { return counter.IsOverloaded(buf, 5, 1000); });
  held.AwaitWalk();
  {
    BufferDirCounter::Reservation stored = counter.Reserve(buf, FileLocation(), 1, 400, 5, 1000);
    ASSERT_TRUE(stored);
    stored.Settle(400);
  }
  BufferDirCounter::Reservation pending = counter.Reserve(buf, FileLocation(), 0, 500, 5, 1000);
  ASSERT_TRUE(pending);
  held.Release();
  EXPECT_FALSE(walker.get());
  EXPECT_EQ(counter.GetTotalCount(), 4u);
  EXPECT_EQ(counter.GetTotalBytes(), 430u);
  // The pending 500 still hold their room after the recount.
  EXPECT_FALSE(counter.Reserve(buf, FileLocation(), 0, 71, 5, 1000));
  EXPECT_TRUE(counter.Reserve(buf, FileLocation(), 0, 70, 5, 1000));
}

} // namespace
