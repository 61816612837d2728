/*
 * Exercises a write lock that rests on two marker files beside the data, one for writers and one
 * for readers, between processes and within one. The rival is either a PeerLock, a forked process
 * that locks a marker directly, or a probe function run through TestSupport::RunInChild, whose
 * exit status is the answer. Probes see the locks of other processes only, so a lock held here has
 * to be confirmed from a child.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/FileErrors.h"
#include "platform/StoragePath.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

const TimeInterval kShort(200000); // 0.2 s

// Another process that holds a lock of the given type (F_RDLCK or F_WRLCK) on a whole file until it is
// dismissed. With classic record locks, the kind other programs of the deployment take.
class PeerLock {
public:
  // Returns once the child has reported through the ready pipe, so Locked is settled before the
  // test goes on. The child then blocks on the release pipe, which keeps its descriptor open and
  // with it the lock.
  PeerLock(const std::string& path, short type, bool openFileDescriptionLock = true) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
      throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0)
      throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(ready[0]);
      // The child has to drop its own copy of this write end. With the copy open, its read below
      // would not see the end of the pipe when the parent closes the other one, and Dismiss would
      // wait forever.
      close(release[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock request;
      // The zeros carry meaning: a start and length of 0 cover the file to its end however far it
      // grows, and the open file description commands require l_pid to be 0.
      std::memset(&request, 0, sizeof request);
      request.l_type = type;
      request.l_whence = SEEK_SET;
      // Both commands return at once on a conflict, so a marker already taken gives the answer 'n'
      // and does not hang the test.
      const int rc = fd < 0 ? -1 : fcntl(fd, openFileDescriptionLock ? F_OFD_SETLK : F_SETLK, &request);
      const char answer = rc == 0 ? 'y' : 'n';
      (void)!write(ready[1], &answer, 1);
      char ignored;
      (void)!read(release[0], &ignored, 1); // until the parent closes its end
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // test process. The end of the process closes fd and drops the lock.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before it answers makes the read below
    // return 0, and the lock counts as not taken.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char answer = 'n';
    const bool got = read(ready[0], &answer, 1) == 1;
    close(ready[0]);
    locked_ = got && answer == 'y';
  }
  ~PeerLock() { Dismiss(); }

  bool Locked() const { return locked_; }
  void Dismiss() {
    // The destructor calls this again after an explicit Dismiss; pid_ is -1 by then, so the
    // descriptor is not closed twice.
    if (pid_ <= 0)
      return;
    close(release_);
    int status = 0;
    // Closing the pipe lets the child exit. Waiting for that exit means the lock is gone when this
    // returns, so a test may try for it immediately.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// Probes of another process: the child's exit status carries the answer.
int ProbeWriteLocked(void* location) {
  return static_cast<LockingDataLocation*>(location)->IsDataWriteLocked() ? 1 : 0;
}
int ProbeReadLocked(void* location) {
  return static_cast<LockingDataLocation*>(location)->IsDataReadLocked() ? 1 : 0;
}
int TryLockAtOnce(void* location) {
  // The lock object belongs to the child and is destroyed on return, so a successful try holds
  // nothing afterwards.
  FileWriteLock lock;
  return lock.Lock(*static_cast<LockingDataLocation*>(location), TimeInterval::Zero()) ? 1 : 0;
}

class FileLockTest : public ::testing::Test {
protected:
  TestSupport::TempDir dir;
  LockingDataLocation data{Ref(dir / "data")};
};

TEST_F(FileLockTest, MarkersAreSiblingsOfTheData) {
  EXPECT_EQ(Str(data.WriteMarker().PathRef()), dir / "data.write");
  EXPECT_EQ(Str(data.ReadMarker().PathRef()), dir / "data.read");
}

TEST_F(FileLockTest, LockWithoutContentionHoldsAnOwnerOnlyCloseOnExecMarker) {
  FileWriteLock lock;
  ASSERT_TRUE(lock.Lock(data, TimeInterval::NoLimit()));
  EXPECT_TRUE(lock.IsWriteLocked(data));
  EXPECT_TRUE(lock.IsReadLocked(data));
  EXPECT_FALSE(lock.IsWriteLocked(LockingDataLocation(Ref(dir / "other"))));

  struct stat status;
  ASSERT_EQ(stat((dir / "data.write").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir / "data.read").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The held descriptor is the one open on the write marker; it must not leak into started programs.
  bool found = false;
  // The lock does not give out its descriptor, so the search goes through /proc/self/fd, where a
  // link names the open file; 0 to 2 are the standard streams. readlink writes no closing zero,
  // hence the explicit length.
  for (int fd = 3; fd < 1024 && !found; ++fd) {
    char link[512];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == dir / "data.write") {
      found = true;
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
  }
  EXPECT_TRUE(found);

  EXPECT_EQ(TestSupport::RunInChild({}, &TryLockAtOnce, &data), 0);
  lock.Unlock();
  EXPECT_FALSE(lock.IsWriteLocked(data));
  EXPECT_EQ(TestSupport::RunInChild({}, &TryLockAtOnce, &data), 1);
  // The markers stay.
  EXPECT_EQ(access((dir / "data.write").c_str(), F_OK), 0);
}

TEST_F(FileLockTest, AnotherProcessHoldingTheWriteMarkerMakesAZeroWaitFail) {
  // Open file description locks and classic record locks of different processes conflict with each
  // other, so the writer has to fail against either kind.
  for (const bool ofd : {true, false}) {
    PeerLock peer(dir / "data.write", F_WRLCK, ofd);
    ASSERT_TRUE(peer.Locked());
    FileWriteLock lock;
    EXPECT_FALSE(lock.Lock(data, TimeInterval::Zero())) << ofd;
    EXPECT_FALSE(lock.IsWriteLocked(data));
    EXPECT_FALSE(lock.Lock(data, kShort));
    peer.Dismiss();
    // A failed Lock leaves the object usable: the same one succeeds as soon as the peer is gone.
    EXPECT_TRUE(lock.Lock(data, TimeInterval::Zero()));
  }
}

TEST_F(FileLockTest, AReaderInAnotherProcessBlocksTheWriterUntilItsTimeOut) {
  // Only the read marker is taken here. The writer can get the write marker but still has to wait
  // for the readers, so it needs both before Lock returns true.
  PeerLock reader(dir / "data.read", F_RDLCK);
  ASSERT_TRUE(reader.Locked());
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeReadLocked, &data), 1);
  FileWriteLock lock;
  EXPECT_FALSE(lock.Lock(data, kShort));
  EXPECT_FALSE(lock.IsWriteLocked(data));
  // The write marker was let go again at the time-out.
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &data), 0);

  // Once the reader goes, a waiting writer gets through.
  std::thread dismiss([&] {
    // The pause gives the main thread time to be waiting inside Lock. If it comes later the result
    // is the same, only without a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.Dismiss();
  });
  EXPECT_TRUE(lock.Lock(data, TimeInterval::NoLimit()));
  dismiss.join();
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &data), 1);
}

TEST_F(FileLockTest, ProbesSeeOtherProcessesOnly) {
  FileWriteLock lock(data, TimeInterval::Zero());
  ASSERT_TRUE(lock.IsWriteLocked(data));
  EXPECT_FALSE(data.IsDataWriteLocked());
  EXPECT_FALSE(data.IsDataReadLocked());
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &data), 1);
  // A held write lock shows on the write marker only; the read probe finds no reader.
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeReadLocked, &data), 0);
  // A probe closes its own descriptor of the marker; the lock must survive that.
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &data), 1);
}

TEST_F(FileLockTest, TwoLocksOfOneProcessExcludeEachOther) {
  FileWriteLock first(data, TimeInterval::Zero());
  ASSERT_TRUE(first.IsWriteLocked(data));
  FileWriteLock second;
  EXPECT_FALSE(second.Lock(data, TimeInterval::Zero()));
  EXPECT_FALSE(second.Lock(data, kShort));
  // The failed attempts must not have cost the first holder its lock.
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &data), 1);

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.Unlock();
  });
  EXPECT_TRUE(second.Lock(data, TimeInterval::NoLimit()));
  releaser.join();
  // The lock belongs to the object and not to the process: after the handover first answers false,
  // although this process still holds the location.
  EXPECT_FALSE(first.IsWriteLocked(data));
  EXPECT_TRUE(second.IsWriteLocked(data));
}

TEST_F(FileLockTest, LockingAnotherLocationReleasesTheFirst) {
  LockingDataLocation other(Ref(dir / "other"));
  FileWriteLock lock(data, TimeInterval::Zero());
  ASSERT_TRUE(lock.IsWriteLocked(data));
  // One object covers one location at a time, so success here also frees data, as the children
  // confirm below.
  EXPECT_TRUE(lock.Lock(other, TimeInterval::Zero()));
  EXPECT_TRUE(lock.IsWriteLocked(other));
  EXPECT_FALSE(lock.IsWriteLocked(data));
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &data), 0);
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &other), 1);
  // Locking the held location again keeps it.
  EXPECT_TRUE(lock.Lock(other, TimeInterval::Zero()));
  EXPECT_TRUE(lock.IsWriteLocked(other));
}

TEST_F(FileLockTest, DestroyingAHeldLockReleasesIt) {
  {
    FileWriteLock lock(data, TimeInterval::Zero());
    ASSERT_TRUE(lock.IsWriteLocked(data));
  }
  EXPECT_EQ(TestSupport::RunInChild({}, &ProbeWriteLocked, &data), 0);
  FileWriteLock idle;
  idle.Unlock(); // not held: nothing happens
  EXPECT_FALSE(idle.IsWriteLocked(data));
}

TEST_F(FileLockTest, AMarkerThatCannotBeOpenedRaisesItsFileError) {
  // The directory "no" does not exist, so no marker can be created in it. That raises an error,
  // while false is the answer for a lock that others hold until the time runs out.
  LockingDataLocation missing(Ref(dir / "no/data"));
  FileWriteLock lock;
  EXPECT_THROW(lock.Lock(missing, TimeInterval::Zero()), FileNotFoundError);
  EXPECT_FALSE(lock.IsWriteLocked(missing));
  EXPECT_THROW(missing.IsDataWriteLocked(), FileNotFoundError);
  EXPECT_THROW(missing.IsDataReadLocked(), FileNotFoundError);
  // The failed attempt left no claim behind.
  EXPECT_TRUE(lock.Lock(data, TimeInterval::Zero()));
}

TEST_F(FileLockTest, DirectoryLockLocation) {
  // The suffix is appended to the directory's path, so the lock lies beside the directory and not
  // in it. For the root that gives a name directly under "/".
  EXPECT_EQ(Str(LockingDataLocation::MakeDirectoryLockLocation(LockingDataLocation(U8("/var/opt/dir/x.txt")))
                    .PathRef()),
            "/var/opt/dir__DirectoryLock");
  EXPECT_EQ(Str(LockingDataLocation::MakeDirectoryLockLocation(LockingDataLocation(U8("/"))).PathRef()),
            "/__DirectoryLock");
  // An existing directory is locked as itself, an existing file through its directory.
  TestSupport::WriteFileBytes(dir / "f.txt", "x");
  EXPECT_EQ(
      Str(LockingDataLocation::MakeDirectoryLockLocation(LockingDataLocation(Ref(dir.Path()))).PathRef()),
      dir.Path() + "__DirectoryLock");
  EXPECT_EQ(
      Str(LockingDataLocation::MakeDirectoryLockLocation(LockingDataLocation(Ref(dir / "f.txt"))).PathRef()),
      dir.Path() + "__DirectoryLock");
}

TEST_F(FileLockTest, RootIsTheStorageDirectory) {
  // MakeRoot takes no argument and answers from this setting, so the location has to be set first.
  StoragePath::SetStorageLocation(FileLocation(Ref(dir.Path())));
  EXPECT_EQ(Str(LockingDataLocation::MakeRoot().PathRef()), dir.Path());
}

} // namespace
