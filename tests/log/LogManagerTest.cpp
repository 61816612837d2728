/*
 * Tests how queued lines reach log writers: a manager remembers, for the log names it has been
 * asked about, which writers take them, and lines wait in a queue until they are written in
 * batches. LogManagerTest gives each test a manager of its own and feeds it through HasWriter,
 * QueueMessage and FlushMessages. NamedLogTest works one layer up, through IsLogging,
 * LogStreamHandler and ScopedTimer, on the process-wide manager. On a manager, a name must be
 * asked about before lines queued for it reach a writer. The tests own their writers and take them
 * out before destroying them.
 */
#include "log/LogManager.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/NamedLog.h"
#include "log/RecordingLogWriter.h"
#include "platform/NamedLogLine.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::RecordingLogWriter;
using Lines = std::vector<std::string>;
using TestSupport::Ref;

// A manager of the test's own with its thread running, stopped at the end.
class LogManagerTest : public ::testing::Test {
protected:
  void SetUp() override { manager_.CreateThread(); }
  void TearDown() override { manager_.JoinThread(); }
  LogManager manager_;
};

TEST_F(LogManagerTest, WriterAddedLaterIsAskedAboutEveryKnownName) {
  RecordingLogWriter first({"a"});
  manager_.AddWriter(&first);
  // Asking is what makes a name known; c gets no writer but is remembered all the same, so second
  // must be asked about it too.
  for (const char* name : {"a", "b", "c"})
    manager_.HasWriter(Ref(name));
  RecordingLogWriter second({"b"});
  manager_.AddWriter(&second);
  const Lines asked = second.Asked();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(manager_.HasWriter(U8("a")));
  EXPECT_TRUE(manager_.HasWriter(U8("b")));
  EXPECT_FALSE(manager_.HasWriter(U8("c")));
  manager_.RemoveWriter(&second);
  EXPECT_FALSE(manager_.HasWriter(U8("b")));
  // The manager was given a bare pointer, and the writer dies at the end of the test body, before
  // TearDown joins the thread.
  manager_.RemoveWriter(&first);
}

TEST_F(LogManagerTest, NameNeverAskedReachesNoWriter) {
  RecordingLogWriter writer;
  manager_.AddWriter(&writer);
  // The writer has no list of names to limit it, but nobody has asked about this one, so the
  // manager has no route for it and drops the line.
  manager_.QueueMessage(U8("unasked"), U8("lost"));
  ASSERT_TRUE(manager_.HasWriter(U8("asked")));
  manager_.QueueMessage(U8("asked"), U8("one"));
  manager_.QueueMessage(U8("asked"), U8("two"));
  manager_.FlushMessages();
  EXPECT_EQ(writer.Lines(), (Lines{"asked:one", "asked:two"}));
  manager_.RemoveWriter(&writer);
}

TEST_F(LogManagerTest, FailingWriteLosesOnlyItsOwnBatch) {
  RecordingLogWriter failing;
  RecordingLogWriter healthy;
  manager_.AddWriter(&failing);
  manager_.AddWriter(&healthy);
  ASSERT_TRUE(manager_.HasWriter(U8("n")));
  failing.FailNextWrites(1);
  manager_.QueueMessage(U8("n"), U8("first"));
  // A flush after each line puts the two lines in separate batches, so the one failure costs
  // failing its first line, which is not tried again, and healthy nothing.
  manager_.FlushMessages();
  manager_.QueueMessage(U8("n"), U8("second"));
  manager_.FlushMessages();
  EXPECT_EQ(failing.Lines(), (Lines{"n:second"}));
  EXPECT_EQ(healthy.Lines(), (Lines{"n:first", "n:second"}));
  manager_.RemoveWriter(&failing);
  manager_.RemoveWriter(&healthy);
}

TEST_F(LogManagerTest, RemovingAWriterWritesItsPendingLines) {
  // On the heap, so that it can be deleted while the manager lives on; a pointer left in the
  // routing would be used by the calls after the delete.
  auto* writer = new RecordingLogWriter;
  manager_.AddWriter(writer);
  ASSERT_TRUE(manager_.HasWriter(U8("n")));
  manager_.QueueMessage(U8("n"), U8("pending"));
  // No flush comes first: once RemoveWriter returns, the pending line must have been written.
  manager_.RemoveWriter(writer);
  EXPECT_EQ(writer->Lines(), (Lines{"n:pending"}));
  delete writer; // the manager must hold nothing of it now
  manager_.QueueMessage(U8("n"), U8("after"));
  manager_.FlushMessages();
  EXPECT_FALSE(manager_.HasWriter(U8("n")));
}

