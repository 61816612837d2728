/*
 * Runs the file operations of UnixPlatform and the directory tree functions on real files in
 * temporary directories. A typical test builds its scene with plain system calls, runs one
 * operation, and then reads the result back from disk with helpers such as ModeOf, Entries and
 * ReadFileBytes. Errors go through CatchFileError, which records the exact exception class, the
 * code and the paths. Moves between file systems use a second directory under /dev/shm and are
 * skipped where that is no separate file system. The umask, the system root and the copy observer
 * belong to the whole process, so a test that changes one must put it back.
 */
#include "platform/FileOperations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Entries;
using TestSupport::Exists;
using TestSupport::ModeOf;
using TestSupport::OpenDescriptors;
using TestSupport::ReadFileBytes;
using TestSupport::TempDir;
using TestSupport::Text;
using TestSupport::WriteFileBytes;
using UnixPlatform::DirectoryCreatingInfo;
using UnixPlatform::FileCreatingInfo;
using Loc = UnixPlatform::FileLocation;

// Makes the platform's own location type. The directory tree functions take the global
// ::FileLocation instead, which the tests build from the result of this function.
Loc L(const std::string& path) {
  return Loc(EncodingCast<UStringRef<UTF8>>(path));
}

// Sets the process umask for one scope. umask() returns the former mask while it sets the new one,
// and the destructor puts that back, also when a failed ASSERT leaves the test early.
class UmaskScope {
public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

private:
  mode_t old_;
};

// What a file operation threw: the exact class, the code and the paths.
struct Caught {
  // Stays null when nothing was thrown, so a comparison with a typeid address fails if the
  // operation succeeds against expectation.
  const std::type_info* type = nullptr;
  // Some errors carry the code 0, so -1 marks that no error was caught.
  int code = -1;
  std::string first;
  std::string second;
};

// The exception is caught by reference, so typeid gives its dynamic class and a test can tell
// FileIOError itself from a class derived from it. Exceptions outside that family pass through to
// the caller.
Caught CatchFileError(const std::function<void()>& operation) {
  Caught caught;
  try {
    operation();
  } catch (const FileIOError& e) {
    // The type_info object lives as long as the program, so its address may outlast the exception.
    caught.type = &typeid(e);
    caught.code = e.GetCode();
    caught.first = Text(e.FirstPath());
    caught.second = Text(e.SecondPath());
  }
  return caught;
}

// A directory on another file system than the test directories, or empty when there is none.
std::string OtherFileSystemDirectory(const TempDir& local) {
  struct stat a {
  }, b{};
  // Equal st_dev values mean one file system, where a plain rename would work and the tests for
  // moves across file systems would not reach the path they are meant for.
  if (::stat("/dev/shm", &b) != 0 || ::stat(local.Path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    return std::string();
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/dev/shm/qrn-fo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return std::string();
  return pattern;
}

// Owns a directory on the other file system and removes it with its contents at the end. An empty
// Path() means there is none. Tests check that before they use operator/, because an empty path
// joined with "f" would give "/f", a file in the root directory.
class ShmDir {
public:
  explicit ShmDir(const TempDir& local) : path_(OtherFileSystemDirectory(local)) {}
  ~ShmDir() {
    if (!path_.empty())
      std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------------------------------
// Creation

TEST(FileOperationsTest, CreateFileGivesExactlyTheRequestedModeWhateverTheMask) {
  // In these cases 0600 and 0751 arrive as requested even under the mask 077, while 0666 gives up
  // the mask's bits: 0666 without 022 is 0644, and without 077 it is 0600.
  struct Case {
    mode_t mask;
    uint32_t requested;
    mode_t expected;
  };
  const Case cases[] = {
      {022, 0600, 0600}, {077, 0600, 0600}, {0, 0600, 0600},   {077, 0751, 0751},
      {022, 0666, 0644}, {0, 0666, 0666},   {077, 0666, 0600},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // CreateFile refuses a path that exists, so each case needs a name of its own.
    const std::string path = dir / ("f" + std::to_string(n++));
    {
      // The inner block ends the changed mask right after the call, also when the call throws.
      UmaskScope mask(c.mask);
      UnixPlatform::CreateFile(L(path), FileCreatingInfo(c.requested));
    }
    EXPECT_EQ(ModeOf(path), c.expected) << "mask " << std::oct << c.mask << " mode " << c.requested;
    EXPECT_EQ(ReadFileBytes(path), "");
  }
}

TEST(FileOperationsTest, CreateFileRefusesAnythingAlreadyThere) {
  TempDir dir;
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  WriteFileBytes(dir / "file", "keep");

  // A dangling link counts as something already there, although a lookup through it finds nothing.
  // A creation that followed the link would make "nowhere" and report success.
  Caught dangling =
      CatchFileError([&] { UnixPlatform::CreateFile(L(dir / "dangling"), FileCreatingInfo()); });
  EXPECT_EQ(dangling.type, &typeid(FileFoundError));
  // This error comes with the code 0, where FileNotFoundError in the tests below carries ENOENT.
  EXPECT_EQ(dangling.code, 0);
  EXPECT_FALSE(Exists(dir / "nowhere")) << "the link's target must not be created";

  EXPECT_EQ(CatchFileError([&] { UnixPlatform::CreateFile(L(dir / "file"), FileCreatingInfo(0600)); }).type,
            &typeid(FileFoundError));
  EXPECT_EQ(ReadFileBytes(dir / "file"), "keep");
  // An empty location is reported as a failed creation, not as a missing file.
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::CreateFile(Loc(), FileCreatingInfo()); }).type,
            &typeid(FileCreateFailed));
}

TEST(FileOperationsTest, CreateDirectoryErrors) {
  TempDir dir;
  // Only the last level is created. With "no" missing, making "no/such" fails and the system's
  // ENOENT is passed on.
  Caught missingParent =
      CatchFileError([&] { UnixPlatform::CreateDirectory(L(dir / "no/such"), DirectoryCreatingInfo()); });
  EXPECT_EQ(missingParent.type, &typeid(FileNotFoundError));
  EXPECT_EQ(missingParent.code, ENOENT);
  EXPECT_EQ(
      CatchFileError([&] { UnixPlatform::CreateDirectory(L(dir.Path()), DirectoryCreatingInfo()); }).type,
      &typeid(DirectoryFoundError));
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::CreateDirectory(Loc(), DirectoryCreatingInfo()); }).type,
            &typeid(DirectoryCreateFailed));

  // For directories the mask applies to the requested bits: 0777 without 022 is 0755.
  UmaskScope mask(022);
  UnixPlatform::CreateDirectory(L(dir / "d"), DirectoryCreatingInfo(0777));
  EXPECT_EQ(ModeOf(dir / "d"), 0755u);
}

