/*
 * Tests file reading from the open descriptor up to whole files handed to a receiver, and also how
 * the current directory is reported. A FileReadingPath owns the descriptor; readers and loops work
 * on an open path, keep their own position and fix their end when they start. ReadFile opens a
 * location itself and passes the bytes to a DataReceiver in pieces. Most content comes from
 * Pattern, so bytes taken from a wrong offset show up in the comparison. The tests that change the
 * working directory run in a child process, since that setting belongs to the whole process.
 */
#include "platform/FileReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::TempDir;

using TestSupport::Loc;

// Steps of 7 run through all 26 letters before repeating, and the extra shift after every 251
// bytes breaks that period. Byte 1 is h, and byte 251 is q where the plain steps would give p.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Records what a DataReceiver is told.
struct Recorder : DataReceiver {
  // Counters rather than flags, so that a second Start or ReceiveEnd would be noticed.
  int starts = 0, ends = 0;
  // One entry for each Receive call, which shows how the data was cut up.
  std::vector<uint32_t> pieces;
  std::string bytes;
  void Start() override { ++starts; }
  // This override alone would hide other overloads of the name in the base class, hence the using
  // declaration below.
  void Receive(ConstData d) override {
    pieces.push_back(d.Length());
    bytes.append(reinterpret_cast<const char*>(d.Start()), d.Length());
  }
  void ReceiveEnd() override { ++ends; }
  using DataReceiver::Receive;
};

struct CountingBudget : CpuBudget {
  int charges = 0;
  // Agrees to every charge, so reading runs through to the end and the count shows how often the
  // budget was asked.
  bool Charge() override {
    ++charges;
    return true;
  }
};

