/*
 * Checks temporary files and directories through their whole life: creation under a unique name,
 * then either a commit to a target or removal by the destructor. The fixture moves the system root
 * to a directory of its own, so the default temporary directory is a private one. Targets lie in a
 * second directory, whose listing then shows leftovers. Commits are tried with free, taken and
 * replaceable targets, across file systems and under a kill signal. Hooks for the root, the retry
 * pause and the log writer are process-wide and are put back after use.
 */
#include "platform/TemporaryFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Entries;
using TestSupport::Exists;
using TestSupport::Loc;
using TestSupport::ModeOf;
using TestSupport::ReadFileBytes;
using TestSupport::TempDir;
using TestSupport::Text;
using TestSupport::WriteFileBytes;

std::string PathOf(const FileLocation& location) {
  return Text(location.PathRef());
}

// The prefix and six characters that replaced the template's X.
bool IsUniqueName(const std::string& name, const std::string& prefix) {
  // For "kelvar" a name of 12 characters is expected. Six remaining X would mean that the template
  // was never filled in.
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(prefix.size(), 6, "XXXXXX") != 0;
}

void Write(TemporaryFile& file, const std::string& content) {
  // The writer is local and gone when this returns, so callers can read the file back or commit it
  // straight away.
  FileWriter writer(file.Path(), 0);
  writer << ConstData(content.data(), content.data() + content.size());
}

// The temporary-files directory lies below a root of the test's own.
class TemporaryFileTest : public ::testing::Test {
protected:
  // Set before each test body makes a temporary file, and cleared in TearDown, so that later tests
  // do not use a root that has been removed.
  void SetUp() override { UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc(root_.Path())); }
  void TearDown() override { UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation()); }

  std::string Temporaries() const { return root_ / "var/tmp"; }

  // Kept apart from work_, so that files made in the default directory do not appear in listings
  // of the targets' directory.
  TempDir root_;
  TempDir work_;
};

TEST_F(TemporaryFileTest, ATemporaryFileIsAPrivateKelvarFileRemovedUnlessCommitted) {
  // The directory is missing at first, so the constructor below has to create it, parents
  // included.
  ASSERT_FALSE(Exists(root_ / "var"));
  std::string path;
  {
    TemporaryFile file;
    path = PathOf(file);
    EXPECT_EQ(PathOf(file.Parent()), Temporaries()) << "the directory is made first";
    EXPECT_TRUE(IsUniqueName(Text(file.Name().NameURef()), "kelvar")) << path;
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_TRUE(file.Path().IsOpen());
    Write(file, "data");
    // The object is still alive and uncommitted, and the data can already be read through the
    // path.
    EXPECT_EQ(ReadFileBytes(path), "data");
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Entries(Temporaries()).empty());
}

TEST_F(TemporaryFileTest, CommitMovingToKeepsTheFileAndItsMode) {
  const std::string target = work_ / "target";
  std::string path;
  {
    TemporaryFile file;
    path = PathOf(file);
    Write(file, "moved");
    file.CommitMovingTo(Loc(target));
    EXPECT_TRUE(file.IsCommitted());
    // The commit closes the file, and once it has happened the destructor has nothing left to
    // delete.
    EXPECT_FALSE(file.Path().IsOpen());
  }
  EXPECT_EQ(ReadFileBytes(target), "moved");
  // The private mode moves along with the file; the commit does not widen it.
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_FALSE(Exists(path));
}

TEST_F(TemporaryFileTest, CommitReplacingReplacesAnExistingTarget) {
  const std::string target = work_ / "target";
  WriteFileBytes(target, "old content");
  {
    TemporaryFile file(Loc(target)); // beside the target: its directory exists, the hint is a file
    EXPECT_EQ(PathOf(file.Parent()), work_.Path());
    Write(file, "new");
    file.CommitReplacing(Loc(target));
  }
  EXPECT_EQ(ReadFileBytes(target), "new");
  // The target is the only entry, so neither the temporary name nor a copy of the old content
  // stays behind.
  EXPECT_EQ(Entries(work_.Path()), std::vector<std::string>{"target"});
}