TEST(FileOperationsTest, ForceDirectoryExistence) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0700);
  ::symlink((dir / "real").c_str(), (dir / "linked").c_str());
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  WriteFileBytes(dir / "file", "x");

  // A directory and a link that leads to one both satisfy the call, which then returns without an
  // error; a missing last level is created.
  UnixPlatform::ForceDirectoryExistence(L(dir / "real"), DirectoryCreatingInfo());
  UnixPlatform::ForceDirectoryExistence(L(dir / "linked"), DirectoryCreatingInfo());
  UnixPlatform::ForceDirectoryExistence(L(dir / "new"), DirectoryCreatingInfo());
  struct stat s {};
  // lstat does not follow links, so this shows that a real directory was made.
  ASSERT_EQ(::lstat((dir / "new").c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));

  // A regular file and a dangling link both occupy the name without being a directory, so the call
  // throws and does not replace them.
  for (const char* name : {"file", "dangling"})
    EXPECT_EQ(CatchFileError([&] {
                UnixPlatform::ForceDirectoryExistence(L(dir / name), DirectoryCreatingInfo());
              }).type,
              &typeid(FileFoundError))
        << name;
  EXPECT_THROW(UnixPlatform::ForceDirectoryExistence(Loc(), DirectoryCreatingInfo()), EmptyFileLocationError);
  EXPECT_EQ(CatchFileError([&] {
              UnixPlatform::ForceDirectoryExistence(L(dir / "a/b"), DirectoryCreatingInfo());
            }).type,
            &typeid(FileNotFoundError))
      << "only the last level is made";
}

TEST(FileOperationsTest, CreateFifo) {
  TempDir dir;
  UnixPlatform::CreateFifo(L(dir / "p"), FileCreatingInfo());
  struct stat s {};
  // The pipe is examined by lstat because opening it for reading would block until a writer came.
  ASSERT_EQ(::lstat((dir / "p").c_str(), &s), 0);
  EXPECT_TRUE(S_ISFIFO(s.st_mode));
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::CreateFifo(L(dir / "p"), FileCreatingInfo()); }).type,
            &typeid(FileFoundError));
}

// ---------------------------------------------------------------------------------------------------------------
// Removal

TEST(FileOperationsTest, DeleteDirectoryOfANonEmptyDirectoryIsAPlainFileIOError) {
  TempDir dir;
  ::mkdir((dir / "d").c_str(), 0700);
  WriteFileBytes(dir / "d/x", "x");
  Caught caught = CatchFileError([&] { UnixPlatform::DeleteDirectory(L(dir / "d")); });
  // This compares the exact class: an error derived from FileIOError would fail here. Callers
  // recognize the non-empty case by the code ENOTEMPTY.
  EXPECT_EQ(caught.type, &typeid(FileIOError));
  EXPECT_EQ(caught.code, ENOTEMPTY);
  EXPECT_TRUE(Exists(dir / "d/x"));
}

TEST(FileOperationsTest, DeleteDirectoryOfALinkRemovesTheLinkOnly) {
  TempDir dir;
  ::mkdir((dir / "target").c_str(), 0700);
  WriteFileBytes(dir / "target/x", "x");
  ::symlink((dir / "target").c_str(), (dir / "link").c_str());
  // The link leads to a directory, so it is accepted, but the link itself is what goes. The
  // directory behind it keeps its file.
  UnixPlatform::DeleteDirectory(L(dir / "link"));
  EXPECT_FALSE(Exists(dir / "link"));
  EXPECT_EQ(ReadFileBytes(dir / "target/x"), "x");

  WriteFileBytes(dir / "file", "f");
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  // A file, a link to nothing and a missing name all give the same error, and the two checks after
  // the loop show that the existing ones are left in place.
  for (const std::string& name : {std::string("file"), std::string("dangling"), std::string("missing")})
    EXPECT_EQ(CatchFileError([&] { UnixPlatform::DeleteDirectory(L(dir / name)); }).type,
              &typeid(DirectoryNotFoundError))
        << name;
  EXPECT_TRUE(Exists(dir / "file"));
  EXPECT_TRUE(Exists(dir / "dangling"));
}

TEST(FileOperationsTest, DeleteFile) {
  TempDir dir;
  WriteFileBytes(dir / "f", "x");
  UnixPlatform::DeleteFile(L(dir / "f"));
  EXPECT_FALSE(Exists(dir / "f"));
  Caught missing = CatchFileError([&] { UnixPlatform::DeleteFile(L(dir / "f")); });
  EXPECT_EQ(missing.type, &typeid(FileNotFoundError));
  EXPECT_EQ(missing.code, ENOENT);
  // An empty location is treated like a missing file here, whereas ForceNonexistence accepts it
  // silently.
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::DeleteFile(Loc()); }).type, &typeid(FileNotFoundError));
}