TEST_F(LogManagerTest, ChangedAnswerAppliesAtTheNextRecomputation) {
  RecordingLogWriter writer({"x"});
  manager_.AddWriter(&writer);
  ASSERT_TRUE(manager_.HasWriter(U8("x")));
  ASSERT_FALSE(manager_.HasWriter(U8("y")));
  writer.Serve({"y"});
  manager_.UpdateActiveWriters();
  EXPECT_FALSE(manager_.HasWriter(U8("x")));
  EXPECT_TRUE(manager_.HasWriter(U8("y")));
  manager_.RemoveWriter(&writer);
}

// A critical line explains what comes next, a crash among it: it is written, after the lines before it,
// before the call that queued it returns.
TEST_F(LogManagerTest, ACriticalLineIsWrittenBeforeTheCallerGoesOn) {
  RecordingLogWriter writer;
  manager_.AddWriter(&writer);
  ASSERT_TRUE(manager_.HasWriter(U8("debug")));
  ASSERT_TRUE(manager_.HasWriter(U8("critical")));
  manager_.QueueMessage(U8("debug"), U8("before"));
  manager_.QueueMessage(U8("critical"), U8("explains"));
  // Checked without a flush: queueing the critical line has brought out the earlier debug line
  // too, in order.
  EXPECT_EQ(writer.Lines(), (Lines{"debug:before", "critical:explains"}));
  manager_.RemoveWriter(&writer);
}

// Waits for the condition with a generous deadline; false when it never held.
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(20));
  // The condition is tested before the clock, so one that already holds returns at once, and the
  // deadline is looked at after each failed test, about every 5 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A round with nothing logged or asked sends the thread to rest (no wake-up of an idle process). The next
// question ends the rest and sees the writers' answers as they are now, not as they were before it, and
// the next line is written without a further question.
TEST_F(LogManagerTest, AnIdleThreadRestsAndTheNextUseFindsTheRoutingAfresh) {
  RecordingLogWriter writer({"x"});
  manager_.AddWriter(&writer);
  ASSERT_TRUE(manager_.HasWriter(U8("x")));
  ASSERT_FALSE(manager_.HasWriter(U8("y")));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Eventually([&] { return manager_.Resting(); }));
    // Changing the answers while the thread rests, with no UpdateActiveWriters, shows that the
    // question itself brings the new routing: y alone in round 0, x alone in round 1.
    writer.Serve(round == 0 ? std::set<std::string>{"y"} : std::set<std::string>{"x"});
    EXPECT_EQ(manager_.HasWriter(U8("y")), round == 0);
    EXPECT_EQ(manager_.HasWriter(U8("x")), round != 0);
  }
  ASSERT_TRUE(Eventually([&] { return manager_.Resting(); }));
  // x is served since round 1; no question and no flush follow, so the queued line alone must wake
  // the thread.
  manager_.QueueMessage(U8("x"), U8("after the rest"));
  EXPECT_TRUE(Eventually([&] { return writer.Lines() == Lines{"x:after the rest"}; }));
  EXPECT_TRUE(Eventually([&] { return manager_.Resting(); }));
  manager_.RemoveWriter(&writer);
}

// A writer that logs from inside its own operations gets "not logging" instead of re-entering the routing.
class SelfLoggingWriter : public RecordingLogWriter {
public:
  explicit SelfLoggingWriter(LogManager& manager) : manager_(manager) {}
  bool IsWriting(const UStringRef<UTF8>& name) override {
    // Once true it stays true and the manager is no longer asked, so a single yes to either method
    // survives to the check at the end.
    inner_ = inner_ || manager_.HasWriter(U8("from-inside"));
    return RecordingLogWriter::IsWriting(name);
  }
  void Write(const std::vector<CopiedUString<UTF8>>& lines) override {
    inner_ = inner_ || manager_.HasWriter(U8("from-write"));
    RecordingLogWriter::Write(lines);
  }
  bool inner_ = false;

private:
  LogManager& manager_;
};

TEST_F(LogManagerTest, WriterThatLogsFromInsideIsRefused) {
  SelfLoggingWriter writer(manager_);
  manager_.AddWriter(&writer);
  ASSERT_TRUE(manager_.HasWriter(U8("n")));
  manager_.QueueMessage(U8("n"), U8("line"));
  manager_.FlushMessages();
  EXPECT_FALSE(writer.inner_);
  EXPECT_EQ(writer.Lines(), (Lines{"n:line"}));
  manager_.RemoveWriter(&writer);
}

