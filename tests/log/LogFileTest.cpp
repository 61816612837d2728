/*
 * Checks the log file from its finished bytes: line layout, rotation into numbered files, size
 * counting, the fallback to standard error, audit enum texts and the choice of log names to write.
 * The rotation tests drive a LogFileStatusUpdater with tiny byte limits and read back files from a
 * temporary directory. Where a line must travel through the named logs, a LogWriterThread runs and
 * a LogWriterLink ties a LogFileStatusUpdaterLogWriter to the updater. Routing tests replace the
 * process-wide system root, which their fixture restores after each test.
 */
#include "log/LogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "core/Lines.h"
#include "log/NamedLog.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadLocal.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

// The C library's own rendering of the local time: the oracle of the stamp.
std::string LocalStamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[64];
  // With the C locale's day and month names the result is 31 bytes, as in "Thu, 01 Jan 1970
  // 00:00:00 +0000", the width that the size sums below count on.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
  return text;
}

// The stamp taken between before and after that a line starting with it carries; empty when none fits.
std::string StampOf(const std::string& line, time_t before, time_t after) {
  // The clock may tick between the two readings, so each second is tried, both ends included: 100
  // and 101 give two candidates.
  for (time_t t = before; t <= after; ++t)
    if (line.starts_with(LocalStamp(t)))
      return LocalStamp(t);
  return "";
}

void SetModificationTime(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// A line that makes a file line of exactly total bytes (31-byte stamp, " - ", text, LF).
std::string TextForLineOf(std::size_t total) {
  // 35 is 31 + 3 + 1, so a total of 60 gives 25 letters. A total below 35 would wrap the unsigned
  // subtraction to a huge length.
  return std::string(total - 35, 'x');
}

class LogFileTest : public ::testing::Test {
protected:
  std::string Log() const { return dir_ / "relay.log"; }
  std::string Read(const std::string& path) const {
    // The marker keeps a missing file apart from an empty one: after a rotation the tests expect
    // the log to exist with no bytes.
    return TestSupport::Exists(path) ? TestSupport::ReadFileBytes(path) : "<missing>";
  }
  TestSupport::TempDir dir_;
};

TEST_F(LogFileTest, RotatesOnceTheLimitIsReached) {
  // The limit is compared after a line is written, so the line that crosses it stays in the old
  // file: 60 is below 100, 120 is not, and both lines move to slot 0 together.
  LogFileStatusUpdater updater(Ref(Log()), 100, 10);
  const std::string text = TextForLineOf(60);
  updater.LogMessage(Ref(text));
  EXPECT_EQ(Read(Log()).size(), 60u);
  EXPECT_FALSE(TestSupport::Exists(Log() + "_0"));
  updater.LogMessage(Ref(text));
  EXPECT_EQ(Read(Log() + "_0").size(), 120u);
  EXPECT_EQ(Read(Log()), "");
  updater.LogMessage(Ref(text));
  EXPECT_EQ(Read(Log()).size(), 60u);
  EXPECT_EQ(updater.CurrentSize(), 60u);
}

// Which slots the first two rotations after start-up take, given the rotation files already there.
TEST_F(LogFileTest, FirstRotationChoosesTheSlotFromTheFilesOnDisk) {
  const time_t base = ::time(nullptr) - 10000;
  // A missing slot is taken before an old file is overwritten, lowest number first; with all ten
  // present the oldest goes, and the lowest number breaks a tie. The second rotation moves on by
  // one and wraps, so 9 is followed by 0.
  const struct {
    const char* what;
    std::vector<int> present;
    int oldest; // -1: all equally old
    int first, second;
  } cases[] = {
      {"all present, 4 oldest", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, 4, 5},
      {"0 present, 1 missing", {0}, -1, 1, 2},
      {"0 missing", {1, 2, 3, 4, 5, 6, 7, 8, 9}, -1, 0, 1},
      {"all present, equally old", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1, 0, 1},
      {"all present, 9 oldest", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, 9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    const std::string log = dir / "relay.log";
    for (int slot : c.present) {
      const std::string path = log + "_" + std::to_string(slot);
      TestSupport::WriteFileBytes(path, "old");
      SetModificationTime(path, slot == c.oldest ? base : base + 100);
    }
    // With a limit of 1 byte each line triggers a rotation, so the two files read back hold one
    // line each.
    LogFileStatusUpdater updater(Ref(log), 1, 10);
    updater.LogMessage(U8("first"));
    updater.LogMessage(U8("second"));
    const std::string first = TestSupport::ReadFileBytes(log + "_" + std::to_string(c.first));
    const std::string second = TestSupport::ReadFileBytes(log + "_" + std::to_string(c.second));
    EXPECT_TRUE(first.ends_with(" - first\n")) << first;
    EXPECT_TRUE(second.ends_with(" - second\n")) << second;
    std::size_t files = TestSupport::Entries(dir.Path()).size();
    EXPECT_LE(files, 11u);
  }
}

TEST_F(LogFileTest, RotationFilesAreReusedInACycle) {
  LogFileStatusUpdater updater(Ref(Log()), 1, 3);
  for (int i = 0; i < 7; ++i)
    updater.LogMessage(Ref("line " + std::to_string(i)));
  EXPECT_TRUE(Read(Log() + "_0").ends_with(" - line 6\n"));
  EXPECT_TRUE(Read(Log() + "_1").ends_with(" - line 4\n"));
  EXPECT_TRUE(Read(Log() + "_2").ends_with(" - line 5\n"));
  EXPECT_EQ(TestSupport::Entries(dir_.Path()),
            (std::vector<std::string>{"relay.log", "relay.log_0", "relay.log_1", "relay.log_2"}));
}

TEST_F(LogFileTest, LimitZeroNeverRotates) {
  LogFileStatusUpdater updater(Ref(Log()), 0, 10);
  std::vector<CopiedUString<UTF8>> batch(200, CopiedUString<UTF8>(U8("a line of the batch")));
  updater.LogMessages(batch);
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), std::vector<std::string>{"relay.log"});
  EXPECT_EQ(Read(Log()).size(), 200u * (35 + 19));
}