TEST(FileOperationsTest, DeleteRecursiveRemovesALinkToAnOutsideDirectoryButNotItsContents) {
  TempDir dir;
  ::mkdir((dir / "outside").c_str(), 0700);
  WriteFileBytes(dir / "outside/keep", "keep");
  ::mkdir((dir / "tree").c_str(), 0700);
  ::mkdir((dir / "tree/sub").c_str(), 0700);
  ::mkdir((dir / "tree/sub/deeper").c_str(), 0700);
  WriteFileBytes(dir / "tree/sub/deeper/f", "f");
  WriteFileBytes(dir / "tree/top", "t");
  ::symlink((dir / "outside").c_str(), (dir / "tree/sub/to-outside").c_str());
  ::symlink((dir / "outside/keep").c_str(), (dir / "tree/to-file").c_str());
  ::mkfifo((dir / "tree/pipe").c_str(), 0600);
  // A name that no text encoding reads is removed all the same.
  ::mkdir((dir.Path() + "/tree/\xff\xfe").c_str(), 0700);
  WriteFileBytes(dir / "tree/\xff\xfe/inner", "i");

  // The tree holds links to a directory and to a file, a pipe, and a name made of bytes that are
  // not valid UTF-8. Links are removed as entries of the tree, so what they point at keeps its
  // content.
  UnixPlatform::DeleteRecursive(L(dir / "tree"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(ReadFileBytes(dir / "outside/keep"), "keep");
  EXPECT_EQ(Entries(dir / "outside"), std::vector<std::string>{"keep"});
}

// A directory of the tree that is swapped for a link to an outside directory while the tree is removed (a
// neighbour in a world-writable directory can do this): the removal may fail, but never reaches through the
// link. The swapped directory holds the same names as the outside one, so a removal by path would hit them.
TEST(FileOperationsTest, DeleteRecursiveFollowsNoLinkSwappedInDuringTheWalk) {
  TempDir dir;
  const std::string outside = dir / "outside";
  ::mkdir(outside.c_str(), 0700);
  std::vector<std::string> names;
  // The names run from f100 to f139. With three digits throughout, they are created in sorted
  // order, and the vector can be compared directly with the listing of the directory.
  for (int i = 0; i < 40; ++i) {
    names.push_back("f" + std::to_string(100 + i));
    WriteFileBytes(outside + "/" + names.back(), "keep");
  }
  const std::string tree = dir / "tree";
  const std::string swap = tree + "/swap";
  const std::string parked = dir / "parked";
  // Whether the swap hits the removal at a bad moment is a matter of timing, so the race is run
  // sixty times, each time on a freshly built tree.
  for (int round = 0; round < 60; ++round) {
    ::mkdir(tree.c_str(), 0700);
    ::mkdir(swap.c_str(), 0700);
    for (const std::string& name : names)
      WriteFileBytes(swap + "/" + name, "mine");
    std::atomic<bool> stop{false};
    // The thread parks the real directory, puts a link to the outside one in its place, lets the
    // other thread run, and then undoes both steps. It repeats this until the removal has ended.
    std::thread swapper([&] {
      while (!stop.load()) {
        // The rename fails once the removal has taken the directory away. The loop then keeps
        // trying and still sees the stop flag on its next turn.
        if (::rename(swap.c_str(), parked.c_str()) != 0)
          continue;
        ::symlink(outside.c_str(), swap.c_str());
        std::this_thread::yield();
        ::unlink(swap.c_str());
        ::rename(parked.c_str(), swap.c_str());
      }
    });
    try {
      UnixPlatform::DeleteRecursive(L(tree));
    } catch (const FileIOError&) {
      // The swapper may leave the tree in a state that cannot be removed; only the outside matters.
    }
    // The flag must be set before the join, since the thread ends only when it reads it.
    stop = true;
    swapper.join();
    // Cleans up whatever the race left, and the error_code overload keeps a missing path or a
    // failure from throwing. The parked directory must go too, because a rename onto a non-empty
    // directory would fail in the next round.
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
    std::filesystem::remove_all(parked, ignored);
    // The names are compared after each round, so a failure tells when it happened; the contents
    // are read once after the last round.
    ASSERT_EQ(Entries(outside), names) << "round " << round;
  }
  for (const std::string& name : names)
    EXPECT_EQ(ReadFileBytes(outside + "/" + name), "keep") << name;
}

// The walk holds a descriptor per level; none is left open, whether the removal succeeds or fails.
TEST(FileOperationsTest, RemovalLeavesNoDescriptorOpen) {
  TempDir dir;
  std::string deep = dir / "tree";
  // Makes six nested directories, "tree", "tree/d" and so on, with a file "f" in each, so the walk
  // must go several levels down.
  for (int level = 0; level < 6; ++level) {
    ::mkdir(deep.c_str(), 0700);
    WriteFileBytes(deep + "/f", "f");
    deep += "/d";
  }
  ::symlink((dir / "nowhere").c_str(), (dir / "tree/d/d/dangling").c_str());
  // Counted after the setup, so the later counts differ only if the removal itself leaves
  // something open.
  const std::size_t before = OpenDescriptors();
  // The dangling link in the third level makes the removal fail while upper levels are still being
  // walked, which tests the closing on the error path. Once the link is gone, the second call
  // tests the path that succeeds.
  EXPECT_THROW(UnixPlatform::DeleteRecursive(L(dir / "tree")), FileIOError);
  EXPECT_EQ(OpenDescriptors(), before);
  ::unlink((dir / "tree/d/d/dangling").c_str());
  UnixPlatform::DeleteRecursive(L(dir / "tree"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(FileOperationsTest, DeleteContentsKeepsTheDirectoryAndNeverFollowsALink) {
  TempDir dir;
  ::mkdir((dir / "d").c_str(), 0700);
  ::mkdir((dir / "d/sub").c_str(), 0700);
  WriteFileBytes(dir / "d/sub/x", "x");
  WriteFileBytes(dir / "d/y", "y");
  ::symlink((dir / "d").c_str(), (dir / "link").c_str());

  // Given a link as the location, the call removes nothing and throws nothing, so a caller gets no
  // sign that the directory behind the link is still full.
  UnixPlatform::DeleteContents(L(dir / "link"));
  EXPECT_EQ(Entries(dir / "d"), (std::vector<std::string>{"sub", "y"}));

  UnixPlatform::DeleteContents(L(dir / "d"));
  EXPECT_TRUE(Exists(dir / "d"));
  EXPECT_TRUE(Entries(dir / "d").empty());

  WriteFileBytes(dir / "file", "f");
  // Unlike a link to a directory, a regular file is an error here.
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::DeleteContents(L(dir / "file")); }).type,
            &typeid(DirectoryNotFoundError));
  EXPECT_THROW(UnixPlatform::DeleteContents(Loc()), EmptyFileLocationError);
}

TEST(FileOperationsTest, ADanglingLinkInsideIsSkippedAndMakesTheRecursiveRemovalFail) {
  TempDir dir;
  ::mkdir((dir / "d").c_str(), 0700);
  WriteFileBytes(dir / "d/x", "x");
  ::symlink((dir / "nowhere").c_str(), (dir / "d/dangling").c_str());

  // No error is thrown although an entry stays behind, so a return from DeleteContents does not
  // prove that the directory is empty.
  UnixPlatform::DeleteContents(L(dir / "d"));
  EXPECT_EQ(Entries(dir / "d"), std::vector<std::string>{"dangling"});

  Caught caught = CatchFileError([&] { UnixPlatform::DeleteRecursive(L(dir / "d")); });
  EXPECT_EQ(caught.type, &typeid(FileIOError));
  // The skipped link keeps the directory from being empty, so the final removal of the directory
  // itself is what fails.
  EXPECT_EQ(caught.code, ENOTEMPTY);
}

TEST(FileOperationsTest, ForceNonexistence) {
  TempDir dir;
  // A missing path and an empty location already meet the goal, so neither is an error.
  UnixPlatform::ForceNonexistence(L(dir / "missing"));
  UnixPlatform::ForceNonexistence(Loc());

  WriteFileBytes(dir / "f", "x");
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  ::mkdir((dir / "empty").c_str(), 0700);
  // The dangling link must be removed as well, which would not happen if existence were tested
  // through the link.
  for (const char* name : {"f", "dangling", "empty"}) {
    UnixPlatform::ForceNonexistence(L(dir / name));
    EXPECT_FALSE(Exists(dir / name)) << name;
  }

  ::mkdir((dir / "full").c_str(), 0700);
  WriteFileBytes(dir / "full/x", "x");
  // Only empty directories are removed. The call does not descend, so the file inside survives.
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::ForceNonexistence(L(dir / "full")); }).type,
            &typeid(FileIOError));
  EXPECT_TRUE(Exists(dir / "full/x"));
}

// ---------------------------------------------------------------------------------------------------------------
// Moving

TEST(FileOperationsTest, MoveFileRefusesAnExistingTargetAndAMissingSource) {
  TempDir dir;
  WriteFileBytes(dir / "a", "a");
  WriteFileBytes(dir / "b", "b");
  Caught existing = CatchFileError([&] { UnixPlatform::MoveFile(L(dir / "a"), L(dir / "b")); });
  EXPECT_EQ(existing.type, &typeid(FileFoundError));
  // When the target is in the way, the first path of the error names the target and not the
  // source.
  EXPECT_EQ(existing.first, dir / "b");
  EXPECT_EQ(ReadFileBytes(dir / "a"), "a");
  EXPECT_EQ(ReadFileBytes(dir / "b"), "b");

  // Both things are wrong here, the source is missing and the target exists, and the missing
  // source is the one reported.
  Caught missing = CatchFileError([&] { UnixPlatform::MoveFile(L(dir / "none"), L(dir / "b")); });
  EXPECT_EQ(missing.type, &typeid(FileNotFoundError));
  EXPECT_EQ(missing.first, dir / "none");
  EXPECT_THROW(UnixPlatform::MoveFile(L(dir / "a"), Loc()), EmptyFileLocationError);

  UnixPlatform::MoveFile(L(dir / "a"), L(dir / "c"));
  EXPECT_FALSE(Exists(dir / "a"));
  EXPECT_EQ(ReadFileBytes(dir / "c"), "a");

  // The source exists but the target's directory does not. The code is ENOENT, yet the class is
  // FileMoveError and not FileNotFoundError, with the target as second path.
  Caught noParent = CatchFileError([&] { UnixPlatform::MoveFile(L(dir / "c"), L(dir / "no/such")); });
  EXPECT_EQ(noParent.type, &typeid(FileMoveError));
  EXPECT_EQ(noParent.code, ENOENT);
  EXPECT_EQ(noParent.second, dir / "no/such");
}