// A line queued from inside a writer's operation is dropped: the mutex that thread already holds is a plain
// one, so queueing would wait for itself.
class SelfQueueingWriter : public RecordingLogWriter {
public:
  explicit SelfQueueingWriter(LogManager& manager) : manager_(manager) {}
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override {
    // The name being formatted has a writer already, so nothing but the refusal keeps this line
    // out.
    manager_.QueueMessage(name, U8("from-format"));
    manager_.QueueFolderMessage(name, U8("from-format"), U8("site"));
    return RecordingLogWriter::Format(name, text);
  }
  void Write(const std::vector<CopiedUString<UTF8>>& lines) override {
    manager_.QueueMessage(U8("n"), U8("from-write"));
    RecordingLogWriter::Write(lines);
  }

private:
  LogManager& manager_;
};

TEST_F(LogManagerTest, LineQueuedFromInsideAWriterIsDropped) {
  SelfQueueingWriter writer(manager_);
  manager_.AddWriter(&writer);
  ASSERT_TRUE(manager_.HasWriter(U8("n")));
  manager_.QueueMessage(U8("n"), U8("line"));
  manager_.FlushMessages();
  // A line queued from Write during the first flush would come out in the second.
  manager_.FlushMessages();
  EXPECT_EQ(writer.Lines(), (Lines{"n:line"}));
  manager_.RemoveWriter(&writer);
}

class FolderRecorder : public FolderLogWriter {
public:
  bool IsWriting(const UStringRef<UTF8>&) override { return true; }
  AutoUString<UTF8> Format(const UStringRef<UTF8>&, const UStringRef<UTF8>& text) override {
    return MakeUString(text);
  }
  void Write(const std::vector<Line>& lines) override {
    for (const auto& [folder, line] : lines)
      lines_.push_back(EncodingCast<std::string>(folder.NameURef()) + "/" +
                       EncodingCast<std::string>(line.Ref()));
  }
  Lines lines_;
};

// Named logs of the process: IsLogging, handlers, depth and timers go through LogManager::The().
class NamedLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    thread_ = std::make_unique<LogWriterThread>();
    LogManager::The().AddWriter(&writer_);
  }
  void TearDown() override {
    LogManager::The().RemoveWriter(&writer_);
    thread_.reset();
  }
  Lines Flushed() {
    // Gives all lines recorded since the test began, not just those of this flush, so later
    // expectations repeat the earlier lines.
    LogManager::The().FlushMessages();
    return writer_.Lines();
  }
  RecordingLogWriter writer_{{"debug", "timing", "critical"}};
  std::unique_ptr<LogWriterThread> thread_;
};

TEST(NamedLogStopped, NothingIsLoggedWithoutTheThread) {
  RecordingLogWriter writer;
  // A plain test without the fixture, whose SetUp would start the thread. A writer alone does not
  // make a log active.
  LogManager::The().AddWriter(&writer);
  EXPECT_FALSE(IsLogging(U8("critical")));
  {
    LogWriterThread thread;
    EXPECT_TRUE(IsLogging(U8("critical")));
    LogStreamHandler(U8("critical"), U8("")) << "queued before the stop";
  }
  EXPECT_FALSE(IsLogging(U8("critical")));
  EXPECT_EQ(writer.Lines(), (Lines{"critical:queued before the stop"})); // the last flush wrote it
  LogManager::The().RemoveWriter(&writer);
}

TEST_F(NamedLogTest, IndentationFollowsTheThreadsDepth) {
  const struct {
    int depth;
    const char* expected;
  } cases[] = {{0, "debug:x"}, {1, "debug:  x"}, {3, "debug:      x"}};
  ASSERT_TRUE(IsLogging(U8("debug")));
  for (const auto& c : cases) {
    for (int i = 0; i < c.depth; ++i)
      IncreaseLoggingDepth();
    LogStreamHandler(U8("debug"), U8("")) << "x";
    for (int i = 0; i < c.depth; ++i)
      DecreaseLoggingDepth();
  }
  DecreaseLoggingDepth(); // at 0 already: stays there
  EXPECT_EQ(LoggingDepth(), 0u);
  // A thread that has not touched its depth writes without indentation; joining it before the
  // flush fixes its line as the last.
  std::thread([] { LogStreamHandler(U8("debug"), U8("")) << "no cell"; }).join();
  EXPECT_EQ(Flushed(), (Lines{"debug:x", "debug:  x", "debug:      x", "debug:no cell"}));
}