TEST(FileReadingPath, OpensReadOnlyAndCloseOnExec) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "f", "hello");
  FileReadingPath path(Loc(dir / "f"), false);
  ASSERT_TRUE(path.IsOpen());
  // The descriptor must not leak into a program started by exec.
  EXPECT_NE(::fcntl(path.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  // F_GETFL returns further flags as well, and read-only is a value within the access mode rather
  // than a bit of its own, so the mode has to be masked out before comparing.
  EXPECT_EQ(::fcntl(path.Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(path.Length(), 5u);
  path.Close();
  EXPECT_FALSE(path.IsOpen());
  path.Close(); // nothing to do
  // A closed path has no descriptor to ask, and it does not fall back on the length it gave
  // before.
  EXPECT_THROW(path.Length(), FileNotOpenError);
}

TEST(FileReadingPath, OpenErrorsHaveTheirClasses) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "file", "x");
  try {
    FileReadingPath path(Loc(dir / "missing"), false);
    FAIL() << "opened a missing file";
  } catch (const FileNotFoundError& e) {
    // The code is the errno of the failed open.
    EXPECT_EQ(e.GetCode(), ENOENT);
  }
  // A file where a directory is expected in the path.
  EXPECT_THROW(FileReadingPath(Loc(dir / "file/x"), false), DirectoryNotFoundError);
}

TEST(FileReadingPath, KernelMessagesAreRefusedUntouched) {
  try {
    FileReadingPath path(Loc("/proc/kmsg"), false);
    FAIL() << "opened /proc/kmsg";
  } catch (const FileIOError& e) {
    // Zero is no errno, which sets this refusal apart from a kernel error such as EACCES that an
    // unprivileged open could give.
    EXPECT_EQ(e.GetCode(), 0);
    // The catch also takes derived classes, so the exact class is compared here.
    EXPECT_EQ(typeid(e), typeid(FileIOError));
  }
}

// One path opened in turn on every kind of name: only regular files stay open, each with the length Length
// gives, the time of the file itself (not of a link to it) and readable from the start with that length.
TEST(FileReadingPath, OpenRegularFileKeepsOnlyRegularFiles) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "file", "hello");
  TestSupport::WriteFileBytes(dir / "empty", "");
  // A fixed time in the past. The link made below carries the present time, so a status taken from
  // the link itself would give another value.
  const struct timeval times[2] = {{981173106, 0}, {981173106, 0}};
  ASSERT_EQ(::utimes((dir / "file").c_str(), times), 0);
  ASSERT_EQ(::utimes((dir / "empty").c_str(), times), 0);
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("dir", (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Marks a case whose time is not compared, because the proc file has no fixed one.
  constexpr int64_t kAnyTime = -1;
  const struct {
    std::string path;
    bool regular;
    // Compared for regular files alone; the loop moves on before this for a refused name.
    uint64_t length;
    int64_t modified;
    const char* starts; // what reading from the start gives first
  } cases[] = {
      {dir / "file", true, 5, 981173106, "hello"},
      {dir / "dir", false, 0, 0, ""},
      {dir / "empty", true, 0, 981173106, ""},
      // No writer: the open must come back at once.
      {dir / "fifo", false, 0, 0, ""},
      {dir / "link", true, 5, 981173106, "hello"},
      {"/dev/null", false, 0, 0, ""},
      {dir / "dirlink", false, 0, 0, ""},
      // "Regular" with size 0 and no end to seek to.
      {"/proc/self/status", true, FileReadingPath::cUnknownLength, kAnyTime, "Name:"},
      {dir / "file", true, 5, 981173106, "hello"},
  };
  // The same path object is reopened for all cases, often while still open. A descriptor left
  // behind by a reopening or a refusal would raise this count at the end.
  const std::size_t descriptorsBefore = TestSupport::OpenDescriptors();
  FileReadingPath path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FileReadingPath::RegularFileStatus status;
    bool regular = false;
    {
      // Opening a fifo for reading normally blocks until a writer comes, which would hang the
      // test. The block ends the rescue before the reading starts.
      TestSupport::FifoRescue rescue(dir / "fifo", 20);
      regular = path.OpenRegularFile(Loc(c.path), status);
      EXPECT_FALSE(rescue.Rescued()) << "the open waited for a writer";
    }
    EXPECT_EQ(regular, c.regular);
    EXPECT_EQ(path.IsOpen(), c.regular);
    if (!c.regular) {
      // A refused name also drops the file that the path held from the case before.
      EXPECT_EQ(path.Descriptor(), -1);
      EXPECT_THROW(path.Length(), FileNotOpenError);
      continue;
    }
    EXPECT_EQ(::fcntl(path.Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(path.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(status.length, c.length);
    // The length handed out with the status and the one asked for later must agree, for the
    // unknown length too.
    EXPECT_EQ(path.Length(), status.length);
    if (c.modified != kAnyTime) {
      EXPECT_EQ(status.modifiedSeconds, c.modified);
    }
    ::FileReader reader;
    // The length from the status is passed on, so the reader need not ask the file for it.
    reader.Start(path, 0, status.length);
    std::string got;
    unsigned char bytes[64];
    // The cap stops the loop even if a reader of unknown length did not notice its end.
    while (reader.Unfinished() && got.size() < 4096) {
      Buffer buffer(Data(bytes, sizeof bytes));
      reader >> buffer;
      // Just the written part counts, since a piece may be shorter than the buffer: 5 of 64 bytes
      // for hello.
      got += MakeString(buffer.Written());
    }
    // Compares the beginning only. An empty expectation matches anything, so for the empty file it
    // is the size check below that decides.
    EXPECT_EQ(got.compare(0, std::strlen(c.starts), c.starts), 0) << got;
    if (c.length != FileReadingPath::cUnknownLength) {
      EXPECT_EQ(got.size(), c.length);
    }
  }
  path.Close();
  EXPECT_EQ(TestSupport::OpenDescriptors(), descriptorsBefore) << "a refused name kept its descriptor";
}

// The same errors as OpenExisting, and the path closed after them.
TEST(FileReadingPath, OpenRegularFileThrowsWhatOpenExistingThrows) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "file", "x");
  // The link itself exists, but opening follows it to a name that does not.
  ASSERT_EQ(::symlink("nothing", (dir / "dangling").c_str()), 0);
  // A link to itself can never be resolved, and the kernel gives up with ELOOP.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  const struct {
    std::string path;
    // A reference, because type_info objects cannot be copied.
    const std::type_info& type;
    int code;
  } cases[] = {
      {dir / "missing", typeid(FileNotFoundError), ENOENT},
      {dir / "dangling", typeid(FileNotFoundError), ENOENT},
      {dir / "file/x", typeid(DirectoryNotFoundError), ENOTDIR},
      {dir / "loop", typeid(FileIOError), ELOOP},
      {"/proc/kmsg", typeid(FileIOError), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both ways of opening go through the same check, which holds them to the same class and the
    // same code.
    const auto expectRefused = [&](const char* what, const std::function<void()>& open) {
      try {
        open();
        // Records the failure and goes on, so the second way of opening is still tried.
        ADD_FAILURE() << what << " opened it";
      } catch (const FileIOError& e) {
        EXPECT_EQ(typeid(e), c.type) << what;
        EXPECT_EQ(e.GetCode(), c.code) << what;
      }
    };
    FileReadingPath other;
    expectRefused("OpenExisting", [&] { other.OpenExisting(Loc(c.path), false); });
    // Starts out open on a good file, so the check below proves that a failed open also gives up
    // the earlier descriptor.
    FileReadingPath path(Loc(dir / "file"), false);
    FileReadingPath::RegularFileStatus status;
    expectRefused("OpenRegularFile", [&] { path.OpenRegularFile(Loc(c.path), status); });
    EXPECT_FALSE(path.IsOpen());
  }
}

TEST(FileReadingPath, LengthKeepsTheFilePosition) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "f", Pattern(100));
  FileReadingPath path(Loc(dir / "f"), false);
  // Moves the descriptor's own position away from 0, so that a length found by seeking to the end
  // without returning would be noticed.
  ASSERT_EQ(::lseek(path.Descriptor(), 30, SEEK_SET), 30);
  EXPECT_EQ(path.Length(), 100u);
  // Seeking by 0 from the current position reports it without moving it.
  EXPECT_EQ(::lseek(path.Descriptor(), 0, SEEK_CUR), 30);
}