TEST(FileOperationsTest, ForceMoveFileReplacesLikeWithLike) {
  TempDir dir;
  WriteFileBytes(dir / "new", "new");
  WriteFileBytes(dir / "old", "old");
  UnixPlatform::ForceMoveFile(L(dir / "new"), L(dir / "old"));
  EXPECT_EQ(ReadFileBytes(dir / "old"), "new");
  EXPECT_FALSE(Exists(dir / "new"));

  ::mkdir((dir / "srcdir").c_str(), 0700);
  WriteFileBytes(dir / "srcdir/x", "x");
  ::mkdir((dir / "emptydir").c_str(), 0700);
  // An empty directory may be replaced by another directory, and the contents of the source arrive
  // with it.
  UnixPlatform::ForceMoveFile(L(dir / "srcdir"), L(dir / "emptydir"));
  EXPECT_EQ(ReadFileBytes(dir / "emptydir/x"), "x");

  // A pipe and an empty directory are both not regular files: the pipe takes the directory's place.
  ::mkfifo((dir / "pipe").c_str(), 0600);
  ::mkdir((dir / "placeholder").c_str(), 0700);
  UnixPlatform::ForceMoveFile(L(dir / "pipe"), L(dir / "placeholder"));
  struct stat s {};
  ASSERT_EQ(::lstat((dir / "placeholder").c_str(), &s), 0);
  EXPECT_TRUE(S_ISFIFO(s.st_mode));

  // A target that does not exist yet is no error: the call then acts as a plain move.
  UnixPlatform::ForceMoveFile(L(dir / "old"), L(dir / "fresh"));
  EXPECT_EQ(ReadFileBytes(dir / "fresh"), "new");

  // The listing must hold the three targets alone, so a temporary name left by a replacement would
  // be noticed.
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"emptydir", "fresh", "placeholder"}))
      << "nothing is left beside the targets";
}

TEST(FileOperationsTest, ForceMoveFileRefusesAFileAgainstADirectory) {
  TempDir dir;
  WriteFileBytes(dir / "file", "f");
  ::mkdir((dir / "dir").c_str(), 0700);

  // A file and a directory do not replace each other in either direction. In both cases the error
  // is DirectoryFoundError, and its first path names the directory, whether that is the target or
  // the source.
  Caught fileOntoDir = CatchFileError([&] { UnixPlatform::ForceMoveFile(L(dir / "file"), L(dir / "dir")); });
  EXPECT_EQ(fileOntoDir.type, &typeid(DirectoryFoundError));
  EXPECT_EQ(fileOntoDir.first, dir / "dir");

  Caught dirOntoFile = CatchFileError([&] { UnixPlatform::ForceMoveFile(L(dir / "dir"), L(dir / "file")); });
  EXPECT_EQ(dirOntoFile.type, &typeid(DirectoryFoundError));
  EXPECT_EQ(dirOntoFile.first, dir / "dir");

  EXPECT_EQ(CatchFileError([&] { UnixPlatform::ForceMoveFile(L(dir / "none"), L(dir / "file")); }).type,
            &typeid(FileNotFoundError));
  EXPECT_EQ(ReadFileBytes(dir / "file"), "f");
}

TEST(FileOperationsTest, ForceMoveFileNeverRemovesANonEmptyDirectory) {
  TempDir dir;
  ::mkdir((dir / "src").c_str(), 0700);
  ::mkdir((dir / "full").c_str(), 0700);
  WriteFileBytes(dir / "full/keep", "keep");
  // The refusal must come without a loss on either side: the target keeps its file and the source
  // stays where it was.
  Caught caught = CatchFileError([&] { UnixPlatform::ForceMoveFile(L(dir / "src"), L(dir / "full")); });
  EXPECT_EQ(caught.type, &typeid(FileIOError));
  EXPECT_EQ(caught.code, ENOTEMPTY);
  EXPECT_EQ(ReadFileBytes(dir / "full/keep"), "keep");
  EXPECT_TRUE(Exists(dir / "src"));
}

TEST(FileOperationsTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  TempDir dir;
  ShmDir shm(dir);
  // The path is empty when there is no second file system. Without this exit, the paths below
  // would point into the root directory.
  if (shm.Path().empty())
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  std::string content(200000, 'c');
  // The content spans several blocks of 64 KiB. As 7 is odd, the low byte of i * 7 takes all 256
  // values, zero included, so a copy that treated the data as text would be noticed.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  WriteFileBytes(shm / "f", content);

  UnixPlatform::MoveFile(L(shm / "f"), L(dir / "f"));
  EXPECT_EQ(ReadFileBytes(dir / "f"), content);
  EXPECT_FALSE(Exists(shm / "f"));
  // The target is the only entry, so the copy left no helper file beside it.
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"f"});

  // Across file systems an existing target is refused as well, and kept.
  WriteFileBytes(shm / "g", "g");
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::MoveFile(L(shm / "g"), L(dir / "f")); }).type,
            &typeid(FileFoundError));
  EXPECT_EQ(ReadFileBytes(dir / "f"), content);

  // Replacing across file systems: copied beside, flushed, renamed over.
  UnixPlatform::ForceMoveFile(L(shm / "g"), L(dir / "f"));
  // The first move refused this same target; the forced one replaces it and still removes the
  // source on the other file system.
  EXPECT_EQ(ReadFileBytes(dir / "f"), "g");
  EXPECT_FALSE(Exists(shm / "g"));
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"f"});
}

TEST(FileOperationsTest, MoveOfAPipeAcrossFileSystemsIsRefused) {
  TempDir dir;
  ShmDir shm(dir);
  if (shm.Path().empty())
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  ASSERT_EQ(::mkfifo((shm / "p").c_str(), 0600), 0);
  // Both ways of moving must refuse a pipe, and since nothing is changed by a refusal, the same
  // pipe serves for both turns.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "ForceMoveFile" : "MoveFile");
    const Caught caught = CatchFileError([&] {
      if (force)
        UnixPlatform::ForceMoveFile(L(shm / "p"), L(dir / "p"));
      else
        UnixPlatform::MoveFile(L(shm / "p"), L(dir / "p"));
    });
    EXPECT_EQ(caught.type, &typeid(FileMoveError));
    // EXDEV is the error that rename gives between two file systems. For files and directories a
    // copy takes over at this point, but for a pipe the error reaches the caller.
    EXPECT_EQ(caught.code, EXDEV);
    EXPECT_TRUE(Exists(shm / "p")) << "the pipe stays where it is";
    EXPECT_TRUE(Entries(dir.Path()).empty()) << "nothing arrives";
  }
}

