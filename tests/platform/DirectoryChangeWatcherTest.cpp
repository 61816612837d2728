/*
 * Checks what DirectoryChangeWatcher counts as a change, using real files in a temporary
 * directory. The fixture builds a small tree with every time set to kBase; a test then alters one
 * thing and calls ConsumeChange. That call compares the directory with the state taken at
 * construction or at the last successful call, and makes the present state the new baseline.
 * Writing or renaming stamps the current clock time, so the tests set times back afterwards to
 * leave a single difference visible.
 */
#include "platform/DirectoryChangeWatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "platform/FileErrors.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

using UnixPlatform::DirectoryChangeWatcher;

// Sets both times of a path to a whole second, so that tests never depend on the clock.
void SetTime(const std::string& path, time_t seconds) {
  // The first element is the access time, the second the modification time; the zeros are their
  // microseconds.
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

class DirectoryChangeWatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
    TestSupport::WriteFileBytes(watched + "/a.pvk", "key");
    ASSERT_EQ(mkdir((watched + "/sub").c_str(), 0755), 0);
    TestSupport::WriteFileBytes(watched + "/sub/deep.pvk", "deep");
    // Times are set only after everything has been created, because adding an entry stamps its
    // directory with the current time.
    SetTime(watched + "/sub/deep.pvk", kBase);
    SetTime(watched + "/sub", kBase);
    SetTime(watched + "/a.pvk", kBase);
    SetTime(watched, kBase);
  }

  static constexpr time_t kBase = 1700000000;
  // Must be declared before watched, whose initializer uses it.
  TestSupport::TempDir dir;
  std::string watched = dir / "keys";
};

TEST_F(DirectoryChangeWatcherTest, NewestTimeOfTheDirectoryAndItsEntries) {
  DirectoryChangeWatcher watcher(FileLocation(Ref(watched)), TimeInterval::Second());
  // Instant counts microseconds, so the seconds are multiplied by 1000000.
  EXPECT_EQ(watcher.GetLastModification(), Instant(kBase * 1000000LL));
  SetTime(watched + "/a.pvk", kBase + 5);
  EXPECT_EQ(watcher.GetLastModification(), Instant((kBase + 5) * 1000000LL));
}

TEST_F(DirectoryChangeWatcherTest, ATouchedEntryIsOneChange) {
  DirectoryChangeWatcher watcher(FileLocation(Ref(watched)), TimeInterval::Second());
  // The constructor has already taken the baseline, so the first call has nothing to report.
  EXPECT_FALSE(watcher.ConsumeChange());
  SetTime(watched + "/a.pvk", kBase + 1);
  EXPECT_TRUE(watcher.ConsumeChange());
  EXPECT_FALSE(watcher.ConsumeChange());
  // A time that goes back is a change as well.
  SetTime(watched + "/a.pvk", kBase);
  // The time drops from kBase + 1 to kBase, which a watcher looking only for later times would
  // miss.
  EXPECT_TRUE(watcher.ConsumeChange());
}

TEST_F(DirectoryChangeWatcherTest, AnAddedEntryIsAChange) {
  DirectoryChangeWatcher watcher(FileLocation(Ref(watched)), TimeInterval::Second());
  TestSupport::WriteFileBytes(watched + "/b.pvk", "new");
  SetTime(watched + "/b.pvk", kBase + 2);
  SetTime(watched, kBase); // only the new entry's own time tells
  EXPECT_TRUE(watcher.ConsumeChange());
  EXPECT_FALSE(watcher.ConsumeChange());
}

TEST_F(DirectoryChangeWatcherTest, ReplacedOrRemovedWithinTheSameSecondIsAChange) {
  DirectoryChangeWatcher watcher(FileLocation(Ref(watched)), TimeInterval::Second());
  // Every time stays kBase to the nanosecond: only the entry's identity, size or presence tells.
  TestSupport::WriteFileBytes(watched + "/a.new", "key");
  SetTime(watched + "/a.new", kBase);
  // The new file has the same three bytes and the same modification time as the one it replaces,
  // so neither size nor time gives the swap away.
  ASSERT_EQ(rename((watched + "/a.new").c_str(), (watched + "/a.pvk").c_str()), 0);
  SetTime(watched, kBase);
  EXPECT_TRUE(watcher.ConsumeChange());
  EXPECT_FALSE(watcher.ConsumeChange());
  // The size goes from 3 to 9 bytes while the time is put back to kBase.
  TestSupport::WriteFileBytes(watched + "/a.pvk", "other key");
  SetTime(watched + "/a.pvk", kBase);
  EXPECT_TRUE(watcher.ConsumeChange());
  ASSERT_EQ(unlink((watched + "/a.pvk").c_str()), 0);
  // Removing the entry stamped the directory; with that undone, only the missing entry tells.
  SetTime(watched, kBase);
  EXPECT_TRUE(watcher.ConsumeChange());
  EXPECT_FALSE(watcher.ConsumeChange());
  // The nanoseconds of a time count.
  TestSupport::WriteFileBytes(watched + "/b.pvk", "b");
  SetTime(watched + "/b.pvk", kBase);
  SetTime(watched, kBase);
  EXPECT_TRUE(watcher.ConsumeChange());
  // Five microseconds past the same whole second, so a comparison in seconds would see no
  // difference.
  struct timeval later[2] = {{kBase, 5}, {kBase, 5}};
  ASSERT_EQ(utimes((watched + "/b.pvk").c_str(), later), 0);
  EXPECT_TRUE(watcher.ConsumeChange());
}

TEST_F(DirectoryChangeWatcherTest, ChangesInsideASubdirectoryAreNotSeen) {
  DirectoryChangeWatcher watcher(FileLocation(Ref(watched)), TimeInterval::Second());
  TestSupport::WriteFileBytes(watched + "/sub/deep.pvk", "changed");
  SetTime(watched + "/sub/deep.pvk", kBase + 100);
  // With the subdirectory's own time back at kBase, only the nested file, 100 seconds newer, could
  // raise a change.
  SetTime(watched + "/sub", kBase);
  EXPECT_FALSE(watcher.ConsumeChange());
  // Touching the subdirectory itself is seen.
  SetTime(watched + "/sub", kBase + 3);
  EXPECT_TRUE(watcher.ConsumeChange());
}

TEST_F(DirectoryChangeWatcherTest, AMissingDirectoryRaisesAndLeavesTheStateAlone) {
  // The constructor reads the directory at once, so a missing one is reported there and not at the
  // first ConsumeChange.
  EXPECT_THROW(DirectoryChangeWatcher(FileLocation(Ref(dir / "none")), TimeInterval::Second()),
               FileNotFoundError);
  DirectoryChangeWatcher watcher(FileLocation(Ref(watched)), TimeInterval::Second());
  TestSupport::TempDir elsewhere;
  // A rename keeps the directory's inode, entries and modification time, so after moving it back
  // nothing differs from the baseline.
  ASSERT_EQ(rename(watched.c_str(), (elsewhere / "keys").c_str()), 0);
  EXPECT_THROW(watcher.ConsumeChange(), FileNotFoundError);
  ASSERT_EQ(rename((elsewhere / "keys").c_str(), watched.c_str()), 0);
  // Had the failed call replaced the baseline, the returned directory would show up as a change
  // here.
  EXPECT_FALSE(watcher.ConsumeChange());
}

} // namespace