TEST(FileReader, ShortSpanReadThrowsEndOfFileWithCode97) {
  TempDir dir;
  const std::string content = Pattern(100);
  TestSupport::WriteFileBytes(dir / "f", content);
  FileReadingPath path(Loc(dir / "f"), false);
  unsigned char bytes[10];
  // Five bytes remain from 95, and the form that fills a plain span accepts no fewer than the ten
  // asked for.
  FileReader reader(path, 95);
  try {
    reader >> Data(bytes, sizeof bytes);
    FAIL() << "read 10 bytes at 95 of 100";
  } catch (const EndOfFileError& e) {
    EXPECT_EQ(e.GetCode(), 97);
  }

  // The buffer form delivers what is there.
  FileReader again(path, 95);
  Buffer buffer(Data(bytes, sizeof bytes));
  again >> buffer;
  EXPECT_EQ(MakeString(buffer.Written()), content.substr(95));
  EXPECT_TRUE(again.Finished());
  // At the end the buffer form writes nothing and does not throw, so a caller has to look at the
  // written length.
  Buffer empty(Data(bytes, sizeof bytes));
  again >> empty;
  EXPECT_EQ(empty.WrittenLength(), 0u);

  // 90 + 10 is exactly 100. Reaching the end is no error; asking for more than is left would be.
  FileReader exact(path, 90);
  exact >> Data(bytes, sizeof bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 10), content.substr(90));
  EXPECT_TRUE(exact.Finished());
}

TEST(FileReader, ReadersShareOnePathAtTheirOwnPositions) {
  TempDir dir;
  const std::string content = Pattern(1000);
  TestSupport::WriteFileBytes(dir / "f", content);
  FileReadingPath path(Loc(dir / "f"), false);
  FileReader a(path, 0), b(path, 500);
  unsigned char x[4], y[4];
  a >> Data(x, 4);
  b >> Data(y, 4);
  // Overwrites what b read. The bytes must be 4 to 7 of the file, although b has read at 500 in
  // between.
  a >> Data(y, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(y), 4), content.substr(4, 4));
  EXPECT_EQ(a.Position(), 8u);
  EXPECT_EQ(b.Position(), 504u);
  b.Reset();
  EXPECT_EQ(b.Position(), 0u);
  EXPECT_TRUE(b.Unfinished());
}

TEST(FileReader, LengthIsTakenAtStart) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "f", "12345");
  FileReadingPath path(Loc(dir / "f"), false);
  // The offset equals the length of 5, so there is nothing to read from the start.
  FileReader reader(path, 5);
  EXPECT_TRUE(reader.Finished());
  // Bytes appended later are not seen.
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "67890", 5), 5);
  ::close(fd);
  // The end stays at 5 although the file now holds 10 bytes. A reader started afterwards, like the
  // one below, takes the new length.
  EXPECT_TRUE(reader.Finished());
  FileReader later(path, 5);
  EXPECT_TRUE(later.Unfinished());
}