TEST(FileOperationsTest, MoveOfADirectoryAcrossFileSystems) {
  TempDir dir;
  ShmDir shm(dir);
  if (shm.Path().empty())
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  // The link targets lie outside the directory that is moved, so the test can tell whether copying
  // or deleting reached through a link.
  WriteFileBytes(dir / "linked-file", "linked");
  ::mkdir((dir / "linked-dir").c_str(), 0700);
  WriteFileBytes(dir / "linked-dir/inner", "inner");

  ::mkdir((shm / "d").c_str(), 0700);
  ::mkdir((shm / "d/sub").c_str(), 0700);
  WriteFileBytes(shm / "d/sub/x", "x");
  WriteFileBytes(shm / "d/top", "top");
  ::symlink((dir / "linked-file").c_str(), (shm / "d/to-file").c_str());
  ::symlink((dir / "linked-dir").c_str(), (shm / "d/to-dir").c_str());

  UnixPlatform::MoveFile(L(shm / "d"), L(dir / "moved"));
  EXPECT_EQ(ReadFileBytes(dir / "moved/sub/x"), "x");
  EXPECT_EQ(ReadFileBytes(dir / "moved/top"), "top");
  struct stat s {};
  // lstat would show a link as a link, so S_ISREG proves that the content was copied in place of
  // it.
  ASSERT_EQ(::lstat((dir / "moved/to-file").c_str(), &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode)) << "a link to a file arrives as a regular file";
  EXPECT_EQ(ReadFileBytes(dir / "moved/to-file"), "linked");
  EXPECT_FALSE(Exists(dir / "moved/to-dir")) << "a link to a directory is not copied";
  // The source is removed completely, including the link to a directory that was not copied. Such
  // a link is therefore lost in a move between file systems, although the directory it points at
  // is untouched.
  EXPECT_FALSE(Exists(shm / "d"));
  EXPECT_EQ(ReadFileBytes(dir / "linked-dir/inner"), "inner");
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"linked-dir", "linked-file", "moved"}));
}

TEST(FileOperationsTest, MoveOfADirectoryWithADanglingLinkAcrossFileSystems) {
  TempDir dir;
  ShmDir shm(dir);
  if (shm.Path().empty())
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  ::mkdir((shm / "d").c_str(), 0700);
  ::mkdir((shm / "d/sub").c_str(), 0700);
  WriteFileBytes(shm / "d/sub/x", "x");
  WriteFileBytes(shm / "d/a", "a"); // removed before the loop reaches sub
  ::symlink((shm / "nowhere").c_str(), (shm / "d/sub/dangling").c_str());

  // Copying comes first and deleting second. The dangling link is neither copied nor deleted, so
  // the source directory cannot be emptied and the call throws, even though the copy has arrived.
  // A caller that sees this error may find data on both sides.
  Caught caught = CatchFileError([&] { UnixPlatform::MoveFile(L(shm / "d"), L(dir / "moved")); });
  EXPECT_EQ(caught.type, &typeid(FileIOError));
  // The copy is complete; of the source only the dangling link and the directories above it remain.
  EXPECT_EQ(ReadFileBytes(dir / "moved/sub/x"), "x");
  EXPECT_EQ(ReadFileBytes(dir / "moved/a"), "a");
  EXPECT_FALSE(Exists(dir / "moved/sub/dangling"));
  EXPECT_EQ(Entries(shm / "d"), std::vector<std::string>{"sub"});
  EXPECT_EQ(Entries(shm / "d/sub"), std::vector<std::string>{"dangling"});
}

// ---------------------------------------------------------------------------------------------------------------
// Copying

std::vector<std::size_t> gChunks;
// The observer is set as a plain function address and can carry no state of its own, so the sizes
// go to a global that the test clears before each copy.
void RecordChunk(std::size_t size) {
  gChunks.push_back(size);
}

TEST(FileOperationsTest, CopyFileReadsChunksOfAtMost64KiB) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The sizes lie around the limit of 65,536 bytes. An empty read at the end is not reported: 0
  // bytes give no chunk and 65,536 give exactly one. 200,000 bytes are three full chunks, 196,608
  // bytes, and a rest of 3,392.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {65535, {65535}},
      {65536, {65536}},
      {65537, {65536, 1}},
      {200000, {65536, 65536, 65536, 3392}},
  };
  TempDir dir;
  UnixPlatform::FileOperationsTesting::SetCopyChunkObserver(&RecordChunk);
  for (const Case& c : cases) {
    std::string content(c.size, 'x');
    // The pattern repeats every 251 bytes, which does not divide the chunk size. The second chunk
    // starts with the value 65,536 % 251 = 25 and not 0, so a repeated or misplaced chunk changes
    // the content.
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i % 251);
    const std::string from = dir / ("from" + std::to_string(c.size));
    const std::string to = dir / ("to" + std::to_string(c.size));
    WriteFileBytes(from, content);
    gChunks.clear();
    UnixPlatform::CopyFile(L(from), L(to));
    EXPECT_EQ(gChunks, c.chunks) << c.size;
    EXPECT_EQ(ReadFileBytes(to), content) << c.size;
    EXPECT_EQ(ReadFileBytes(from), content) << c.size;
  }
  // The observer would otherwise stay set for later tests. The loop uses EXPECT, which does not
  // return, so a failed comparison does not skip this line.
  UnixPlatform::FileOperationsTesting::SetCopyChunkObserver(nullptr);
}

TEST(FileOperationsTest, CopyFileRefusals) {
  TempDir dir;
  WriteFileBytes(dir / "f", "f");
  WriteFileBytes(dir / "g", "g");
  ::mkdir((dir / "d").c_str(), 0700);
  ::mkfifo((dir / "p").c_str(), 0600);
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  // The source must lead to a regular file. A directory and a pipe exist but are reported as not
  // found, just like a dangling link and a missing name.
  for (const char* source : {"d", "p", "dangling", "missing"})
    EXPECT_EQ(CatchFileError([&] { UnixPlatform::CopyFile(L(dir / source), L(dir / "new")); }).type,
              &typeid(FileNotFoundError))
        << source;
  Caught existing = CatchFileError([&] { UnixPlatform::CopyFile(L(dir / "f"), L(dir / "g")); });
  // This is another class than the FileFoundError that MoveFile throws for an existing target, so
  // a handler written for one does not show that it covers the other.
  EXPECT_EQ(existing.type, &typeid(FileExistsError));
  EXPECT_EQ(ReadFileBytes(dir / "g"), "g");
  // The refused copies must not leave an empty target behind.
  EXPECT_FALSE(Exists(dir / "new"));
}