TEST_F(LogFileTest, ExistingFileIsAppendedToAndCountsFromTheStart) {
  TestSupport::WriteFileBytes(Log(), std::string(90, 'e'));
  LogFileStatusUpdater updater(Ref(Log()), 100, 10);
  // The size already on disk counts from the start: 90 + 35 + 5 makes 130, past the limit of 100,
  // so the first line written brings a rotation and slot 0 holds old and new bytes together.
  EXPECT_EQ(updater.CurrentSize(), 90u);
  updater.LogMessage(U8("after"));
  const std::string rotated = Read(Log() + "_0");
  EXPECT_EQ(rotated.substr(0, 90), std::string(90, 'e'));
  EXPECT_TRUE(rotated.ends_with(" - after\n"));
  EXPECT_EQ(Read(Log()), "");
}

// Lines another writer adds between ours (an operator's "echo >>", a second instance on the same file)
// are kept, and count toward the size limit.
TEST_F(LogFileTest, LinesAppendedByOthersAreKept) {
  LogFileStatusUpdater first(Ref(Log()), 0, 10);
  first.LogMessage(U8("first a"));
  const int fd = ::open(Log().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string added = "added by an operator\n";
  ASSERT_EQ(::write(fd, added.data(), added.size()), static_cast<ssize_t>(added.size()));
  ::close(fd);
  LogFileStatusUpdater second(Ref(Log()), 0, 10);
  second.LogMessage(U8("second a"));
  first.LogMessage(U8("first b"));
  second.LogMessage(U8("second b"));
  std::vector<std::string> lines;
  const std::string text = Read(Log());
  for (const std::string& line : SplitLines(text)) {
    // The first " - " ends the stamp, as a negative offset such as -0500 has no space after its
    // minus sign. The operator's line has no such separator and is kept whole.
    const std::size_t dash = line.find(" - ");
    lines.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"first a", "added by an operator", "second a", "first b", "second b"}))
      << text;
  // CurrentSize is as fresh as the updater's own last write. The second updater wrote last, 35 + 8
  // bytes for "second b", which the first has not seen yet, while its count does include what
  // others wrote earlier.
  EXPECT_EQ(first.CurrentSize(), text.size() - (35 + 8));
  EXPECT_EQ(second.CurrentSize(), text.size());
}

