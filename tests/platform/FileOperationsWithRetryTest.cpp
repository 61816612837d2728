/*
 * Runs the retried file operations, and the plain ones behind them, against real files in a
 * temporary directory. The retried calls get the policy from NoPause, whose pauses end up in
 * CountPause, and a RecordingLog that keeps what was reported, so a test can compare the reports
 * with the number of pauses. The pause counter and the hook for the first pause are globals, so
 * tests that read them use the RetryTest fixture, which resets them first. The location
 * comparisons at the end touch no files and need no fixture.
 */
#include "platform/FileOperationsWithRetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Exists;
using TestSupport::Loc;
using TestSupport::ReadFileBytes;
using TestSupport::TempDir;
using TestSupport::Text;
using TestSupport::WriteFileBytes;

// What a retried operation reported.
struct Report {
  bool success;
  std::string operation;
  std::string first;  // "<null>" for none
  std::string second; // "<null>" for none
  uint32_t attempts;
};

// A missing location becomes a visible marker, so a report without a second location differs from
// one whose path is empty.
std::string PathOf(const FileLocation* location) {
  return location == nullptr ? std::string("<null>") : Text(location->PathRef());
}

class RecordingLog : public FileRetryLog {
public:
  void LogRetrySuccess(const UStringRef<UTF8>& operation, const FileLocation* first,
                       const FileLocation* second, uint32_t attempts) const override {
    // The texts are turned into strings here, because the locations passed in are often
    // temporaries that are gone when the test looks at the report.
    reports.push_back({true, Text(operation), PathOf(first), PathOf(second), attempts});
  }
  void LogRetryFailure(const UStringRef<UTF8>& operation, const FileLocation* first,
                       const FileLocation* second, uint32_t attempts) const override {
    reports.push_back({false, Text(operation), PathOf(first), PathOf(second), attempts});
  }
  // Mutable because the two overrides that fill it are const.
  mutable std::vector<Report> reports;
};

// The pauses are counted instead of slept; a test may repair the file system in the first pause.
int gPauses = 0;
// Set by a test to change the file system between the first and the second attempt.
std::function<void()> gOnFirstPause;
void CountPause(uint32_t) {
  // The old count is compared, so the hook runs in the pause that finds 0 and the counter already
  // reads 1 while it runs. Later pauses find 1 or more and just count.
  if (gPauses++ == 0 && gOnFirstPause)
    gOnFirstPause();
}

// Built once from the standard policy with the sleep replaced, so the attempt counts the tests
// expect are those of the standard policy.
const FileRetryPolicy& NoPause() {
  static const FileRetryPolicy policy = StandardFileRetryPolicy().WithSleep(&CountPause);
  return policy;
}

class RetryTest : public ::testing::Test {
protected:
  // Each test gets a new fixture object and with it a new dir_, but the globals outlive it and
  // would carry over the pauses of the test before.
  void SetUp() override {
    gPauses = 0;
    gOnFirstPause = nullptr;
  }
  // The hook may capture locals of the test body by reference. They are gone by now, so it must
  // not stay callable.
  void TearDown() override { gOnFirstPause = nullptr; }
  TempDir dir_;
};