TEST(FileOperationsTest, CopiesGetTheModeOfANewFileNotTheSource) {
  TempDir dir;
  // The result fits the usual 0666 of a new file without the mask 022, which is 0644. The 0600 of
  // the source is not carried over, and neither is the 0600 of the file that ForceCopyFile
  // replaces.
  UmaskScope mask(022);
  WriteFileBytes(dir / "src", "s");
  ::chmod((dir / "src").c_str(), 0600);
  UnixPlatform::CopyFile(L(dir / "src"), L(dir / "copy"));
  EXPECT_EQ(ModeOf(dir / "copy"), 0644u);
  WriteFileBytes(dir / "old", "o");
  ::chmod((dir / "old").c_str(), 0600);
  UnixPlatform::ForceCopyFile(L(dir / "src"), L(dir / "old"));
  EXPECT_EQ(ModeOf(dir / "old"), 0644u);
  EXPECT_EQ(ReadFileBytes(dir / "old"), "s");
}

TEST(FileOperationsTest, ForceCopyFileReplaces) {
  TempDir dir;
  WriteFileBytes(dir / "src", "new");
  WriteFileBytes(dir / "file", "old");
  ::mkdir((dir / "empty").c_str(), 0700);
  ::mkdir((dir / "full").c_str(), 0700);
  WriteFileBytes(dir / "full/keep", "keep");

  UnixPlatform::ForceCopyFile(L(dir / "src"), L(dir / "file"));
  EXPECT_EQ(ReadFileBytes(dir / "file"), "new");
  // An empty directory gives way to the copied file, whereas ForceMoveFile refuses to put a file
  // in the place of a directory, even an empty one.
  UnixPlatform::ForceCopyFile(L(dir / "src"), L(dir / "empty"));
  EXPECT_EQ(ReadFileBytes(dir / "empty"), "new");
  UnixPlatform::ForceCopyFile(L(dir / "src"), L(dir / "fresh"));
  EXPECT_EQ(ReadFileBytes(dir / "fresh"), "new");

  EXPECT_EQ(CatchFileError([&] { UnixPlatform::ForceCopyFile(L(dir / "src"), L(dir / "full")); }).type,
            &typeid(FileIOError));
  EXPECT_EQ(ReadFileBytes(dir / "full/keep"), "keep");
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::ForceCopyFile(L(dir / "full"), L(dir / "file")); }).type,
            &typeid(FileNotFoundError));
  // The missing part is the target's directory, so the first path names the target although the
  // class is the same as for a missing source.
  Caught noParent = CatchFileError([&] { UnixPlatform::ForceCopyFile(L(dir / "src"), L(dir / "no/such")); });
  EXPECT_EQ(noParent.type, &typeid(FileNotFoundError));
  EXPECT_EQ(noParent.first, dir / "no/such");
  // Neither the successful copies nor the failed ones leave a temporary file in the directory.
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"empty", "file", "fresh", "full", "src"}));
}

// ---------------------------------------------------------------------------------------------------------------
// A process killed in the middle of replacing a file leaves the old or the new content, never neither.

enum class Replacer { kForceMove, kForceMoveAcross, kForceCopy };

// Has no exit of its own: it runs until the process is killed or an operation throws. The contents
// take turns so that successive replacements change the target. Both move values take the same
// branch; what makes a move cross file systems is the staging directory.
void ReplaceForever(Replacer how, const std::string& staging, const std::string& target, const std::string& a,
                    const std::string& b) {
  for (unsigned long i = 0;; ++i) {
    const std::string& content = (i % 2 == 0) ? a : b;
    // The source is written anew in each turn because a move consumes it.
    const std::string source = staging + "/next";
    WriteFileBytes(source, content);
    if (how == Replacer::kForceCopy)
      UnixPlatform::ForceCopyFile(L(source), L(target));
    else
      UnixPlatform::ForceMoveFile(L(source), L(target));
  }
}

void ExpectReplacementSurvivesKill(Replacer how, const std::string& staging, const TempDir& dir) {
  const std::string target = dir / "target";
  // The two contents differ in length and in letter, so a shortened file or a mixture of both
  // matches neither.
  const std::string a(300000, 'a');
  const std::string b(200000, 'b');
  // The kill comes later in each round, from 2 ms after the fork up to 2,000 + 3,100 * 11 = 36,100
  // microseconds, so that it meets the replacement at different stages.
  for (int round = 0; round < 12; ++round) {
    WriteFileBytes(target, a);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework. Exceptions are swallowed, and _exit ends
    // the process without destructors, which would delete the parent's temporary directories.
    if (child == 0) {
      try {
        ReplaceForever(how, staging, target, b, a);
      } catch (...) {
      }
      ::_exit(3);
    }
    ::usleep(2000 + 3100 * round);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended by itself left the loop through an exception, and the round would prove
    // nothing about being killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the replacing child stopped by itself, status " << status;
    ASSERT_TRUE(Exists(target)) << "round " << round << ": the target vanished";
    // Only the target is examined. A killed process cannot tidy up, so a temporary file beside the
    // target is no failure here.
    const std::string content = ReadFileBytes(target);
    EXPECT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
  }
}

TEST(FileOperationsTest, KilledForceMoveLeavesOldOrNewContent) {
  TempDir dir;
  ExpectReplacementSurvivesKill(Replacer::kForceMove, dir.Path(), dir);
}

TEST(FileOperationsTest, KilledForceMoveAcrossFileSystemsLeavesOldOrNewContent) {
  TempDir dir;
  ShmDir shm(dir);
  if (shm.Path().empty())
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  // With the source on the other file system a rename alone cannot do the move, so the kill can
  // fall into the copying.
  ExpectReplacementSurvivesKill(Replacer::kForceMoveAcross, shm.Path(), dir);
}

TEST(FileOperationsTest, KilledForceCopyLeavesOldOrNewContent) {
  TempDir dir;
  ExpectReplacementSurvivesKill(Replacer::kForceCopy, dir.Path(), dir);
}

// ---------------------------------------------------------------------------------------------------------------
// Attributes

TEST(FileOperationsTest, ReadOnlyAndExecutableBits) {
  struct Case {
    mode_t start;
    // Selects the function under test: SetFileReadOnly when true, SetFileExecutable when false.
    // The field "set" is the argument passed to it.
    bool readOnly;
    bool set;
    mode_t expected;
  };
  // With the mask 022: clearing takes the bits away; setting adds them and then takes the mask's bits away.
  const Case cases[] = {
      {0644, true, true, 0444},  {0400, true, false, 0600},  {0777, true, false, 0755},
      {0600, false, true, 0711}, {0755, false, false, 0644},
  };
  TempDir dir;
  // The mask also takes bits that the file had before: making 0777 writable again gives 0755. From
  // 0400, adding 0222 gives 0622, and without 022 that is 0600.
  UmaskScope mask(022);
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("f" + std::to_string(n++));
    WriteFileBytes(path, "x");
    ::chmod(path.c_str(), c.start);
    if (c.readOnly)
      UnixPlatform::SetFileReadOnly(L(path), c.set);
    else
      UnixPlatform::SetFileExecutable(L(path), c.set);
    EXPECT_EQ(ModeOf(path), c.expected) << std::oct << c.start;
  }
  // An empty location is ignored without an error, while a missing file throws.
  UnixPlatform::SetFileReadOnly(Loc(), true);
  EXPECT_EQ(CatchFileError([&] { UnixPlatform::SetFileReadOnly(L(dir / "missing"), true); }).type,
            &typeid(FileNotFoundError));
}