// A length handed to Start is the reader's end, whatever the file holds; the unknown length makes it read
// to the file's own end.
TEST(FileReader, AGivenLengthIsNotAskedAgain) {
  TempDir dir;
  const std::string content = Pattern(100);
  TestSupport::WriteFileBytes(dir / "f", content);
  FileReadingPath path(Loc(dir / "f"), false);
  const struct {
    uint64_t offset, length;
    // With a known length this is simply offset below length: 100 of 200 counts as unfinished
    // though the file stops at 100. With the unknown length the file decides, so 99 still has one
    // byte to come and 100 has none.
    bool unfinished;
  } cases[] = {
      {5, 5, false},
      {5, 6, true},
      {0, 0, false},
      {100, 200, true},
      {0, 100, true},
      {99, FileReadingPath::cUnknownLength, true},
      {100, FileReadingPath::cUnknownLength, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " of " + std::to_string(c.length));
    // The platform reader and the general reader built on it are given the same values and must
    // agree.
    UnixPlatform::FileReader platform;
    platform.Start(path, c.offset, c.length);
    EXPECT_EQ(platform.Length(), c.length);
    EXPECT_EQ(platform.Position(), c.offset);
    EXPECT_EQ(platform.Unfinished(), c.unfinished);
    ::FileReader reader;
    reader.Start(path, c.offset, c.length);
    EXPECT_EQ(reader.Platform().Length(), c.length);
    EXPECT_EQ(reader.Unfinished(), c.unfinished);
  }
  // Reading goes on from the offset.
  ::FileReader reader;
  // The third argument is an end position and not a count, so 40 to 50 leaves ten bytes. The
  // reader is then finished although the file goes on to 100.
  reader.Start(path, 40, 50);
  unsigned char bytes[10];
  reader >> Data(bytes, sizeof bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sizeof bytes), content.substr(40, 10));
  EXPECT_TRUE(reader.Finished());
}

TEST(FileReadingLoop, ChunksOfTheBuffer) {
  TempDir dir;
  const std::string content = Pattern(10000);
  TestSupport::WriteFileBytes(dir / "f", content);
  FileReadingPath path(Loc(dir / "f"), false);
  std::vector<unsigned char> buffer(4096);
  std::vector<uint32_t> sizes;
  std::string got;
  // The first chunk can be used before any increment. The loop reuses one buffer, so a chunk has
  // to be copied before moving on. Two full chunks make 8192, which leaves 1808 of the 10000.
  for (FileReadingLoop loop(Data(buffer.data(), 4096u), path, 0, 10000); loop.Unfinished(); ++loop) {
    sizes.push_back(loop.Chunk().Length());
    got += MakeString(loop.Chunk());
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(got, content);

  // To the length of the file, from an offset.
  sizes.clear();
  got.clear();
  // Without an end argument the loop stops at the length of the file, here 1000 bytes after the
  // offset.
  for (FileReadingLoop loop(Data(buffer.data(), 4096u), path, 9000); !loop.Done(); ++loop) {
    sizes.push_back(loop.Chunk().Length());
    got += MakeString(loop.Chunk());
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1000}));
  EXPECT_EQ(got, content.substr(9000));

  // An empty range reads nothing.
  FileReadingLoop none(Data(buffer.data(), 4096u), path, 10000);
  EXPECT_TRUE(none.Done());
  EXPECT_TRUE(none.Chunk().IsEmpty());
}

TEST(FileReadingLoop, RangePastTheEndThrowsAfterTheRealChunks) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "f", Pattern(10000));
  FileReadingPath path(Loc(dir / "f"), false);
  std::vector<unsigned char> buffer(4096);
  std::vector<uint32_t> sizes;
  try {
    // The range asks for twice what the file holds. The existing bytes come first, including the
    // short chunk of 1808, and the error follows when the loop tries to go beyond them.
    for (FileReadingLoop loop(Data(buffer.data(), 4096u), path, Range<uint64_t>{0, 20000}); loop.Unfinished();
         ++loop)
      sizes.push_back(loop.Chunk().Length());
    FAIL() << "no end-of-file error";
  } catch (const FileReadingLoopEndOfFileError& e) {
    EXPECT_STREQ(e.what(), "FileReadingLoopEndOfFileError");
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{4096, 4096, 1808}));
}