TEST_F(TemporaryFileTest, CommitReplacingAcrossFileSystems) {
  struct stat a {
  }, b{};
  // With equal device numbers this would repeat the ordinary case. A rename cannot cross file
  // systems, so the content has to reach the target in another way.
  if (::stat("/dev/shm", &b) != 0 || ::stat(work_.Path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const std::string target = work_ / "target";
  WriteFileBytes(target, "old");
  std::string path;
  {
    TemporaryFile file(Loc("/dev/shm"));
    path = PathOf(file);
    Write(file, "from another file system");
    file.CommitReplacing(Loc(target));
  }
  EXPECT_EQ(ReadFileBytes(target), "from another file system");
  // After a commit across file systems the source still has to go, although it was not simply
  // renamed away.
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Entries(work_.Path()), std::vector<std::string>{"target"});
}

TEST_F(TemporaryFileTest, AHintThatDoesNotExistYetPlacesTheFileInItsParent) {
  // The hint says where to place the file, not what to call it: it names nothing yet, so its
  // parent directory is used and the hint itself is not created.
  TemporaryFile file(Loc(work_ / "not-yet"));
  EXPECT_EQ(PathOf(file.Parent()), work_.Path());
  EXPECT_FALSE(Exists(work_ / "not-yet"));
  TemporaryFile inDirectory(Loc(work_.Path()));
  EXPECT_EQ(PathOf(inDirectory.Parent()), work_.Path());
}

TEST_F(TemporaryFileTest, AbandonDeletesAndReportsItsError) {
  TemporaryFile file;
  const std::string path = PathOf(file);
  // Deletes at once instead of waiting for the destructor, and lets an error out to the caller.
  file.Abandon();
  EXPECT_FALSE(Exists(path));
  TemporaryFile other;
  ::unlink(PathOf(other).c_str());
  // The file was unlinked behind the object's back, so the deletion has nothing to remove and says
  // so.
  EXPECT_THROW(other.Abandon(), FileNotFoundError);
}

// The commit runs the whole standard policy (its pauses counted, not slept) before it gives up.
int gCommitPauses = 0;
void CountCommitPause(uint32_t) {
  ++gCommitPauses;
}

TEST_F(TemporaryFileTest, AFailedCommitLeavesTheFileToTheDestructor) {
  const std::string target = work_ / "taken";
  WriteFileBytes(target, "keep");
  gCommitPauses = 0;
  // Replaces the real waiting, so that a commit bound to fail runs through its retries without
  // delay.
  TemporaryFileTesting::SetCommitRetrySleep(&CountCommitPause);
  std::string path;
  {
    TemporaryFile file;
    path = PathOf(file);
    // CommitMovingTo never replaces: an existing target ends in FileFoundError once the retries
    // are used up.
    EXPECT_THROW(file.CommitMovingTo(Loc(target)), FileFoundError);
    // Still uncommitted, so the destructor stays responsible for deleting the file.
    EXPECT_FALSE(file.IsCommitted());
    EXPECT_TRUE(Exists(path));
  }
  // One failed commit pauses 8 times. The directory commit below adds another 8, which gives the
  // 16 checked at the end.
  EXPECT_EQ(gCommitPauses, 8);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFileBytes(target), "keep");

  // A directory whose commit fails is removed by its destructor as well.
  std::string directoryPath;
  {
    TemporaryDirectoryLocation directory(Loc(work_.Path()));
    directoryPath = PathOf(directory);
    EXPECT_THROW(directory.CommitMovingTo(Loc(target)), FileFoundError);
    EXPECT_FALSE(directory.IsCommitted());
  }
  TemporaryFileTesting::SetCommitRetrySleep(nullptr);
  EXPECT_EQ(gCommitPauses, 16);
  EXPECT_FALSE(Exists(directoryPath));
  EXPECT_EQ(ReadFileBytes(target), "keep");
}