TEST(FileOperationsTest, CalculateFreeSpace) {
  TempDir dir;
  // A failed query does not throw but returns the largest 64-bit value, so a caller must test for
  // it before taking the result as a size.
  EXPECT_EQ(UnixPlatform::CalculateFreeSpace(L(dir / "missing")), 0xFFFFFFFFFFFFFFFFull);
  struct statvfs s {};
  ASSERT_EQ(::statvfs(dir.Path().c_str(), &s), 0);
  const uint64_t free = UnixPlatform::CalculateFreeSpace(L(dir.Path()));
  EXPECT_NE(free, 0xFFFFFFFFFFFFFFFFull);
  // The result is a count of blocks times the fragment size f_frsize, hence a multiple of it.
  EXPECT_EQ(free % s.f_frsize, 0u);
  // Other processes may use or free space between the two queries, so the values are not compared
  // exactly; half of the first count is the lower bound.
  EXPECT_GE(free, static_cast<uint64_t>(s.f_bavail) * s.f_frsize / 2) << "counts the free blocks";
}

// ---------------------------------------------------------------------------------------------------------------
// Unique names

// The prefix and six characters that replaced the template's X.
bool HasUniqueSuffix(const std::string& name, const std::string& prefix) {
  // For the prefix "pre" the name must have 3 + 6 = 9 characters. The last test rejects a template
  // whose X characters were never replaced.
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(prefix.size(), 6, "XXXXXX") != 0;
}

TEST(FileOperationsTest, UniqueFileDirectoryAndPipe) {
  TempDir dir;
  const Loc file = UnixPlatform::CreateUniqueFileLocation(L(dir.Path()), U8("pre"));
  const Loc other = UnixPlatform::CreateUniqueFileLocation(L(dir.Path()), U8("pre"));
  const Loc directory = UnixPlatform::CreateUniqueDirLocation(L(dir.Path()), U8("dir"));
  // This location does not exist as a directory, so the pipe is made in its parent. The loop below
  // expects both pipes directly in the test directory, under names that start with "fifo".
  const Loc pipe = UnixPlatform::CreateUniquePipeLocation(L(dir / "not-there-yet"), U8("fifo"));
  const Loc pipeInDir = UnixPlatform::CreateUniquePipeLocation(L(dir.Path()), U8("fifo"));

  EXPECT_NE(Text(file.PathRef()), Text(other.PathRef()));
  EXPECT_EQ(Text(file.Parent().PathRef()), dir.Path());
  EXPECT_TRUE(HasUniqueSuffix(Text(file.Name().NameURef()), "pre"));
  // The file and the directory are open to the owner alone, with 0600 and 0700.
  EXPECT_EQ(ModeOf(Text(file.PathRef())), 0600u);
  EXPECT_EQ(ReadFileBytes(Text(file.PathRef())), "");

  EXPECT_TRUE(HasUniqueSuffix(Text(directory.Name().NameURef()), "dir"));
  EXPECT_EQ(ModeOf(Text(directory.PathRef())), 0700u);

  for (const Loc* p : {&pipe, &pipeInDir}) {
    EXPECT_EQ(Text(p->Parent().PathRef()), dir.Path());
    EXPECT_TRUE(HasUniqueSuffix(Text(p->Name().NameURef()), "fifo"));
    struct stat s {};
    ASSERT_EQ(::lstat(Text(p->PathRef()).c_str(), &s), 0);
    EXPECT_TRUE(S_ISFIFO(s.st_mode));
  }
}