TEST(FileReadingLoop, FileCutShorterAfterStartEndsWithTheError) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "f", Pattern(5000));
  FileReadingPath path(Loc(dir / "f"), false);
  unsigned char buffer[1000];
  // The loop notes the length of 5000 here and holds on to it, so the cut below breaks what it
  // expects.
  FileReadingLoop loop(Data(buffer, sizeof buffer), path, 0);
  ASSERT_EQ(::truncate((dir / "f").c_str(), 1500), 0);
  ++loop; // 1000..1500
  EXPECT_EQ(loop.Chunk().Length(), 500u);
  // Nothing is left at 1500 while the loop still expects bytes up to 5000. The shortened chunk
  // before was delivered normally; the error waits until a step brings nothing.
  EXPECT_THROW(++loop, FileReadingLoopEndOfFileError);
}

TEST(ReadFile, ChunksOf2048AndTheBudget) {
  TempDir dir;
  const std::string content = Pattern(5000);
  TestSupport::WriteFileBytes(dir / "f", content);
  Recorder r;
  CountingBudget budget;
  ReadFile(Loc(dir / "f"), r, 0, &budget);
  EXPECT_EQ(r.starts, 1);
  EXPECT_EQ(r.ends, 1);
  // 5000 less two pieces of 2048 leaves 904.
  EXPECT_EQ(r.pieces, (std::vector<uint32_t>{2048, 2048, 904}));
  EXPECT_EQ(r.bytes, content);
  // The budget is charged once for each piece delivered.
  EXPECT_EQ(budget.charges, 3);

  Recorder atEnd;
  // Starting at the end still gives the receiver its Start and ReceiveEnd, with no Receive between
  // them.
  ReadFile(Loc(dir / "f"), atEnd, 5000, nullptr);
  EXPECT_EQ(atEnd.starts, 1);
  EXPECT_EQ(atEnd.ends, 1);
  EXPECT_TRUE(atEnd.pieces.empty());

  Recorder middle;
  // The two numbers are offset and end, so 100 to 200 delivers 100 bytes and not 200.
  ReadFile(Loc(dir / "f"), middle, 100, 200, nullptr);
  EXPECT_EQ(middle.bytes, content.substr(100, 100));
}

TEST(ReadFile, ErrorsLeaveTheReceiverStarted) {
  TempDir dir;
  Recorder missing;
  EXPECT_THROW(ReadFile(Loc(dir / "missing"), missing, 0, nullptr), FileNotFoundError);
  // Start comes before the file is opened. A receiver can therefore be started without hearing
  // anything more, and ReceiveEnd is its sign that the data is complete.
  EXPECT_EQ(missing.starts, 1);
  EXPECT_EQ(missing.ends, 0);

  TestSupport::WriteFileBytes(dir / "f", Pattern(3000));
  Recorder past;
  EXPECT_THROW(ReadFile(Loc(dir / "f"), past, 0, 4000, nullptr), FileReadingLoopEndOfFileError);
  // What the file does hold has been delivered before the error, so a receiver may be left with
  // partial data.
  EXPECT_EQ(past.bytes.size(), 3000u);
  EXPECT_EQ(past.ends, 0);
}

TEST(ReadFile, FileOfUnknownLengthReadsToItsEnd) {
  FileReadingPath path(Loc("/proc/self/status"), false);
  // The kernel makes up this text while it is read and gives no size beforehand, so the reader has
  // to go on until a read brings nothing.
  EXPECT_EQ(path.Length(), FileReadingPath::cUnknownLength);
  path.Close();

  Recorder r;
  ReadFile(Loc("/proc/self/status"), r, 0, nullptr);
  EXPECT_EQ(r.ends, 1);
  // Searching backwards from position 0 can match there alone, which makes this a test for the
  // prefix.
  EXPECT_EQ(r.bytes.rfind("Name:", 0), 0u);
  EXPECT_NE(r.bytes.find("\nPid:"), std::string::npos);
  ASSERT_FALSE(r.bytes.empty());
  EXPECT_EQ(r.bytes.back(), '\n');

  // From an offset, the rest of it.
  Recorder rest;
  ReadFile(Loc("/proc/self/status"), rest, 5, nullptr);
  // Ten bytes are compared and not the whole rest, because later lines of the status can change
  // between two reads.
  EXPECT_EQ(rest.bytes.substr(0, 10), r.bytes.substr(5, 10));
}

