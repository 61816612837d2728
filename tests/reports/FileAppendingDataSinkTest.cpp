#include "reports/FileAppendingDataSink.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Loc;
using TestSupport::PatternBytes;
using TestSupport::ReadFileBytes;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

class FileAppendingDataSinkTest : public testing::Test {
protected:
  void SetUp() override { WriteFileBytes(path, before); }

  TempDir dir;
  const std::string path = dir / "target";
  const std::string before = PatternBytes(100, 1);
  const std::string more = PatternBytes(50, 2);
};

TEST_F(FileAppendingDataSinkTest, EndedAppendStays) {
  FileAppendingDataSink sink;
  DataReceiver& r = sink(Loc(path));
  r.Start();
  r.Receive(Bytes(more.substr(0, 20)));
  r.Receive(Bytes(more.substr(20)));
  r.ReceiveEnd();
  EXPECT_FALSE(sink.IsAppending());
  EXPECT_EQ(ReadFileBytes(path), before + more);
  EXPECT_EQ(sink.Length(), before.size() + more.size());
  // A new append counts from the file's length then, not from the last one's.
  r.Start();
  r.Receive(Bytes(more.substr(0, 7)));
  r.ReceiveEnd();
  EXPECT_EQ(sink.Length(), before.size() + more.size() + 7);
}

TEST_F(FileAppendingDataSinkTest, DestroyedWhileAppendingRollsBack) {
  {
    FileAppendingDataSink sink;
    sink(Loc(path)).Start();
    sink.Receive(Bytes(more));
    EXPECT_TRUE(sink.IsAppending());
    EXPECT_EQ(ReadFileBytes(path).size(), 150u);
  }
  EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(FileAppendingDataSinkTest, RebindingRollsBackAndAppendsToTheNewTarget) {
  const std::string second = dir / "second";
  FileAppendingDataSink sink;
  sink(Loc(path)).Start();
  sink.Receive(Bytes(more));
  DataReceiver& r = sink(Loc(second));
  EXPECT_EQ(ReadFileBytes(path), before);
  // A missing target is created.
  r.Start();
  r.Receive(Bytes(more));
  r.ReceiveEnd();
  EXPECT_EQ(ReadFileBytes(second), more);
  // A later append after an ended one goes after it.
  r.Start();
  r.Receive(Bytes(before));
  r.ReceiveEnd();
  EXPECT_EQ(ReadFileBytes(second), more + before);
}

TEST_F(FileAppendingDataSinkTest, ASecondStartAbandonsTheFirstAppend) {
  FileAppendingDataSink sink;
  DataReceiver& r = sink(Loc(path));
  r.Start();
  r.Receive(Bytes(more));
  r.Start();
  r.Receive(Bytes("z"));
  r.ReceiveEnd();
  EXPECT_EQ(ReadFileBytes(path), before + "z");
}

// A file the append made goes with the append: an empty file would stay behind otherwise.
TEST_F(FileAppendingDataSinkTest, AnAbandonedAppendToAFileItMadeLeavesNoFile) {
  const std::string made = dir / "made";
  const std::string other = dir / "other";
  struct Case {
    const char* what;
    void (*abandon)(FileAppendingDataSink&, const std::string& other);
  };
  const Case cases[] = {
      {"destroyed", [](FileAppendingDataSink&, const std::string&) {}},
      {"bound anew", [](FileAppendingDataSink& sink, const std::string& to) { sink(Loc(to)); }},
  };
  for (const Case& c : cases) {
    {
      FileAppendingDataSink sink;
      sink(Loc(made)).Start();
      sink.Receive(Bytes(more));
      c.abandon(sink, other);
    }
    EXPECT_FALSE(TestSupport::Exists(made)) << c.what;
  }
  // Started again before its end: the second append still ends in the file the first one made.
  FileAppendingDataSink sink;
  DataReceiver& r = sink(Loc(made));
  r.Start();
  r.Receive(Bytes(more));
  r.Start();
  EXPECT_FALSE(TestSupport::Exists(made) && ReadFileBytes(made) != "");
  r.Receive(Bytes("z"));
  r.ReceiveEnd();
  EXPECT_EQ(ReadFileBytes(made), "z");
  // A file that was there before the append is only cut back.
  {
    FileAppendingDataSink again;
    again(Loc(made)).Start();
    again.Receive(Bytes(more));
  }
  EXPECT_EQ(ReadFileBytes(made), "z");
}

TEST_F(FileAppendingDataSinkTest, AStartThatCannotOpenThrowsAndLeavesNothing) {
  FileAppendingDataSink sink;
  DataReceiver& r = sink(Loc(dir / "no-such-dir/target"));
  EXPECT_THROW(r.Start(), FileIOError);
  EXPECT_FALSE(sink.IsAppending());
  EXPECT_FALSE(TestSupport::Exists(dir / "no-such-dir"));
}

// In a private mount namespace, a small tmpfs filled up: the failing write throws from Receive, and the
// abandoned append is cut back without the destructor throwing.
int AppendToAFullDisk(void* arg) {
  const std::string& root = *static_cast<const std::string*>(arg);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0)
    return 77;
  const std::string target = root + "/target";
  const std::string before = PatternBytes(100, 1);
  WriteFileBytes(target, before);
  FILE* filler = std::fopen((root + "/filler").c_str(), "w");
  while (filler != nullptr && std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {
  }
  if (filler != nullptr)
    std::fclose(filler);
  bool threw = false;
  try {
    FileAppendingDataSink sink;
    sink(Loc(target)).Start();
    const std::string chunk = PatternBytes(8192, 3);
    try {
      // The page the 100 bytes use has room for some: keep writing until the disk says no.
      for (int i = 0; i < 64; ++i)
        sink.Receive(Bytes(chunk));
    } catch (const FileIOError&) {
      threw = true;
    }
  } catch (...) {
    return 1;
  }
  if (!threw)
    return 2;
  if (ReadFileBytes(target) != before)
    return 3;
  return 0;
}

TEST_F(FileAppendingDataSinkTest, AFullDiskThrowsFromReceiveAndRollsBack) {
  std::string mountPoint = dir / "full";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  const int status = TestSupport::RunInChild({}, &AppendToAFullDisk, &mountPoint);
  ::rmdir(mountPoint.c_str());
  if (status == 77)
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
  EXPECT_EQ(status, 0);
}

} // namespace