TEST(FileOperationsTest, UniqueNamesThatCannotBeMade) {
  TempDir dir;
  Caught file = CatchFileError([&] { UnixPlatform::CreateUniqueFileLocation(L(dir / "missing"), U8("x")); });
  EXPECT_EQ(file.type, &typeid(CreateUniqueFileLocationFailed));
  // The code is not the ENOENT of the missing directory: it is 0 when a file was asked for and 1
  // when a directory was.
  EXPECT_EQ(file.code, 0);
  Caught directory =
      CatchFileError([&] { UnixPlatform::CreateUniqueDirLocation(L(dir / "missing"), U8("x")); });
  EXPECT_EQ(directory.type, &typeid(CreateUniqueFileLocationFailed));
  EXPECT_EQ(directory.code, 1);

  // The name template holds the directory, "/", the prefix and six X: 1,024 bytes are too many, 1,023 not.
  const std::size_t fixed = dir.Path().size() + 1 + 6;
  // Fills the template to exactly 1,024 bytes. With a directory path of 20 bytes, the fixed part
  // is 27 and the prefix gets 997.
  const std::string tooLong(1024 - fixed, 'p');
  EXPECT_EQ(CatchFileError([&] {
              UnixPlatform::CreateUniqueFileLocation(L(dir.Path()), EncodingCast<UStringRef<UTF8>>(tooLong));
            }).code,
            0);
  EXPECT_EQ(CatchFileError([&] {
              UnixPlatform::CreateUniqueDirLocation(L(dir.Path()), EncodingCast<UStringRef<UTF8>>(tooLong));
            }).code,
            1);
  // The refused names must not leave anything on disk.
  EXPECT_TRUE(Entries(dir.Path()).empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Well-known locations and wildcards

class SystemRootTest : public ::testing::Test {
protected:
  // The root is a setting of the whole process. TearDown clears it with an empty location, also
  // after a failed test, so that later tests see the real root again.
  void SetUp() override { UnixPlatform::FileOperationsTesting::SetSystemRoot(L(root_.Path())); }
  void TearDown() override { UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc()); }
  TempDir root_;
};

TEST_F(SystemRootTest, TemporaryFilesDirectoryIsMadeOnFirstUse) {
  // Nothing is created by setting the root; the first request for the temporary directory makes
  // both "var" and "var/tmp".
  EXPECT_FALSE(Exists(root_ / "var"));
  const Loc temporaries = UnixPlatform::TemporaryFileDirLocation();
  EXPECT_EQ(Text(temporaries.PathRef()), root_ / "var/tmp");
  struct stat s {};
  ASSERT_EQ(::stat((root_ / "var/tmp").c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  // The second request finds the directory in place and must give the same path without an error.
  EXPECT_EQ(Text(UnixPlatform::TemporaryFileDirLocation().PathRef()), root_ / "var/tmp");

  EXPECT_EQ(Text(UnixPlatform::UISessionDefaultDirectory(U8("")).PathRef()), root_ / "var/tmp/QRN/ClientUI");
  EXPECT_EQ(Text(UnixPlatform::UISessionDefaultDirectory(U8("bob")).PathRef()),
            root_ / "var/tmp/QRN/ClientUI/.bob");
  // The session directories above were only computed as paths. A non-empty name adds one more
  // level that starts with a dot, but nothing was made on disk.
  EXPECT_FALSE(Exists(root_ / "var/tmp/QRN"));
  EXPECT_EQ(Text(UnixPlatform::SystemLocation(U8("/var/opt/x/")).PathRef()), root_ / "var/opt/x");
}

TEST(FileOperationsTest, TheDaemonsSystemRootIsTheRoot) {
  // With no root set, the path stays as given except for the trailing slash, which is dropped.
  EXPECT_EQ(Text(UnixPlatform::SystemLocation(U8("/var/tmp/")).PathRef()), "/var/tmp");
}

TEST(FileOperationsTest, MakeFileLocationWithWildcard) {
  struct Case {
    const char* text;
    const char* directory;
    const char* pattern;
  };
  const Case cases[] = {
      {"/var/log/app.log", "/var/log/app.log", ""},
      {"*.log", "", "*.log"},
      {"/var/log/*.log", "/var/log", "*.log"},
      {"/*.x", "/", "*.x"},
      {"/a?/b.txt", "/a?/b.txt", ""},
      {"dir/f?", "dir", "f?"},
  };
  for (const Case& c : cases) {
    ::FileLocation directory(U8("/preset"));
    const AutoUString<UTF8> pattern = UnixPlatform::MakeFileLocationWithWildcard(
        EncodingCast<UStringRef<UTF8>>(std::string(c.text)), directory);
    EXPECT_EQ(Text(pattern.Ref()), c.pattern) << c.text;
    // The location started as "/preset", so this also shows that the call overwrites it in each
    // case, even with an empty directory for "*.log".
    EXPECT_EQ(Text(directory.PathRef()), c.directory) << c.text;
  }
  ::FileLocation directory;
  EXPECT_THROW(UnixPlatform::MakeFileLocationWithWildcard(U8(""), directory), EmptyFileLocationError);
}

// ---------------------------------------------------------------------------------------------------------------
// Directory trees

TEST(FileOperationsTest, CreateDirectoryTree) {
  TempDir dir;
  ::mkdir((dir / "a").c_str(), 0700);
  CreateDirectoryTree(::FileLocation(L(dir / "a/b/c")));
  struct stat s {};
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  // A tree that is already complete is no error, so the call can be repeated.
  CreateDirectoryTree(::FileLocation(L(dir / "a/b/c")));

  WriteFileBytes(dir / "a/file", "f");
  Caught blocked = CatchFileError([&] { CreateDirectoryTree(::FileLocation(L(dir / "a/file/c"))); });
  EXPECT_EQ(blocked.type, &typeid(FileFoundError));
  // The error names the level that is in the way and not the whole path that was asked for.
  EXPECT_EQ(blocked.first, dir / "a/file");
  ::symlink((dir / "nowhere").c_str(), (dir / "a/dangling").c_str());
  EXPECT_EQ(CatchFileError([&] { CreateDirectoryTree(::FileLocation(L(dir / "a/dangling"))); }).type,
            &typeid(FileFoundError));
}

TEST(FileOperationsTest, CreateDirectoryTreeWithBitsGivesThemToEveryLevelItMakes) {
  TempDir dir;
  ::mkdir((dir / "a").c_str(), 0755);
  // With a mask of 0 the bits on disk are the requested ones alone. The old mask is restored
  // before the checks.
  const mode_t old = ::umask(0);
  CreateDirectoryTree(::FileLocation(L(dir / "a/b/c")), UnixPlatform::DirectoryCreatingInfo(0700));
  ::umask(old);
  for (const auto& [path, bits] :
       std::vector<std::pair<std::string, mode_t>>{{"a", 0755}, {"a/b", 0700}, {"a/b/c", 0700}}) {
    struct stat s {};
    ASSERT_EQ(::stat((dir / path).c_str(), &s), 0) << path;
    // Drops the file type from st_mode and keeps the permission bits together with setuid, setgid
    // and sticky.
    EXPECT_EQ(s.st_mode & 07777, bits) << path;
  }
}

TEST(FileOperationsTest, AReadableTreeOpensTheLevelsItMakesWhateverTheMask) {
  TempDir dir;
  ::mkdir((dir / "a").c_str(), 0700);
  // Under this mask an ordinary creation with 0755 would end as 0750. The new levels must have
  // 0755 all the same, while "a", which existed before, keeps its 0700.
  const mode_t old = ::umask(027);
  CreateReadableDirectoryTree(::FileLocation(L(dir / "a/b/c")));
  ::umask(old);
  for (const auto& [path, bits] :
       std::vector<std::pair<std::string, mode_t>>{{"a", 0700}, {"a/b", 0755}, {"a/b/c", 0755}}) {
    struct stat s {};
    ASSERT_EQ(::stat((dir / path).c_str(), &s), 0) << path;
    EXPECT_EQ(s.st_mode & 07777, bits) << path;
  }
}

TEST(FileOperationsTest, CopyDirectoryContentsSkipsLinksToDirectories) {
  TempDir dir;
  ::mkdir((dir / "elsewhere").c_str(), 0700);
  WriteFileBytes(dir / "elsewhere/e", "e");
  ::mkdir((dir / "src").c_str(), 0700);
  ::mkdir((dir / "src/sub").c_str(), 0700);
  ::mkdir((dir / "src/empty").c_str(), 0700);
  WriteFileBytes(dir / "src/sub/x", "x");
  WriteFileBytes(dir / "src/y", "y");
  ::symlink((dir / "elsewhere").c_str(), (dir / "src/link").c_str());

  // Neither "dst" nor "dst/deep" exists, so the call must first make the whole target path.
  CopyDirectoryContents(::FileLocation(L(dir / "src")), ::FileLocation(L(dir / "dst/deep")));
  // The link to a directory is missing from the copy, but the empty directory is there, so
  // directories are copied even when no file calls for them.
  EXPECT_EQ(Entries(dir / "dst/deep"), (std::vector<std::string>{"empty", "sub", "y"}));
  EXPECT_EQ(ReadFileBytes(dir / "dst/deep/sub/x"), "x");
  EXPECT_EQ(ReadFileBytes(dir / "dst/deep/y"), "y");
  EXPECT_TRUE(Entries(dir / "dst/deep/empty").empty());
  EXPECT_EQ(Entries(dir / "src"), (std::vector<std::string>{"empty", "link", "sub", "y"})) << "a copy";

  ::mkdir((dir / "nothing").c_str(), 0700);
  // An empty source still creates the target directory.
  CopyDirectoryContents(::FileLocation(L(dir / "nothing")), ::FileLocation(L(dir / "nothing-copy")));
  EXPECT_TRUE(Exists(dir / "nothing-copy"));
  EXPECT_TRUE(Entries(dir / "nothing-copy").empty());

  EXPECT_EQ(CatchFileError([&] {
              // The source must be a directory; a regular file is refused and not copied as a
              // single entry.
              CopyDirectoryContents(::FileLocation(L(dir / "src/y")), ::FileLocation(L(dir / "other")));
            }).type,
            &typeid(DirectoryNotFoundError));
  EXPECT_THROW(CopyDirectoryContents(::FileLocation(), ::FileLocation(L(dir / "other"))),
               EmptyFileLocationError);
}

} // namespace