TEST_F(NamedLogTest, NestedTimers) {
  {
    // A timer writes its Entering line at the current depth, then raises the depth, and lowers it
    // again before the Exiting line, so both lines of a pair share one indentation. B is destroyed
    // first, so its pair sits inside A's.
    ScopedTimer a("A");
    {
      ScopedTimer b(U8("B"));
      EXPECT_EQ(LoggingDepth(), 2u);
    }
  }
  const Lines lines = Flushed();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "timing:Entering A");
  EXPECT_EQ(lines[1], "timing:  Entering B");
  EXPECT_TRUE(lines[2].starts_with("timing:  Exiting B (") && lines[2].ends_with(" ms)")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("timing:Exiting A (") && lines[3].ends_with(" ms)")) << lines[3];
  // The number is whole milliseconds: digits only.
  const std::string ms = lines[3].substr(18, lines[3].size() - 18 - 4);
  // 18 is the length of "timing:Exiting A (" and 4 that of " ms)". For "timing:Exiting A (12 ms)",
  // 24 bytes long, that leaves 2 bytes, "12".
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
}

TEST_F(NamedLogTest, DepthChangesWhenTimingIsNotLogged) {
  writer_.Serve({"debug"});
  LogManager::The().UpdateActiveWriters();
  ASSERT_TRUE(IsLogging(U8("debug")));
  ASSERT_FALSE(IsLogging(U8("timing")));
  {
    // The timer writes nothing here but still counts as a level, so the indentation of other logs
    // does not depend on timing being served.
    ScopedTimer t("quiet");
    LogStreamHandler(U8("debug"), U8("")) << "inside";
  }
  LogStreamHandler(U8("debug"), U8("")) << "outside";
  EXPECT_EQ(Flushed(), (Lines{"debug:  inside", "debug:outside"}));
}

TEST_F(NamedLogTest, BuiltTimerNameOnlyWhenTimingIsLogged) {
  int builds = 0;
  const auto name = [&builds] {
    ++builds;
    return std::string("GET http://parent:52311/x");
  };
  { ScopedTimer t(name); }
  // The text is built once for the Entering line and used again for the Exiting line.
  EXPECT_EQ(builds, 1);
  Lines lines = Flushed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "timing:Entering GET http://parent:52311/x");
  EXPECT_TRUE(lines[1].starts_with("timing:Exiting GET http://parent:52311/x (")) << lines[1];

  writer_.Serve({"debug"});
  LogManager::The().UpdateActiveWriters();
  ASSERT_TRUE(IsLogging(U8("debug")));
  ASSERT_FALSE(IsLogging(U8("timing")));
  {
    ScopedTimer t(name);
    LogStreamHandler(U8("debug"), U8("")) << "inside";
  }
  EXPECT_EQ(builds, 1);
  lines.push_back("debug:  inside"); // the writer keeps every line it was given
  EXPECT_EQ(Flushed(), lines);
}

TEST_F(NamedLogTest, AuditAndOrdinaryLinesReachTheSameWriters) {
  ASSERT_TRUE(IsLogging(U8("debug")));
  LogStreamHandler(U8("debug"), U8("")) << "plain " << 42;
  LogStreamHandler(U8("debug"), AuditMessageVersion1, AuditPriorityWarning, U8("alice"), AuditSourceWebUI,
                   AuditLabelUser, AuditTypeLogin, U8("10.0.0.1"), U8(""))
      << "audited";
  EXPECT_EQ(Flushed(), (Lines{"debug:plain 42", "audit debug:WARN|alice|10.0.0.1|audited"}));
}

TEST_F(NamedLogTest, FolderLinesReachOnlyFolderWriters) {
  ASSERT_TRUE(IsLogging(U8("debug")));
  // A folder name sends the line to folder writers alone; none is added yet, so it is dropped and
  // not kept for the one added below.
  LogStreamHandler(U8("debug"), U8("site")) << "to a folder";
  EXPECT_EQ(Flushed(), Lines{});
  FolderRecorder folders;
  LogManager::The().AddFolderWriter(&folders);
  LogStreamHandler(U8("debug"), U8("site")) << "to a folder";
  LogStreamHandler(U8("debug"), U8("")) << "ordinary";
  EXPECT_EQ(Flushed(), (Lines{"debug:ordinary"}));
  EXPECT_EQ(folders.lines_, (Lines{"site/to a folder"}));
  LogManager::The().RemoveFolderWriter(&folders);
}