// A process killed while it commits replacements leaves the old or the new content, never neither.
TEST_F(TemporaryFileTest, KilledCommitReplacingLeavesOldOrNewContent) {
  const std::string target = work_ / "target";
  // The two contents differ in length and in letter, so a truncated or mixed file equals neither
  // of them.
  const std::string a(250000, 'a');
  const std::string b(150000, 'b');
  // The kill comes later each round, after 2000 microseconds in round 0 and 35300 in round 9, to
  // hit different moments of the commit loop.
  for (int round = 0; round < 10; ++round) {
    WriteFileBytes(target, a);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test framework. It loops until killed, and if an
    // exception stops it, it leaves through _exit, which runs no destructors and so spares the
    // directories the parent still uses.
    if (child == 0) {
      try {
        for (unsigned long i = 0;; ++i) {
          TemporaryFile file; // in the temporary-files directory, on the same file system here
          // The target starts as a, so the first commit writes b and each later one changes the
          // content again.
          Write(file, i % 2 == 0 ? b : a);
          file.CommitReplacing(Loc(target));
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    ::usleep(2000 + 3700 * round);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit would mean that a commit had failed in the child and the round had tested no
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself, status " << status;
    ASSERT_TRUE(Exists(target)) << "round " << round;
    const std::string content = ReadFileBytes(target);
    EXPECT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TemporaryFileLocation

TEST_F(TemporaryFileTest, TemporaryFileLocationMakesAnEmptyFileAndRemovesIt) {
  std::string inTemporaries, inDirectory;
  {
    TemporaryFileLocation one;
    TemporaryFileLocation two(Loc(work_.Path()));
    inTemporaries = PathOf(one);
    inDirectory = PathOf(two);
    EXPECT_EQ(PathOf(one.Parent()), Temporaries());
    EXPECT_EQ(PathOf(two.Parent()), work_.Path());
    EXPECT_TRUE(IsUniqueName(Text(one.Name().NameURef()), "kelvar"));
    EXPECT_EQ(ReadFileBytes(inTemporaries), "");
    EXPECT_EQ(ReadFileBytes(inDirectory), "");
  }
  EXPECT_FALSE(Exists(inTemporaries));
  EXPECT_FALSE(Exists(inDirectory));
}

TEST_F(TemporaryFileTest, AssignmentRemovesTheOnlyHoldersFileAtOnceAndSharesTheOther) {
  TemporaryFileLocation target(Loc(work_.Path()));
  const std::string targetsOld = PathOf(target);
  std::string shared;
  {
    TemporaryFileLocation source(Loc(work_.Path()));
    shared = PathOf(source);
    // The target was the only holder of its old file, so that file is deleted in the assignment
    // itself and not at the end of the scope.
    target = source;
    EXPECT_FALSE(Exists(targetsOld)) << "its only holder took another file";
    EXPECT_EQ(PathOf(target), shared);
  }
  EXPECT_TRUE(Exists(shared)) << "one holder is left";
  {
    TemporaryFileLocation copy(target);
    TemporaryFileLocation third(Loc(work_.Path()));
    const std::string thirds = PathOf(third);
    // Three objects now hold the shared file: target, copy and third. The file third came with has
    // lost its only holder.
    third = copy; // shares the file the others hold
    EXPECT_FALSE(Exists(thirds));
    // Both sides already share one file. Dropping the old hold before taking the new one must not
    // be allowed to delete it.
    copy = target; // already copies of one another: nothing changes
    third = third;
    EXPECT_TRUE(Exists(shared));
  }
  // Copy and third are gone, and target alone keeps the file.
  EXPECT_TRUE(Exists(shared));
  target = target;
  EXPECT_TRUE(Exists(shared)) << "assigning a holder to itself keeps its file";
}

TEST_F(TemporaryFileTest, TheLastHolderRemovesTheSharedFile) {
  std::string shared;
  {
    TemporaryFileLocation first(Loc(work_.Path()));
    shared = PathOf(first);
    {
      TemporaryFileLocation second(Loc(work_.Path()));
      second = first;
    }
    // The second holder gave up its own file in the assignment, and its destruction must not take
    // the shared one along.
    EXPECT_TRUE(Exists(shared));
  }
  EXPECT_FALSE(Exists(shared));
  EXPECT_TRUE(Entries(work_.Path()).empty());
}

// ---------------------------------------------------------------------------------------------------------------
// TemporaryDirectoryLocation

std::vector<std::string> gDebugLines;
void RecordDebugLine(const UStringRef<UTF8>& log, const UStringRef<UTF8>& line) noexcept {
  gDebugLines.push_back(Text(log) + ": " + Text(line));
}

TEST_F(TemporaryFileTest, TemporaryDirectoryIsRemovedWithItsContentsUnlessCommitted) {
  std::string path;
  {
    TemporaryDirectoryLocation directory(Loc(work_.Path()));
    path = PathOf(directory);
    EXPECT_TRUE(IsUniqueName(Text(directory.Name().NameURef()), "temp"));
    // Only the owner may enter the directory, the counterpart of mode 0600 for files.
    EXPECT_EQ(ModeOf(path), 0700u);
    ::mkdir((path + "/sub").c_str(), 0700);
    // With a file in a subdirectory the removal has to be recursive, since rmdir refuses a
    // directory that is not empty.
    WriteFileBytes(path + "/sub/x", "x");
  }
  EXPECT_FALSE(Exists(path));
}

TEST_F(TemporaryFileTest, AFailedRemovalIsWrittenToTheDebugLog) {
  gDebugLines.clear();
  // The failure happens in a destructor and is not thrown, so the log line is how it can be
  // noticed.
  SetNamedLogLineWriter(&RecordDebugLine);
  std::string path;
  {
    TemporaryDirectoryLocation directory(Loc(work_.Path()));
    path = PathOf(directory);
    // A dangling link is skipped by the removal, so the directory cannot go.
    ::symlink((work_ / "nowhere").c_str(), (path + "/dangling").c_str());
  }
  // Comes after the scope, because the line is written when the directory object is destroyed
  // there.
  SetNamedLogLineWriter(nullptr);
  EXPECT_EQ(gDebugLines,
            std::vector<std::string>{"debug: Unable to delete TemporaryDirectoryLocation " + path});
  EXPECT_TRUE(Exists(path + "/dangling"));
}

TEST_F(TemporaryFileTest, TemporaryDirectoryCommits) {
  const std::string moved = work_ / "moved";
  const std::string replaced = work_ / "replaced";
  ::mkdir(replaced.c_str(), 0700);
  ::mkdir((replaced + "/old-sub").c_str(), 0700);
  // The directory to be replaced has contents. A plain rename onto it would fail, so the old tree
  // has to be cleared out of the way.
  WriteFileBytes(replaced + "/old-sub/old", "old");
  {
    TemporaryDirectoryLocation first(Loc(work_.Path()));
    WriteFileBytes(PathOf(first) + "/a", "a");
    first.CommitMovingTo(Loc(moved));
    EXPECT_TRUE(first.IsCommitted());

    TemporaryDirectoryLocation second(Loc(work_.Path()));
    WriteFileBytes(PathOf(second) + "/b", "b");
    second.CommitReplacing(Loc(replaced));

    TemporaryDirectoryLocation third(Loc(work_.Path()));
    third.CommitReplacing(Loc(work_ / "fresh")); // nothing there: simply moved
  }
  EXPECT_EQ(Entries(moved), std::vector<std::string>{"a"});
  EXPECT_EQ(Entries(replaced), std::vector<std::string>{"b"}) << "the old tree is gone";
  EXPECT_TRUE(Exists(work_ / "fresh"));
  // Exactly the three targets remain: no temporary directory and no set-aside old tree.
  EXPECT_EQ(Entries(work_.Path()), (std::vector<std::string>{"fresh", "moved", "replaced"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Names

TEST_F(TemporaryFileTest, UniqueNameFunctions) {
  const FileLocation pipe = CreateUniquePipeLocation(U8("pipe"));
  EXPECT_EQ(PathOf(pipe.Parent()), Temporaries());
  struct stat s {};
  // lstat looks at the entry itself and would report a symbolic link as such instead of following
  // it.
  ASSERT_EQ(::lstat(PathOf(pipe).c_str(), &s), 0);
  EXPECT_TRUE(S_ISFIFO(s.st_mode));

  WriteFileBytes(work_ / "hint", "h");
  // The hint is a file, so the new file goes beside it; the directory hint below places its result
  // inside.
  const FileLocation beside = CreateUniqueFileLocationWithHint(Loc(work_ / "hint"), U8("h"));
  EXPECT_EQ(PathOf(beside.Parent()), work_.Path());
  const FileLocation inside = CreateUniqueDirLocation(Loc(work_.Path()), U8("d"));
  EXPECT_EQ(PathOf(inside.Parent()), work_.Path());
  EXPECT_THROW(CreateUniqueFileLocation(FileLocation(), U8("x")), EmptyFileLocationError);
  EXPECT_THROW(CreateUniqueDirLocation(FileLocation(), U8("x")), EmptyFileLocationError);
  EXPECT_THROW(CreateUniquePipeLocation(FileLocation(), U8("x")), EmptyFileLocationError);

  // Returns a name without leaving a file there, unlike the CreateUnique functions. The parent
  // directory exists or is the default one.
  const FileLocation free = LocationForTemporaryFile();
  EXPECT_EQ(PathOf(free.Parent()), Temporaries());
  EXPECT_TRUE(IsUniqueName(Text(free.Name().NameURef()), "temp"));
  EXPECT_FALSE(Exists(PathOf(free)));
  const FileLocation near = LocationForTemporaryFile(Loc(work_ / "hint"));
  EXPECT_EQ(PathOf(near.Parent()), work_.Path());
  EXPECT_FALSE(Exists(PathOf(near)));
  EXPECT_THROW(LocationForTemporaryFile(FileLocation()), EmptyFileLocationError);
}

TEST_F(TemporaryFileTest, MakeTemporaryFileLocation) {
  FileLocation out;
  ASSERT_TRUE(MakeTemporaryFileLocation(out, U8("")));
  EXPECT_TRUE(IsUniqueName(Text(out.Name().NameURef()), "kelvar"));
  EXPECT_TRUE(Exists(PathOf(out)));
  // The location from the first call is overwritten; a given prefix takes the place of "kelvar".
  ASSERT_TRUE(MakeTemporaryFileLocation(out, U8("mine")));
  EXPECT_TRUE(IsUniqueName(Text(out.Name().NameURef()), "mine"));

  // A file where the temporary-files directory belongs: nothing can be made, and out stays.
  TempDir blockedRoot;
  // With a plain file called "var" in the root, "var/tmp" cannot be created below it.
  WriteFileBytes(blockedRoot / "var", "not a directory");
  UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc(blockedRoot.Path()));
  FileLocation kept = Loc("/kept");
  // The failure comes back as false rather than as an exception, and the caller's location keeps
  // its old value.
  EXPECT_FALSE(MakeTemporaryFileLocation(kept, U8("x")));
  EXPECT_EQ(PathOf(kept), "/kept");
}

TEST(TemporaryNamesTest, GetDateFromNameInFileLocation) {
  struct Case {
    const char* path;
    uint32_t year, month, day;
  };
  // This function reads the first eight bytes of the last component as four for the year and two
  // each for month and day, and ignores what follows. In the last case "." is 46 and 46 - 48 wraps
  // to 254, so the year is 254 * 1111 = 282194; "A" is 65, which gives 17, and 17 * 11 = 187 for
  // month and day.
  const Case cases[] = {
      {"/var/log/20261215x", 2026, 12, 15},
      {"20000101.log", 2000, 1, 1},
      {"/a/19991231", 1999, 12, 31},
      // Not digits: each byte counts as itself less "0", as an unsigned byte ("." is 254, "A" is 17).
      {"/x/....AAAA", 254 * 1111, 17 * 11, 17 * 11},
  };
  for (const Case& c : cases) {
    uint32_t year = 0, month = 0, day = 0;
    GetDateFromNameInFileLocation(FileLocation(EncodingCast<UStringRef<UTF8>>(std::string(c.path))), year,
                                  month, day);
    EXPECT_EQ(year, c.year) << c.path;
    EXPECT_EQ(month, c.month) << c.path;
    EXPECT_EQ(day, c.day) << c.path;
  }
  uint32_t year = 0, month = 0, day = 0;
  EXPECT_THROW(GetDateFromNameInFileLocation(FileLocation(U8("/var/2026")), year, month, day),
               IllegalFileName);
  // Seven characters are one short of a full date, so the name is refused instead of being read in
  // part.
  EXPECT_THROW(GetDateFromNameInFileLocation(FileLocation(U8("/var/2026121")), year, month, day),
               IllegalFileName);
}

} // namespace