TEST(ReadFile, FifoReadsToItsEnd) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string content = Pattern(70000); // more than a pipe holds at once
  // Opening a fifo waits for the other side, so writer and reader need separate threads. Closing
  // the descriptor at the end is what tells the reader that the data is over.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0)
      return;
    std::size_t done = 0;
    while (done < content.size()) {
      // 3001 does not divide evenly into the reader's pieces, so writes and reads overlap at
      // changing places. After 23 full steps the last one has 977 bytes.
      const std::size_t step = std::min<std::size_t>(3001, content.size() - done);
      const ssize_t n = ::write(fd, content.data() + done, step);
      if (n <= 0)
        break;
      // A write may take less than it was given, so progress follows its result and not the step.
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  Recorder r;
  ReadFile(Loc(fifo), r, 0, nullptr);
  // The thread uses content and fifo by reference and must have ended before they are destroyed.
  writer.join();
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.bytes.size(), content.size());
  EXPECT_EQ(r.bytes, content);
}

TEST(ReadFileRange, DeliversWhatIsThere) {
  TempDir dir;
  const std::string content = Pattern(3000);
  TestSupport::WriteFileBytes(dir / "f", content);
  FileReadingPath path(Loc(dir / "f"), false);
  FileReader reader(path, 0);
  Recorder r;
  // The range ends at 5000 but the file at 3000. Unlike a FileReadingLoop, this delivers the 2900
  // bytes that are there and completes without an error.
  ReadFileRange(reader, Range<uint64_t>{100, 5000}, r);
  EXPECT_EQ(r.starts, 1);
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.bytes, content.substr(100));
  for (uint32_t piece : r.pieces)
    EXPECT_LE(piece, 2048u);

  Recorder cut;
  // The same reader has just reached the end and is used again, so the range sets the position by
  // itself. Its 2090 bytes are more than one piece of 2048, and the cut must still fall at 2100.
  ReadFileRange(reader, Range<uint64_t>{10, 2100}, cut);
  EXPECT_EQ(cut.bytes, content.substr(10, 2090));
}

// Runs in a child process, where the result reaches the test as a number: 0 for success, and a
// different value for each step that can fail.
int LongWorkingDirectory(void*) {
  TempDir dir;
  if (::chdir(dir.Path().c_str()) != 0)
    return 10;
  const FileLocation here = FileUtilitiesPL::GetCurrentDirectory();
  if (here.PathText() != EncodingCast<UStringRef<UTF8>>(dir.Path()))
    return 11;
  const std::string part(200, 'd');
  // Goes down one level at a time with relative names. Six levels of 200 letters and a slash add
  // 1206 bytes, which is more than the location takes.
  for (int i = 0; i < 6; ++i) {
    if (::mkdir(part.c_str(), 0700) != 0 || ::chdir(part.c_str()) != 0)
      return 12;
  }
  const FileLocation deep = FileUtilitiesPL::GetCurrentDirectory();
  // A path that is too long must come back as empty and not cut short, since a shortened path
  // would name another directory.
  const int result = deep.IsEmpty() ? 0 : 13;
  // Leaves the deep directory before dir is destroyed.
  if (::chdir(dir.Path().c_str()) != 0)
    return 14;
  return result;
}

TEST(GetCurrentDirectory, TheWorkingDirectoryOrEmptyWhenTooLong) {
  EXPECT_EQ(TestSupport::RunInChild({}, LongWorkingDirectory, nullptr), 0);
}

// A directory name the UTF-8 locale cannot read must not pass as text.
int UndecodableWorkingDirectory(void*) {
  // The locale decides which bytes count as readable text. It belongs to the whole process, so it
  // is set in the child.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
    return 10;
  TempDir dir;
  // The bytes ff and fe occur in no valid UTF-8 text, so this name cannot be decoded.
  const std::string odd = dir / "odd\xff\xfe";
  if (::mkdir(odd.c_str(), 0700) != 0 || ::chdir(odd.c_str()) != 0)
    return 11;
  const FileLocation here = FileUtilitiesPL::GetCurrentDirectory();
  int result = 0;
  // The location must be marked as binary and also hand back the very same bytes, or the directory
  // could not be opened again through it.
  if (!here.IsBinary())
    result = 12;
  else if (std::string(here.LibPath().CString()) != odd)
    result = 13;
  // The result is kept in a variable until here, so that a failed check also leaves the directory
  // before dir is destroyed.
  if (::chdir(dir.Path().c_str()) != 0)
    return 14;
  return result;
}

TEST(GetCurrentDirectory, UndecodableNameIsByteHeld) {
  EXPECT_EQ(TestSupport::RunInChild({}, UndecodableWorkingDirectory, nullptr), 0);
}

} // namespace