// The one-line form writes the text whole (a zero byte included) at the thread's depth, and only where the
// log is served.
TEST_F(NamedLogTest, LogLineWritesAFinishedText) {
  IncreaseLoggingDepth();
  // The explicit length 3 carries the zero byte along; the expected string needs 11 for the same
  // reason, 6 for "debug:", 2 for the indentation and 3 for the text.
  LogLine(U8("debug"), std::string("a\0b", 3));
  DecreaseLoggingDepth();
  LogLine(U8("critical"), U8("a view"));
  LogLine(U8("performance"), std::string("not served"));
  EXPECT_EQ(Flushed(), (Lines{std::string("debug:  a\0b", 11), "critical:a view"}));
  thread_.reset();
  testing::internal::CaptureStderr();
  LogLine(U8("critical"), std::string("no thread"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // unlike WriteNamedLogLine, nothing is written
  thread_ = std::make_unique<LogWriterThread>();
}

TEST_F(NamedLogTest, LowerLibrariesLinesGoThroughTheNamedLogs) {
  WriteNamedLogLine(U8("debug"), U8("from below"));
  WriteNamedLogLine(U8("performance"), U8("not served"));
  EXPECT_EQ(Flushed(), (Lines{"debug:from below"}));
  thread_.reset(); // the standard-error default is back
  // With the thread stopped these lines go to standard error in the form "name: text", so the
  // capture has to start before the next line is written.
  testing::internal::CaptureStderr();
  WriteNamedLogLine(U8("debug"), U8("after"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "debug: after\n");
  thread_ = std::make_unique<LogWriterThread>();
}

TEST_F(NamedLogTest, LowerLibrariesAskWhetherALineIsWanted) {
  EXPECT_TRUE(IsNamedLogLineWanted(U8("debug")));
  EXPECT_FALSE(IsNamedLogLineWanted(U8("performance")));
  writer_.Serve({"performance"});
  LogManager::The().UpdateActiveWriters();
  EXPECT_FALSE(IsNamedLogLineWanted(U8("debug")));
  EXPECT_TRUE(IsNamedLogLineWanted(U8("performance")));
  thread_.reset(); // standard error takes every line again
  EXPECT_TRUE(IsNamedLogLineWanted(U8("debug")));
  EXPECT_TRUE(IsNamedLogLineWanted(U8("performance")));
  thread_ = std::make_unique<LogWriterThread>();
}

// Records the character set of the locale that each batch is written under, on the thread that writes it.
class CodesetWriter : public RecordingLogWriter {
public:
  void Write(const std::vector<CopiedUString<UTF8>>& lines) override {
    // A flush or removal may write on the calling thread, whose locale is not the one in question,
    // so batches from there are left out. 1 stands for UTF-8, 2 for another set, 0 for no batch
    // yet.
    if (std::this_thread::get_id() != main_)
      codeset_.store(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? 1 : 2);
    RecordingLogWriter::Write(lines);
  }
  std::thread::id main_ = std::this_thread::get_id();
  std::atomic<int> codeset_{0};
};

// The log thread keeps the locale it started with while the process changes its own (start-up sets the
// locale up with the thread already running).
int ThreadKeepsItsLocale(void*) {
  // The order matters: the thread starts under C.UTF-8, and the process switches to C before any
  // line is written.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
    return 10;
  LogManager manager;
  manager.CreateThread();
  std::setlocale(LC_ALL, "C");
  CodesetWriter writer;
  manager.AddWriter(&writer);
  manager.HasWriter(U8("x"));
  manager.QueueMessage(U8("x"), U8("line"));
  // Waits up to 300 x 10 ms, about 3 seconds, and does not flush, which leaves the write to the
  // log thread.
  for (int i = 0; i < 300 && writer.codeset_.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int seen = writer.codeset_.load();
  manager.RemoveWriter(&writer);
  manager.JoinThread();
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
    return 11; // the process's own locale did change
  // 20 means no batch came from the log thread in time, 22 that it wrote under another character
  // set.
  return seen == 1 ? 0 : 20 + seen;
}

TEST(LogManagerLocale, TheThreadWritesUnderTheLocaleItStartedWith) {
  // setlocale changes the whole process, so it runs in a child and the other tests keep their
  // locale.
  EXPECT_EQ(TestSupport::RunInChild({}, &ThreadKeepsItsLocale, nullptr), 0);
}

} // namespace
