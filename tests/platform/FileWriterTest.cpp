/*
 * Checks opening, writing, resizing and flushing against real files in a temporary directory,
 * reading the bytes back independently of the classes under test. A FileWritingPath holds the open
 * descriptor and the open mode; writers, readers and sinks work through it, each starting at its
 * own offset. Several of them can therefore share one path, and a test can make their positions
 * overlap or go stale on purpose. Device and pipe files stand in where a regular file could not
 * produce the error wanted.
 */
#include "platform/FileWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/FileErrors.h"
#include "platform/FileRetry.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::ReadFileBytes;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

using TestSupport::Loc;

// Counts both outcomes alike, so a total of zero means that neither a success nor a failure was
// reported.
struct CountingLog : FileRetryLog {
  mutable int calls = 0;
  void LogRetrySuccess(const UStringRef<UTF8>&, const FileLocation*, const FileLocation*,
                       uint32_t) const override {
    ++calls;
  }
  void LogRetryFailure(const UStringRef<UTF8>&, const FileLocation*, const FileLocation*,
                       uint32_t) const override {
    ++calls;
  }
};

// The steps depend on their order: the refused open and the plain open must leave the ten bytes
// alone before OpenNewFileOrAsNewFile empties the file.
TEST(FileWritingPath, OpenModes) {
  TempDir dir;
  const std::string f = dir / "f";
  WriteFileBytes(f, "0123456789");

  try {
    FileWritingPath path(Loc(f), FileWritingPath::OpenNewFile());
    FAIL() << "opened an existing file as new";
  } catch (const FileExistsError& e) {
    EXPECT_EQ(e.GetCode(), EEXIST);
  }
  EXPECT_EQ(ReadFileBytes(f), "0123456789");

  {
    FileWritingPath path(Loc(f), FileWritingPath::OpenExistingFileOrNewFile());
    EXPECT_EQ(path.Length(), 10u);
    // Opened for reading as well as writing, which lets a FileReader work on the same path.
    EXPECT_EQ(::fcntl(path.Descriptor(), F_GETFL) & O_ACCMODE, O_RDWR);
    // Close-on-exec keeps the descriptor from leaking into programs started by this process.
    EXPECT_NE(::fcntl(path.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  }
  {
    FileWritingPath path(Loc(f), FileWritingPath::OpenNewFileOrAsNewFile());
    EXPECT_EQ(path.Length(), 0u);
  }
  EXPECT_EQ(ReadFileBytes(f), "");

  EXPECT_THROW(FileWritingPath(Loc(dir / "missing"), FileWritingPath::OpenExistingFile()), FileNotFoundError);
  // Without a mode argument a missing file is an error as well, not created.
  EXPECT_THROW(FileWritingPath(Loc(dir / "missing")), FileNotFoundError);
  {
    FileWritingPath path(Loc(dir / "new"), FileWritingPath::OpenNewFile());
    EXPECT_TRUE(path.IsOpen());
  }
  {
    FileWritingPath path(Loc(dir / "new2"), FileWritingPath::OpenExistingFileOrNewFile());
    EXPECT_TRUE(path.IsOpen());
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new2").c_str(), &st), 0);
}

TEST(FileWritingPath, NewFilesGet0666LessTheMask) {
  TempDir dir;
  // The mask belongs to the whole process, so it is put back right after the file is created,
  // before an ASSERT can leave the test. 0666 & ~027 = 0640.
  const mode_t old = ::umask(027);
  { FileWritingPath path(Loc(dir / "f"), FileWritingPath::OpenNewFile()); }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(FileWritingPath, WrongPlacesGiveTheirErrors) {
  TempDir dir;
  WriteFileBytes(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  // Missing parent, a file as parent, a directory where the file should be.
  EXPECT_THROW(FileWritingPath(Loc(dir / "none/f"), FileWritingPath::OpenNewFileOrAsNewFile()),
               FileNotFoundError);
  EXPECT_THROW(FileWritingPath(Loc(dir / "file/f"), FileWritingPath::OpenNewFileOrAsNewFile()),
               DirectoryNotFoundError);
  try {
    FileWritingPath path(Loc(dir / "sub"), FileWritingPath::OpenExistingFileOrNewFile());
    FAIL() << "opened a directory for writing";
  } catch (const FileIOError& e) {
    EXPECT_EQ(e.GetCode(), EISDIR);
  }
  // Creating a new file fails because the name is taken, even by a directory, so the error differs
  // from the EISDIR above.
  EXPECT_THROW(FileWritingPath(Loc(dir / "sub"), FileWritingPath::OpenNewFile()), FileExistsError);
}

TEST(FileWritingPath, ReopeningClosesTheFormerFile) {
  TempDir dir;
  FileWritingPath path(Loc(dir / "a"), FileWritingPath::OpenNewFile());
  // Saved before the reopen, since afterwards the path only knows its new descriptor.
  const int first = path.Descriptor();
  path.OpenNew(Loc(dir / "b"));
  EXPECT_EQ(path.Location().PathText(), EncodingCast<UStringRef<UTF8>>(dir / "b"));
  // The first descriptor was closed (the new one may reuse its number, so ask for both).
  EXPECT_TRUE(::fcntl(first, F_GETFD) < 0 || first == path.Descriptor());
  path.OpenExisting(Loc(dir / "a"), false);
  EXPECT_EQ(::fcntl(path.Descriptor(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// Growing from 10 to 100 adds 90 zero bytes. Setting the present length again must change nothing,
// and 0 is a valid length.
TEST(FileWritingPath, SetLengthExtendsWithZerosAndTruncates) {
  TempDir dir;
  const std::string f = dir / "f";
  WriteFileBytes(f, "0123456789");
  FileWritingPath path(Loc(f), FileWritingPath::OpenExistingFile());
  path.SetLength(100);
  std::string expected = "0123456789" + std::string(90, '\0');
  EXPECT_EQ(ReadFileBytes(f), expected);
  path.SetLength(4);
  EXPECT_EQ(ReadFileBytes(f), "0123");
  path.SetLength(4);
  EXPECT_EQ(ReadFileBytes(f), "0123");
  path.SetLength(0);
  EXPECT_EQ(ReadFileBytes(f), "");
}

TEST(FileWriter, WritesAtItsPositionAndAppends) {
  TempDir dir;
  const std::string f = dir / "f";
  WriteFileBytes(f, "0123456789");
  FileWritingPath path(Loc(f), FileWritingPath::OpenExistingFile());
  // Starts at the file's length, 10, and moves on by each write: 3 + 2 bytes bring it to 15.
  FileWriter append(path, FileWriter::WritePositionEndOfFile());
  EXPECT_EQ(append.Position(), 10u);
  append << ConstData("abc") << U8("de");
  EXPECT_EQ(append.Position(), 15u);
  // Has a position of its own, so it replaces bytes 2 and 3 without disturbing the appending
  // writer.
  FileWriter middle(path, 2);
  middle << ConstData("XY");
  EXPECT_EQ(ReadFileBytes(f), "01XY456789abcde");
  // Past the end: the gap reads as zeros.
  FileWriter far(path, 20);
  far << ConstData("Z");
  EXPECT_EQ(ReadFileBytes(f), std::string("01XY456789abcde") + std::string(5, '\0') + "Z");
  EXPECT_EQ(path.Length(), 21u);

  // Written through the reader of the same path.
  FileReader reader(path, 2);
  unsigned char two[2];
  reader >> Data(two, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "XY");
}

// Two writers opened for appending, each with a position that the other's bytes have made stale: every
// write lands at the end as it is then, nothing is overwritten; a reopen in another mode writes at positions
// again.
TEST(FileWriter, AppendingPathsWriteAtTheEndWhateverTheirPosition) {
  TempDir dir;
  const std::string f = dir / "f";
  WriteFileBytes(f, "start ");
  FileWritingPath first;
  first.OpenForAppending(Loc(f));
  EXPECT_TRUE(first.IsAppending());
  FileWritingPath second;
  second.OpenForAppending(Loc(f));
  // Both start at 6, the length of "start ". Once a has written, b's position is stale, and a
  // positioned write there would destroy "a1 ".
  FileWriter a(first, 6);
  FileWriter b(second, 6);
  a << ConstData("a1 ");
  b << ConstData("b1 ");
  a << ConstData("a2 ");
  FileWriter atZero(second, 0);
  atZero << ConstData("b2");
  EXPECT_EQ(ReadFileBytes(f), "start a1 b1 a2 b2");
  // The position counts only this writer's own bytes, 6 + 3 + 3, although its last write really
  // ended at 15 behind b's three bytes.
  EXPECT_EQ(a.Position(), 12u);
  // Created when missing.
  FileWritingPath fresh;
  fresh.OpenForAppending(Loc(dir / "new"));
  // Position 5 in an empty file leaves no gap of zeros, because the append mode overrides it.
  FileWriter(fresh, 5) << ConstData("x");
  EXPECT_EQ(ReadFileBytes(dir / "new"), "x");
  first.OpenExisting(Loc(f));
  EXPECT_FALSE(first.IsAppending());
  FileWriter(first, 0) << ConstData("S");
  EXPECT_EQ(ReadFileBytes(f), "Start a1 b1 a2 b2");
}

TEST(FileWriter, FullDeviceThrowsDiskFull) {
  // This Linux device opens normally and fails each write with ENOSPC, so a full disk can be
  // tested without filling one.
  FileWritingPath path(Loc("/dev/full"), FileWritingPath::OpenExistingFile());
  FileWriter writer(path, 0);
  try {
    writer << ConstData("data");
    FAIL() << "a write to /dev/full succeeded";
  } catch (const FileDiskFullError& e) {
    EXPECT_EQ(e.GetCode(), ENOSPC);
  }
}

TEST(FileWriter, ClosedPathIsRefused) {
  FileWritingPath path;
  // Building a writer on a closed path is allowed; the check comes with the write.
  FileWriter writer(path, 0);
  EXPECT_THROW(writer << ConstData("x"), FileNotOpenError);
}

TEST(FileDataSink, WritesFromItsOffsetAndFlushes) {
  TempDir dir;
  const std::string f = dir / "f";
  WriteFileBytes(f, "0123456789");
  FileWritingPath path(Loc(f), FileWritingPath::OpenExistingFile());
  FileDataSink sink;
  EXPECT_EQ(sink.Mode(), FileDataSink::FlushToDisk);
  // Bytes 3 to 5 are replaced and the rest stays, so the sink neither truncates nor starts at
  // zero.
  StartReceiveAndEnd(sink(path, 3), ConstData("abc"));
  EXPECT_EQ(ReadFileBytes(f), "012abc6789");
  // A second round starts at the offset again.
  DataReceiver& again = sink(path, 8);
  again.Start();
  again.Receive(ConstData("x"));
  again.Receive(ConstData("yz"));
  again.ReceiveEnd();
  EXPECT_EQ(ReadFileBytes(f), "012abc67xyz");
}

// A pipe cannot be synced (fsync fails with EINVAL), which shows whether ReceiveEnd tries.
TEST(FileDataSink, FlushModeDecidesWhetherReceiveEndSyncs) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileWritingPath path(Loc(fifo), FileWritingPath::OpenExistingFile()); // O_RDWR does not wait for a reader

  FileDataSink flushing;
  DataReceiver& a = flushing(path, 0);
  a.Start();
  a.Receive(ConstData("abc"));
  EXPECT_THROW(a.ReceiveEnd(), FileIOError);

  FileDataSink quiet(FileDataSink::NoFlush);
  DataReceiver& b = quiet(path, 0);
  b.Start();
  b.Receive(ConstData("def"));
  EXPECT_NO_THROW(b.ReceiveEnd());

  char got[6];
  // Six bytes show that the data of the first round had reached the pipe before its ReceiveEnd
  // threw: only the sync failed, not the write.
  ASSERT_EQ(::read(path.Descriptor(), got, 6), 6);
  EXPECT_EQ(std::string(got, 6), "abcdef");
}

TEST(FileWritingPath, FlushesWithAndWithoutRetry) {
  TempDir dir;
  FileWritingPath path(Loc(dir / "f"), FileWritingPath::OpenNewFile());
  FileWriter(path, 0) << ConstData("x");
  EXPECT_NO_THROW(path.Flush());
  CountingLog log;
  path.FlushOnBrokenFilesystemsWithRetry(Loc(dir / "f"), log);
  // The flush succeeds at its first attempt, which is not reported.
  EXPECT_EQ(log.calls, 0);
  path.Close();
  EXPECT_THROW(path.Flush(), FileNotOpenError);
}

} // namespace
