// Many threads logging at once through the whole road: handler, manager, Logging thread, log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "core/Lines.h"
#include "log/LogFile.h"
#include "log/NamedLog.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

constexpr int kThreads = 16;
// 16 threads of 50000 lines make 800000 lines, all in one file because the updater below has size
// limit 0.
constexpr int kLines = 50000;

TEST(LogLoadTest, EveryLineOnceAndInOrderPerThread) {
  TestSupport::TempDir root;
  UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root.Path()));
  ConfigurationRegistryTesting::Reset();
  for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay"})
    ::mkdir((root.Path() + d).c_str(), 0777);
  TestSupport::WriteFileBytes(
      root.Path() + "/var/opt/QRNRelay/qrnrelay.config",
      "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Log_Verbose]\n"
      "value = 1\n");
  const std::string log = root / "relay.log";
  {
    LogFileStatusUpdater updater(EncodingCast<UStringRef<UTF8>>(log), 0, 10);
    LogWriterThread running;
    LogWriterLink link(Create<LogFileStatusUpdaterLogWriter, LogFileStatusUpdater>(updater));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          if (IsLogging(U8("debug")))
            LogStreamHandler(U8("debug"), U8("")) << "t" << t << " " << i;
      });
    // Joining first means all lines are queued before the link and then the log thread go at the
    // closing brace; the file is complete after that.
    for (auto& thread : threads)
      thread.join();
  }
  // The process-wide root is restored before the first assertion, so an early return cannot leave
  // it set.
  ConfigurationRegistryTesting::Reset();
  UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());

  // next[t] is the number thread t must show next; a lost, repeated or swapped line breaks the
  // match.
  std::vector<int> next(kThreads, 0);
  const std::string text = TestSupport::ReadFileBytes(log);
  ASSERT_TRUE(text.empty() || text.back() == '\n') << "the last line has no line feed";
  std::size_t lines = 0, bad = 0;
  for (const std::string& line : SplitLines(text)) {
    ++lines;
    int t = -1, i = -1;
    const std::size_t at = line.rfind(" - t");
    // " - t3 17" reads as t 3 and i 17. The range test stands before next[t], so a stray number is
    // not used as an index.
    if (at == std::string::npos || std::sscanf(line.c_str() + at, " - t%d %d", &t, &i) != 2 || t < 0 ||
        t >= kThreads || next[t] != i) {
      // A bad line does not advance next, so one lost line makes the rest of that thread's lines
      // bad too; four are reported, all are counted.
      if (++bad < 5)
        ADD_FAILURE() << "out of place: " << line;
      continue;
    }
    ++next[t];
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads) * kLines);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(next[t], kLines) << "thread " << t;
}

} // namespace