// Every retried form names its own operation and reports its own locations when it fails for good.
TEST_F(RetryTest, EachRetriedFormReportsItsNameAndLocations) {
  // Each name is an obstacle. A plain file stands where a directory is wanted, a missing name
  // stands where a source or parent is needed, and target is not created, so a move or copy fails
  // on its source.
  const std::string file = dir_ / "file";
  const std::string missing = dir_ / "missing";
  const std::string target = dir_ / "target";
  const std::string full = dir_ / "full";
  const std::string blocked = dir_ / "blocked";
  WriteFileBytes(file, "f");
  ::mkdir(full.c_str(), 0700);
  // One entry is enough to make ForceNonexistence fail on this directory, since it does not empty
  // it first.
  WriteFileBytes(full + "/x", "x");
  ::mkdir(blocked.c_str(), 0700);
  ::symlink(missing.c_str(), (blocked + "/dangling").c_str()); // rmdir of blocked fails

  struct Case {
    const char* operation;
    // Takes the log as a parameter, so that each case can be run with a fresh one.
    std::function<void(const FileRetryLog&)> run;
    std::string first;
    std::string second;
  };
  const std::string none = "<null>";
  // The expected name is the one reported, which can differ from the function called:
  // ForceDeleteContents reports DeleteContents and ForceDeleteRecursiveWithRetry reports
  // DeleteRecursive.
  const Case cases[] = {
      {"CreateFile",
       [&](const FileRetryLog& log) { CreateFileWithRetry(Loc(file), FileCreatingInfo(), log, NoPause()); },
       file, none},
      {"CreateDirectory",
       [&](const FileRetryLog& log) {
         // The parent directory does not exist, and creating a directory does not create its
         // parents.
         CreateDirectoryWithRetry(Loc(missing + "/sub"), DirectoryCreatingInfo(), log, NoPause());
       },
       missing + "/sub", none},
      {"DeleteDirectory",
       [&](const FileRetryLog& log) { DeleteDirectoryWithRetry(Loc(file), log, NoPause()); }, file, none},
      {"DeleteFile", [&](const FileRetryLog& log) { DeleteFileWithRetry(Loc(missing), log, NoPause()); },
       missing, none},
      {"MoveFile",
       [&](const FileRetryLog& log) { MoveFileWithRetry(Loc(missing), Loc(target), log, NoPause()); },
       missing, target},
      {"CopyFile",
       [&](const FileRetryLog& log) { CopyFileWithRetry(Loc(missing), Loc(target), log, NoPause()); },
       missing, target},
      {"ForceDirectoryExistence",
       [&](const FileRetryLog& log) { ForceDirectoryExistenceWithRetry(Loc(file), log, NoPause()); }, file,
       none},
      {"ForceDirectoryExistenceWithInfo",
       [&](const FileRetryLog& log) {
         ForceDirectoryExistenceWithInfoWithRetry(Loc(file), DirectoryCreatingInfo(0700), log, NoPause());
       },
       file, none},
      {"ForceNonexistence",
       [&](const FileRetryLog& log) { ForceNonexistenceWithRetry(Loc(full), log, NoPause()); }, full, none},
      {"ForceMoveFile",
       [&](const FileRetryLog& log) { ForceMoveFileWithRetry(Loc(missing), Loc(target), log, NoPause()); },
       missing, target},
      {"ForceCopyFile",
       [&](const FileRetryLog& log) { ForceCopyFileWithRetry(Loc(missing), Loc(target), log, NoPause()); },
       missing, target},
      {"DeleteContents", [&](const FileRetryLog& log) { ForceDeleteContents(Loc(file), log, NoPause()); },
       file, none},
      {"DeleteRecursive",
       [&](const FileRetryLog& log) { ForceDeleteRecursiveWithRetry(Loc(blocked), log, NoPause()); }, blocked,
       none},
  };
  for (const Case& c : cases) {
    RecordingLog log;
    // The counter runs on across cases. Without this the second case would end at 16 instead of 8.
    gPauses = 0;
    EXPECT_THROW(c.run(log), FileIOError) << c.operation;
    // An ASSERT, because the next line reads element 0 and must not run on an empty vector.
    ASSERT_EQ(log.reports.size(), 1u) << c.operation;
    const Report& r = log.reports[0];
    EXPECT_FALSE(r.success) << c.operation;
    EXPECT_EQ(r.operation, c.operation);
    EXPECT_EQ(r.first, c.first) << c.operation;
    EXPECT_EQ(r.second, c.second) << c.operation;
    // Nine attempts have eight gaps between them, and no pause follows the last failure.
    EXPECT_EQ(r.attempts, 9u) << c.operation;
    EXPECT_EQ(gPauses, 8) << c.operation;
  }
  // The failed calls must have destroyed nothing, though several of them were aimed at this file
  // or at the directory checked next.
  EXPECT_EQ(ReadFileBytes(file), "f");
  EXPECT_EQ(ReadFileBytes(full + "/x"), "x");
}