TEST_F(LogFileTest, SizeAbove4GiBCountsInFull) {
  const uint64_t big = (uint64_t{1} << 32) + 50;
  const int fd = ::open(Log().c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate leaves a hole, so the size is reached without writing data; a file
  // system that refuses such a size skips the test.
  if (::ftruncate(fd, static_cast<off_t>(big)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no sparse 4 GiB file here";
  }
  ::close(fd);
  // The line takes 35 + 14 = 49 bytes, more than the 40 left below the limit, so it forces the
  // rotation.
  LogFileStatusUpdater updater(Ref(Log()), big + 40, 10);
  EXPECT_EQ(updater.CurrentSize(), big);
  updater.LogMessage(U8("pushes it over"));
  EXPECT_TRUE(TestSupport::Exists(Log() + "_0"));
  EXPECT_EQ(Read(Log()), "");
}

TEST_F(LogFileTest, WithoutAFileLinesGoToStandardError) {
  const struct {
    const char* what;
    std::string path;
  } cases[] = {{"no path", ""}, {"cannot be opened", dir_ / "missing-dir/relay.log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogFileStatusUpdater updater(Ref(c.path), 100, 10);
    const time_t before = ::time(nullptr);
    testing::internal::CaptureStderr();
    updater.LogMessage(U8("one"));
    updater.SetStatus(U8("two"));
    const std::string out = testing::internal::GetCapturedStderr();
    const time_t after = ::time(nullptr);
    const std::string stamp = StampOf(out, before, after);
    ASSERT_FALSE(stamp.empty()) << out;
    const std::size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out.substr(0, nl + 1), stamp + " - one\n");
    const std::string status = out.substr(nl + 1);
    // The status line may fall into the next second, so its stamp is checked by length alone: 7
    // for "STATUS:", 31, 3, 3 for "two" and 1 for the line feed make 45.
    EXPECT_TRUE(status.starts_with("STATUS:") && status.ends_with(" - two\n")) << status;
    EXPECT_EQ(status.size(), 7 + 31 + 3 + 3 + 1);
  }
}

TEST_F(LogFileTest, FailingWritesAreDroppedSilently) {
  // /dev/full opens normally and fails each write with ENOSPC, so the updater has a file and does
  // not turn to standard error. Bytes that were not written must not count toward the limit
  // either.
  LogFileStatusUpdater updater(U8("/dev/full"), 100, 10);
  testing::internal::CaptureStderr();
  updater.LogMessage(U8("lost"));
  updater.LogMessages({CopiedUString<UTF8>(U8("lost too"))});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(updater.CurrentSize(), 0u);
}

TEST_F(LogFileTest, AbortFlagAndSettersKeepTheirRules) {
  LogFileStatusUpdater updater(Ref(Log()), 0, 10);
  EXPECT_FALSE(updater.AbortRequested());
  updater.RequestAbort();
  EXPECT_TRUE(updater.AbortRequested());
  updater.Reset();
  EXPECT_FALSE(updater.AbortRequested());
  updater.SetLogFileRotationLimit(0); // ignored: the limit stays 10
  // Going from 0 to 1 turns rotation on for a running updater: 12 lines give 12 rotations over 10
  // slots, and with the log itself 11 files remain.
  updater.SetLogFileSizeLimit(1);
  for (int i = 0; i < 12; ++i)
    updater.LogMessage(U8("x"));
  EXPECT_EQ(TestSupport::Entries(dir_.Path()).size(), 11u);
}

TEST(AuditEnumTest, Texts) {
  using AuditEnum::ToUTF8Ref;
  // The highest value in each group lies outside the named texts: an unknown priority falls back
  // to INFO, while an unknown version, source, label or type gives an empty text.
  const struct {
    UStringRef<UTF8> got;
    const char* expected;
  } cases[] = {
      {ToUTF8Ref(AuditMessageVersion(0)), "1"},
      {ToUTF8Ref(AuditMessageVersion(1)), ""},
      {ToUTF8Ref(AuditMessagePriority(0)), "EMERG"},
      {ToUTF8Ref(AuditMessagePriority(1)), "ERROR"},
      {ToUTF8Ref(AuditMessagePriority(2)), "INFO"},
      {ToUTF8Ref(AuditMessagePriority(3)), "WARN"},
      {ToUTF8Ref(AuditMessagePriority(7)), "INFO"},
      {ToUTF8Ref(AuditEventSource(0)), "CONSOLE"},
      {ToUTF8Ref(AuditEventSource(1)), "RESTAPI"},
      {ToUTF8Ref(AuditEventSource(2)), "WEBUI"},
      {ToUTF8Ref(AuditEventSource(3)), "WEBLEDGERS"},
      {ToUTF8Ref(AuditEventSource(4)), ""},
      {ToUTF8Ref(AuditEventLabel(0)), "ACTION"},
      {ToUTF8Ref(AuditEventLabel(1)), "AUTHZ"},
      {ToUTF8Ref(AuditEventLabel(2)), "COMPUTER"},
      {ToUTF8Ref(AuditEventLabel(3)), "ROLE"},
      {ToUTF8Ref(AuditEventLabel(4)), "SITE"},
      {ToUTF8Ref(AuditEventLabel(5)), "USER"},
      {ToUTF8Ref(AuditEventLabel(6)), ""},
      {ToUTF8Ref(AuditEventType(0)), "LOGIN"},
      {ToUTF8Ref(AuditEventType(1)), "LOGOUT"},
      {ToUTF8Ref(AuditEventType(2)), "CREATE"},
      {ToUTF8Ref(AuditEventType(3)), "DELETE"},
      {ToUTF8Ref(AuditEventType(4)), "UPDATE"},
      {ToUTF8Ref(AuditEventType(5)), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodingCast<std::string>(c.got), c.expected);
}

// In a child with its own zone: the file line of a logged line, and the audit form.
int FileLineAndAuditForm(void* dirPath) {
  tzset();
  const std::string log = *static_cast<std::string*>(dirPath) + "/relay.log";
  SetThreadName("Worker");
  const std::string thread = EncodingCast<std::string>(GetThreadName().Ref());
  LogFileStatusUpdater updater(Ref(log), 0, 10);
  const time_t before = ::time(nullptr);
  {
    // The order of these two matters at the closing brace: the link goes first, then the thread,
    // and the file is read after both are gone.
    LogWriterThread running;
    LogWriterLink link(Create<LogFileStatusUpdaterLogWriter, LogFileStatusUpdater>(updater));
    if (!IsLogging(U8("critical")) || IsLogging(U8("audit")))
      return 10;
    // Three levels indent by two spaces each, giving the six extra spaces before "deep" in the
    // expected line.
    for (int i = 0; i < 3; ++i)
      IncreaseLoggingDepth();
    LogStreamHandler(U8("critical"), U8("")) << "deep";
    for (int i = 0; i < 3; ++i)
      DecreaseLoggingDepth();
    WriteNamedLogLine(U8("critical"), U8("from below"));
    auto& writer = link.Writer();
    const std::string audit = EncodingCast<std::string>(
        writer
            .Format(U8("audit"), AuditMessageVersion(0), AuditMessagePriority(7), U8("bob"),
                    AuditEventSource(4), AuditEventLabel(6), AuditEventType(5), U8(""), U8("msg"))
            .Ref());
    const time_t now = ::time(nullptr);
    std::string expectedAudit;
    // Four empty fields stand between the user and the thread name, and priority 7 shows as INFO.
    // The second in which Format ran is unknown, so each one since the start is tried.
    for (time_t t = before; t <= now; ++t)
      if (audit == "1|" + LocalStamp(t) + "|INFO|bob|||||" + thread + " - msg")
        expectedAudit = audit;
    if (expectedAudit.empty()) {
      std::fprintf(stderr, "audit form: %s\n", audit.c_str());
      return 11;
    }
    const std::string other = EncodingCast<std::string>(
        writer
            .Format(U8("audit-ssl"), AuditMessageVersion(0), AuditPriorityError, U8("bob"), AuditSourceWebUI,
                    AuditLabelUser, AuditTypeLogin, U8("::1"), U8("msg"))
            .Ref());
    if (other != thread + " - msg")
      return 12;
  }
  const time_t after = ::time(nullptr);
  const std::string text = TestSupport::ReadFileBytes(log);
  // Without a line feed nl + 1 wraps to 0, first becomes empty, no stamp fits and the check below
  // returns 13.
  const std::size_t nl = text.find('\n');
  const std::string first = text.substr(0, nl + 1), second = text.substr(nl + 1);
  const std::string stamp = StampOf(first, before, after);
  if (stamp.empty() || first != stamp + " - " + thread + " -       deep\n") {
    std::fprintf(stderr, "line: %s", first.c_str());
    return 13;
  }
  if (!second.ends_with(" - " + thread + " - from below\n"))
    return 14;
  return 0;
}

TEST_F(LogFileTest, FileLineCarriesStampThreadAndIndentation) {
  std::string path = dir_.Path();
  // A POSIX zone string counts west as positive, so XST-05:30 lies east of UTC and its stamp ends
  // in +0530.
  for (const char* zone : {"TZ=UTC", "TZ=XST-05:30", "TZ=America/New_York"}) {
    SCOPED_TRACE(zone);
    // TZ belongs to the whole process, hence the child. The log is removed afterwards, or the next
    // zone would append to it and read the earlier zone's line as its first.
    EXPECT_EQ(0, TestSupport::RunInChild({zone, "LANG=C.UTF-8"}, FileLineAndAuditForm, &path));
    ::unlink((path + "/relay.log").c_str());
  }
}

// Routing by the settings "Verbose" and "EnabledLogs", read from a relay configuration file under a
// temporary system root.
class LogRoutingTest : public ::testing::Test {
protected:
  void SetUp() override {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/log"})
      ::mkdir((root_.Path() + d).c_str(), 0777);
    Settings(nullptr, nullptr);
  }
  void TearDown() override {
    ConfigurationRegistryTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }
  // Writes the two settings (null: absent) with a modification time of their own.
  void Settings(const char* verbose, const char* enabled) {
    const std::string prefix = "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Log_";
    std::string text = "[Other]\nx = 1\n";
    if (verbose != nullptr)
      text += prefix + "Verbose]\nvalue = " + verbose + "\n";
    if (enabled != nullptr)
      text += prefix + "EnabledLogs]\nvalue = " + enabled + "\n";
    const std::string path = root_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
    TestSupport::WriteFileBytes(path, text);
    // Each call moves the time on by a second, base_ + 1, base_ + 2 and so on, so two writes
    // within one real second still differ in modification time.
    SetModificationTime(path, base_ + ++tick_);
  }
  TestSupport::TempDir root_;
  const time_t base_ = ::time(nullptr) + 1000;
  int tick_ = 0;
};

TEST_F(LogRoutingTest, WhichNamesAreWritten) {
  // In each case that asks, critical is written and audit is not. Names match by case, and the
  // space in "timing; debug" belongs to the second name, so "debug" is not found. An empty list
  // acts like an absent one, "!debug" alone leaves timing off too, and "debug;!debug" leaves debug
  // written.
  const struct {
    const char* verbose;
    const char* enabled;
    bool allLogs;
    std::vector<std::pair<const char*, bool>> names;
  } cases[] = {
      {"1", nullptr, false, {{"debug", true}, {"timing", true}, {"audit-ssl", true}, {"audit", false}}},
      {"1", "all;!timing", false, {{"debug", true}, {"timing", false}, {"audit", false}, {"critical", true}}},
      {"1", "debug;!debug", false, {{"debug", true}}},
      {"1", "debug", false, {{"debug", true}, {"timing", false}, {"Debug", false}, {"critical", true}}},
      {"1", "timing; debug", false, {{"debug", false}, {"timing", true}}},
      {"1", "", false, {{"debug", true}}},
      {"0", "all", false, {{"debug", false}, {"critical", true}, {"audit", false}}},
      {nullptr, nullptr, false, {{"debug", false}, {"critical", true}}},
      {"7", "!debug", false, {{"debug", false}, {"timing", false}}},
      {"0", nullptr, true, {{"debug", true}, {"audit", false}}},
  };
  LogFileStatusUpdater updater(U8(""), 0, 10);
  for (const auto& c : cases) {
    Settings(c.verbose, c.enabled);
    LogFileStatusUpdaterLogWriter writer(updater, c.allLogs, false);
    for (const auto& [name, expected] : c.names)
      EXPECT_EQ(writer.IsWriting(EncodingCast<UStringRef<UTF8>>(name)), expected)
          << "Verbose " << (c.verbose ? c.verbose : "absent") << ", EnabledLogs "
          << (c.enabled ? c.enabled : "absent") << ", name " << name;
  }
}

TEST_F(LogRoutingTest, ChangedSettingAppliesAtTheNextRecomputation) {
  const std::string log = LogFileDefaults::Location().PathText().Ref().IsEmpty()
                              ? ""
                              : EncodingCast<std::string>(LogFileDefaults::Location().PathRef());
  // The default location lies under the system root, so the temporary root keeps this test away
  // from the machine's own log directory.
  EXPECT_EQ(log, root_.Path() + "/var/log/QRNRelay.log");
  LogFileStatusUpdater updater(U8(""), 0, LogFileDefaults::cRotationLimit);
  updater.SetLogFilePath(Ref(log));
  updater.SetLogFileSizeLimit(LogFileDefaults::cSizeLimit);
  {
    LogWriterThread running;
    LogWriterLink link(Create<LogFileStatusUpdaterLogWriter, LogFileStatusUpdater>(updater));
    EXPECT_FALSE(IsLogging(U8("debug")));
    Settings("1", nullptr);
    EXPECT_FALSE(IsLogging(U8("debug"))); // cached until the routing is recomputed
    LogManager::The().UpdateActiveWriters();
    ASSERT_TRUE(IsLogging(U8("debug")));
    LogStreamHandler(U8("debug"), U8("")) << "now written";
  }
  EXPECT_TRUE(TestSupport::ReadFileBytes(log).ends_with(" - now written\n"));
}

} // namespace
