/*
 * Runs the removal of old site versions on real temporary directories and checks the window
 * arithmetic behind it on its own. Most tests share one path: create folders named by Folder, call
 * RemoveExpiredSiteVersions for one site, then compare everything left in the directory with an
 * expected set, so a folder too many fails as surely as one too few. The remaining tests cover
 * what must survive or do no harm: foreign names, links, locked folders and a missing directory.
 */
#include "gather/SiteVersionExpiry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gather/MirrorDirectoryLock.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Loc;

// The names left in the directory, sorted.
std::set<std::string> Names(const std::string& dir) {
  // directory_iterator gives entries in no fixed order; a set makes the comparison independent of
  // it.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

std::string Folder(uint32_t site, uint32_t version) {
  return "enterprisemirror_" + std::to_string(site) + "_" + std::to_string(version);
}

// The expected names are compared as a whole set, so kept must be a subset of present.
struct WindowCase {
  const char* what;
  uint32_t current;
  uint32_t keep;
  std::vector<uint32_t> present;
  std::vector<uint32_t> kept;
};

TEST(SiteVersionExpiryTest, OnlyVersionsBelowTheWindowGo) {
  // For "3 of 10" the lowest kept version is 10 + 1 - 3 = 8: 0, 5, 6 and 7 go, while 11 and 40
  // stay because versions above the current one do not expire. In the largest window, 4294967296 -
  // 4294967295 = 1, so only version 0 goes.
  const std::vector<WindowCase> cases = {
      {"3 of 10", 10, 3, {0, 5, 6, 7, 8, 9, 10, 11, 40}, {8, 9, 10, 11, 40}},
      {"more to keep than there are", 2, 5, {0, 1, 2, 3, 9}, {0, 1, 2, 3, 9}},
      {"none to keep keeps the committed one", 10, 0, {3, 9, 10, 12}, {10, 12}},
      {"one to keep", 10, 1, {9, 10}, {10}},
      {"the window reaches 0 exactly", 4, 5, {0, 4}, {0, 4}},
      {"top of the 32-bit range",
       4294967295u,
       2,
       {4294967293u, 4294967294u, 4294967295u},
       {4294967294u, 4294967295u}},
      {"the largest window at the top", 4294967295u, 4294967295u, {0, 1, 4294967295u}, {1, 4294967295u}},
      {"current 0", 0, 0, {0, 1}, {0, 1}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TestSupport::TempDir dir;
    std::set<std::string> expected;
    for (uint32_t v : c.present)
      fs::create_directory(dir / Folder(12, v));
    for (uint32_t v : c.kept)
      expected.insert(Folder(12, v));
    // A file below each kept folder: whole trees go, and kept ones are not emptied.
    for (uint32_t v : c.present)
      TestSupport::WriteFileBytes(dir / (Folder(12, v) + "/file"), "x");
    RemoveExpiredSiteVersions(Loc(dir.Path()), 12, c.current, c.keep);
    EXPECT_EQ(Names(dir.Path()), expected);
    for (uint32_t v : c.kept)
      EXPECT_TRUE(fs::exists(dir / (Folder(12, v) + "/file"))) << v;
  }
}

TEST(SiteVersionExpiryTest, TheWindowMatchesItsDefinition) {
  // Kept: the current one and the keep - 1 below it, never wrapping under 0.
  for (uint32_t current : {0u, 1u, 2u, 7u, 4294967294u, 4294967295u})
    for (uint32_t keep : {0u, 1u, 2u, 3u, 8u, 4294967295u}) {
      // Keeping 0 counts as keeping 1, so the current version survives.
      const uint64_t window = keep == 0 ? 1 : keep;
      // The sum is taken in 64 bits: in 32 bits, 4294967295 + 1 would wrap to 0.
      const uint64_t next = uint64_t{current} + 1;
      // Current 7 with 3 to keep gives 8 - 3 = 5, so 5, 6 and 7 stay; current 2 with 8 to keep
      // would fall below 0 and gives 0.
      const uint64_t expected = next >= window ? next - window : 0;
      EXPECT_EQ(LowestKeptSiteVersion(current, keep), expected) << current << " " << keep;
    }
}

TEST(SiteVersionExpiryTest, OtherEntriesOfTheDirectoryStay) {
  const TestSupport::TempDir dir;
  // The call below keeps only version 9 and up of site 12, so a name here that was misread as a
  // lower version of that site would vanish.
  const std::vector<std::string> others = {
      Folder(1, 5),                     // site 1: the prefix ends with "_"
      Folder(120, 1),                   // site 120
      "manymirror_12_3",                // another kind of mirror
      "enterprisemirror_12_",           // the prefix alone
      "enterprisemirror_12_old",        // no version after the prefix
      "enterprisemirror_12_3x",         // trailing text
      "enterprisemirror_12_-3",         // a sign
      "enterprisemirror_12_4294967296", // beyond 32 bits
      "ENTERPRISEMIRROR_12_3",          // other letter case
  };
  for (const std::string& name : others)
    fs::create_directory(dir / name);
  // A plain file with the prefix and a version.
  TestSupport::WriteFileBytes(dir / Folder(12, 3), "file");
  // Sorted after the stray folders: the walk goes on past them.
  fs::create_directory(dir / Folder(12, 4));
  fs::create_directory(dir / Folder(12, 9));

  // Of the entries for site 12, only folder 4 goes: 9 is current, and 3 is a plain file, which is
  // left alone although its version has expired.
  RemoveExpiredSiteVersions(Loc(dir.Path()), 12, 9, 1);
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert(Folder(12, 3));
  expected.insert(Folder(12, 9));
  EXPECT_EQ(Names(dir.Path()), expected);
  EXPECT_EQ(TestSupport::ReadFileBytes(dir / Folder(12, 3)), "file");
}

TEST(SiteVersionExpiryTest, ALinkNamedLikeAnOldVersionLosesOnlyTheLink) {
  const TestSupport::TempDir dir;
  const TestSupport::TempDir outside;
  fs::create_directory(dir / "content");
  TestSupport::WriteFileBytes(outside / "keep", "outside");
  // Version 2 is below the window's lowest version, 9 + 1 - 3 = 7. A removal that followed the
  // link would delete the file in the outside directory.
  fs::create_directory_symlink(outside.Path(), dir / ("content/" + Folder(5, 2)));
  fs::create_directory(dir / ("content/" + Folder(5, 9)));

  RemoveExpiredSiteVersions(Loc(dir / "content"), 5, 9, 3);
  EXPECT_EQ(Names(dir / "content"), std::set<std::string>{Folder(5, 9)});
  EXPECT_EQ(TestSupport::ReadFileBytes(outside / "keep"), "outside");
}

TEST(SiteVersionExpiryTest, AFolderInUseStaysUntilItsHolderIsDone) {
  const TestSupport::TempDir dir;
  for (uint32_t v : {3u, 4u, 10u})
    fs::create_directory(dir / Folder(7, v));
  {
    // The token holds the lock on folder 3 until the end of this block.
    MirrorDirectoryLockToken writing;
    writing.AcquireLock(Loc(dir / Folder(7, 3)));
    // Versions 3 and 4 have both expired; the locked one is passed over without an error, and 4
    // still goes in the same call.
    RemoveExpiredSiteVersions(Loc(dir.Path()), 7, 10, 1);
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{Folder(7, 10), Folder(7, 3)}));
  }
  // Nothing remembers the skipped folder for later: a further call, made once the lock is
  // released, removes it.
  RemoveExpiredSiteVersions(Loc(dir.Path()), 7, 10, 1);
  EXPECT_EQ(Names(dir.Path()), std::set<std::string>{Folder(7, 10)});
}

TEST(SiteVersionExpiryTest, AMissingDirectoryIsNothingToDo) {
  const TestSupport::TempDir dir;
  EXPECT_NO_THROW(RemoveExpiredSiteVersions(Loc(dir / "missing"), 12, 10, 3));
}

} // namespace