TEST_F(RetryTest, SuccessAfterAFailureIsReportedWithItsAttempt) {
  const std::string file = dir_ / "late";
  // The first attempt fails because the file is missing, the pause then creates it, and the second
  // attempt deletes it. That gives one success report with 2 attempts.
  gOnFirstPause = [&] { WriteFileBytes(file, "x"); };
  RecordingLog log;
  DeleteFileWithRetry(Loc(file), log, NoPause());
  EXPECT_FALSE(Exists(file));
  ASSERT_EQ(log.reports.size(), 1u);
  EXPECT_TRUE(log.reports[0].success);
  EXPECT_EQ(log.reports[0].operation, "DeleteFile");
  EXPECT_EQ(log.reports[0].first, file);
  EXPECT_EQ(log.reports[0].second, "<null>");
  EXPECT_EQ(log.reports[0].attempts, 2u);
}

TEST_F(RetryTest, ForceMoveFileWithRetryReplacesAndReportsNothingWhenAllGoesWell) {
  WriteFileBytes(dir_ / "new", "new");
  WriteFileBytes(dir_ / "old", "old");
  RecordingLog log;
  ForceMoveFileWithRetry(Loc(dir_ / "new"), Loc(dir_ / "old"), log, NoPause());
  EXPECT_EQ(ReadFileBytes(dir_ / "old"), "new");
  // A success at the first attempt is not reported. Success reports are for operations that failed
  // before.
  EXPECT_TRUE(log.reports.empty());
  EXPECT_EQ(gPauses, 0);
}

TEST_F(RetryTest, AnEmptyLocationFailsAtOnce) {
  RecordingLog log;
  // Waiting cannot mend an empty location, so the error comes out without a pause and without a
  // report.
  EXPECT_THROW(DeleteFileWithRetry(FileLocation(), log, NoPause()), EmptyFileLocationError);
  // The source is missing too, but the empty target decides which error is thrown.
  EXPECT_THROW(MoveFileWithRetry(Loc(dir_ / "x"), FileLocation(), log, NoPause()), EmptyFileLocationError);
  EXPECT_THROW(ForceDeleteRecursiveWithRetry(FileLocation(), log, NoPause()), EmptyFileLocationError);
  EXPECT_TRUE(log.reports.empty());
  EXPECT_EQ(gPauses, 0);
}

TEST_F(RetryTest, ForcedDeletionsOfNothingMakeNoAttempt) {
  RecordingLog log;
  // A missing name is already the state these calls are to bring about, so it counts as success
  // and not as an error.
  ForceDeleteRecursiveWithRetry(Loc(dir_ / "missing"), log, NoPause());
  ForceDeleteContents(Loc(dir_ / "missing"), log, NoPause());
  ForceDeleteRecursive(Loc(dir_ / "missing"));
  ForceDeleteContents(Loc(dir_ / "missing"));
  EXPECT_TRUE(log.reports.empty());
  EXPECT_EQ(gPauses, 0);

  ::mkdir((dir_ / "tree").c_str(), 0700);
  WriteFileBytes(dir_ / "tree/x", "x");
  ForceDeleteContents(Loc(dir_ / "tree"), log, NoPause());
  // Deleting the contents leaves the directory itself in place; the recursive form below removes
  // it as well.
  EXPECT_TRUE(Exists(dir_ / "tree"));
  EXPECT_FALSE(Exists(dir_ / "tree/x"));
  ForceDeleteRecursiveWithRetry(Loc(dir_ / "tree"), log, NoPause());
  EXPECT_FALSE(Exists(dir_ / "tree"));
  EXPECT_TRUE(log.reports.empty());
}

// The plain operations refuse an empty location before the platform sees it.
TEST_F(RetryTest, PlainOperationsRefuseTheEmptyLocation) {
  const FileLocation empty;
  const FileLocation some = Loc(dir_ / "some");
  const std::function<void()> operations[] = {
      [&] { CreateFile(empty, FileCreatingInfo()); },
      [&] { CreateDirectory(empty, DirectoryCreatingInfo()); },
      [&] { CreateDirectoryForUserAppAccess(empty); },
      [&] { DeleteFile(empty); },
      [&] { DeleteDirectory(empty); },
      [&] { DeleteContents(empty); },
      [&] { DeleteRecursive(empty); },
      [&] { MoveFile(some, empty); },
      [&] { CopyFile(empty, some); },
      [&] { ForceDirectoryExistence(empty, DirectoryCreatingInfo()); },
      [&] { ForceNonexistence(empty); },
      [&] { ForceMoveFile(empty, some); },
      [&] { ForceCopyFile(some, empty); },
      [&] { SetFileReadOnly(empty, true); },
      [&] { SetFileExecutable(empty, true); },
      [&] { ForceDeleteContents(empty); },
  };
  int n = 0;
  for (const auto& operation : operations) {
    // Stays null when nothing is thrown, so an operation that accepts the empty location fails the
    // comparison below.
    const std::type_info* type = nullptr;
    try {
      operation();
    } catch (const FileIOError& e) {
      // Typeid on the reference gives the class actually thrown, not the caught base. The type
      // object outlives the exception, so the pointer may be used after the catch.
      type = &typeid(e);
    }
    EXPECT_EQ(type, &typeid(EmptyFileLocationError)) << "operation " << n;
    // Counts from 0, so a failure at operation 7 means the MoveFile with an empty target.
    ++n;
  }
}

TEST_F(RetryTest, PlainOperationsDoTheWork) {
  // Modes of new files depend on the umask, so it is fixed while the two are created. It belongs
  // to the whole process and is put back afterwards.
  const mode_t old = ::umask(022);
  CreateDirectoryForUserAppAccess(Loc(dir_ / "app"));
  CreateFile(Loc(dir_ / "app/f"), FileCreatingInfo(0600));
  ::umask(old);
  struct stat s {};
  ASSERT_EQ(::stat((dir_ / "app").c_str(), &s), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those are checked to be
  // clear too.
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ / "app/f").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  CopyFile(Loc(dir_ / "app/f"), Loc(dir_ / "app/g"));
  MoveFile(Loc(dir_ / "app/g"), Loc(dir_ / "app/h"));
  EXPECT_TRUE(Exists(dir_ / "app/h"));
  DeleteRecursive(Loc(dir_ / "app"));
  EXPECT_FALSE(Exists(dir_ / "app"));
  // A path whose free space cannot be found gives the largest 64-bit value instead of an
  // exception.
  EXPECT_EQ(CalculateFreeSpace(Loc(dir_ / "missing")), 0xFFFFFFFFFFFFFFFFull);
  FileLocation directory;
  // The last component comes back as the wildcard, and the part before it is stored in the second
  // argument without its closing slash.
  EXPECT_EQ(Text(MakeFileLocationWithWildcard(U8("/var/log/*.log"), directory).Ref()), "*.log");
  EXPECT_EQ(Text(directory.PathRef()), "/var/log");
}

TEST(LocationTests, EqualOrDescendantAndIsDescendant) {
  struct Case {
    const char* ancestor;
    const char* location;
    // The two answers differ just where both paths are the same, as for /a and /a.
    bool equalOrDescendant;
    bool descendant;
  };
  // /ab begins with the text /a but does not lie below it, so comparing prefixes is not enough.
  // The root already ends in a slash, and a doubled slash counts as one.
  const Case cases[] = {
      {"/a", "/a/b/c", true, true}, {"/a", "/a", true, false},   {"/a/b", "/a", false, false},
      {"/", "/x", true, true},      {"/a", "/ab", false, false}, {"/a", "/a//b", true, true},
      {"/", "/", true, false},
  };
  for (const Case& c : cases) {
    const FileLocation ancestor(EncodingCast<UStringRef<UTF8>>(std::string(c.ancestor)));
    const FileLocation location(EncodingCast<UStringRef<UTF8>>(std::string(c.location)));
    EXPECT_EQ(EqualOrDescendant(ancestor, location), c.equalOrDescendant) << c.ancestor << " " << c.location;
    EXPECT_EQ(IsDescendant(ancestor, location), c.descendant) << c.ancestor << " " << c.location;
  }
  // An empty location has no place in the tree, so on either side it is an error rather than a
  // false.
  EXPECT_THROW(EqualOrDescendant(FileLocation(), FileLocation(U8("/a"))), EmptyFileLocationError);
  EXPECT_THROW(IsDescendant(FileLocation(U8("/a")), FileLocation()), EmptyFileLocationError);
}

} // namespace
