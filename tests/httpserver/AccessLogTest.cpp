/*
 * Checks the access log's file names, line format and clean-up by writing logs into a temporary
 * directory and reading them back. Each TEST fills a LogSetup and hands it to a body that
 * RunInChild runs with its own TZ; the body returns 0 when its checks hold, and the parent expects
 * that 0. The bodies share clockSeconds, which TestClock turns into the log's time, so a body
 * installs the clock and sets the seconds before it logs.
 */
#include "httpserver/AccessLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

// The access log reads the local zone, so every case runs in a child with its own TZ.

namespace {

// Whole seconds since 1970, moved by assignment. Instant counts microseconds, hence the factor in
// TestClock.
int64_t clockSeconds = 0;
Instant TestClock() {
  return Instant(clockSeconds * 1000000);
}
// Seconds since 1970 of a GMT reading, by the C library.
int64_t GMT(int year, int month, int day, int hour, int minute, int second) {
  // struct tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
  // timegm ignores TZ, where mktime would shift the result by the zone under test.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(::timegm(&t));
}

struct LogSetup {
  std::string directory;
  uint32_t expirationDays = 7;
};

HTTPServerConfiguration Configuration(const LogSetup& setup) {
  HTTPServerConfiguration c;
  c.SetDefaults();
  c.HttpLogDirectoryPath = TestSupport::Loc(setup.directory);
  c.HttpLogExpirationDays = setup.expirationDays;
  return c;
}

// Returns the condition so that a body can gather results with &=, which still runs the later
// checks after a failure.
bool Check(bool condition, const std::string& what) {
  if (!condition)
    std::cerr << "failed: " << what << "\n";
  return condition;
}

void Log(const HTTPServerConfiguration& c, const char* url) {
  LogHTTPConnection(c, HTTPMethod::GET, URL(EncodingCast<UStringRef<UTF8>>(url)),
                    TryUTextToIPAddress(U8("127.0.0.1")));
}

// tzset loads the child's TZ before any local time is taken. XXX-1 is POSIX notation for one hour
// east of GMT, so 20:23:28 GMT is logged as 21:23:28 +0100.
int LinesGoToTheFileOfTheLocalDate(void* arg) {
  ::tzset();
  const LogSetup& setup = *static_cast<LogSetup*>(arg);
  const HTTPServerConfiguration c = Configuration(setup);
  AccessLogTesting::SetClock(&TestClock);
  clockSeconds = GMT(2026, 12, 14, 20, 23, 28);
  Log(c, "/p?Password=secret");
  Log(c, "/q");
  // 23:59:59 and midnight local time (GMT+1) fall on two dates.
  clockSeconds = GMT(2026, 12, 14, 22, 59, 59);
  Log(c, "/late");
  clockSeconds = GMT(2026, 12, 14, 23, 0, 0);
  LogHTTPConnection(c, HTTPMethod::POST, URL(U8("/early")), TryUTextToIPAddress(U8("::1")));
  bool ok = true;
  // The six letters of the password come out as five X. Three lines in call order show that the
  // file is appended to.
  ok &= Check(TestSupport::ReadFileBytes(setup.directory + "/20261214.log") ==
                  "2026-12-14 21:23:28 +0100 -- 127.0.0.1 GET /p?Password=XXXXX\n"
                  "2026-12-14 21:23:28 +0100 -- 127.0.0.1 GET /q\n"
                  "2026-12-14 23:59:59 +0100 -- 127.0.0.1 GET /late\n",
              "first day");
  ok &= Check(TestSupport::ReadFileBytes(setup.directory + "/20261215.log") ==
                  "2026-12-15 00:00:00 +0100 -- ::1 POST /early\n",
              "second day");
  return ok ? 0 : 1;
}

// XXX3:30 is three and a half hours west: 03:04:05 GMT on 2 January is 23:34:05 on 1 January, so
// file name and line both carry the earlier date.
int OffsetsWestAndHalfHours(void* arg) {
  ::tzset();
  const LogSetup& setup = *static_cast<LogSetup*>(arg);
  AccessLogTesting::SetClock(&TestClock);
  clockSeconds = GMT(2026, 1, 2, 3, 4, 5);
  Log(Configuration(setup), "/w");
  const std::string text = TestSupport::ReadFileBytes(setup.directory + "/20260101.log");
  return Check(text == "2026-01-01 23:34:05 -0330 -- 127.0.0.1 GET /w\n", text) ? 0 : 1;
}

std::vector<std::string> Names(const std::string& directory) {
  return TestSupport::Entries(directory);
}

int OldAndFutureLogsGoOnceADay(void* arg) {
  ::tzset();
  const LogSetup& setup = *static_cast<LogSetup*>(arg);
  const std::string& d = setup.directory;
  const HTTPServerConfiguration c = Configuration(setup);
  AccessLogTesting::SetClock(&TestClock);
  for (const char* name : {"20261208.log", "20261207.log", "20271231.log", "20261399.log", "access.log",
                           "2026-1-1.log", "20200101.LOG", "20200101.logx", "x20200101.log"})
    TestSupport::WriteFileBytes(d + "/" + name, "x");
  ::mkdir((d + "/20200102.log").c_str(), 0700);
  // With 7 days kept, the 15th minus 7 gives the 8th: 20261208.log stays and 20261207.log goes.
  // 20271231.log goes as a future date, and 20200101.LOG shows that the extension matches in
  // capitals too. 20261399.log is no date and 20200102.log is a directory, so both stay.
  clockSeconds = GMT(2026, 12, 15, 12, 0, 0);
  DeleteOldLogFilesIfNeccessary(c, TestSupport::Loc(d));
  bool ok = Check(Names(d) == std::vector<std::string>{"20200101.logx", "20200102.log", "2026-1-1.log",
                                                       "20261208.log", "20261399.log", "access.log",
                                                       "x20200101.log"},
                  "after the first scan");
  // Within 24 hours nothing is scanned, even what has aged past the limit meanwhile.
  TestSupport::WriteFileBytes(d + "/20261101.log", "x");
  // Exactly 86400 seconds after the first scan still counts as within the day; one second more
  // does not.
  clockSeconds += 86400;
  DeleteOldLogFilesIfNeccessary(c, TestSupport::Loc(d));
  ok &= Check(TestSupport::Exists(d + "/20261101.log"), "second scan within a day");
  clockSeconds += 1;
  Log(c, "/x"); // the log line runs the clean-up, then writes today's file
  // On the 16th the limit moves to the 9th, so 20261208.log, kept by the first scan, goes too.
  ok &= Check(!TestSupport::Exists(d + "/20261101.log") && !TestSupport::Exists(d + "/20261208.log") &&
                  TestSupport::Exists(d + "/20261216.log"),
              "scan after a day");
  return ok ? 0 : 1;
}

int NothingWithoutADirectoryOrExpiry(void* arg) {
  ::tzset();
  LogSetup setup = *static_cast<LogSetup*>(arg);
  AccessLogTesting::SetClock(&TestClock);
  clockSeconds = GMT(2026, 12, 15, 12, 0, 0);
  TestSupport::WriteFileBytes(setup.directory + "/20200101.log", "x");
  setup.expirationDays = 0;
  DeleteOldLogFilesIfNeccessary(Configuration(setup), TestSupport::Loc(setup.directory));
  bool ok = Check(TestSupport::Exists(setup.directory + "/20200101.log"), "no expiry keeps every file");

  LogSetup missing{setup.directory + "/missing", 7};
  Log(Configuration(missing), "/m");
  ok &= Check(!TestSupport::Exists(missing.directory), "missing directory stays missing");
  // The old log now serves as a path that is not a directory; its single byte shows that nothing
  // was appended.
  LogSetup file{setup.directory + "/20200101.log", 7};
  Log(Configuration(file), "/m");
  ok &= Check(TestSupport::ReadFileBytes(file.directory) == "x", "a file as directory is left alone");
  HTTPServerConfiguration none;
  none.SetDefaults();
  Log(none, "/m");
  ok &= Check(Names(setup.directory) == std::vector<std::string>{"20200101.log"}, "nothing else written");
  return ok ? 0 : 1;
}

TEST(AccessLog, LinesGoToTheFileOfTheLocalDate) {
  TestSupport::TempDir directory;
  LogSetup setup{directory.Path(), 7};
  EXPECT_EQ(TestSupport::RunInChild({"TZ=XXX-1"}, &LinesGoToTheFileOfTheLocalDate, &setup), 0);
}

TEST(AccessLog, OffsetsWestAndHalfHours) {
  TestSupport::TempDir directory;
  LogSetup setup{directory.Path(), 0};
  EXPECT_EQ(TestSupport::RunInChild({"TZ=XXX3:30"}, &OffsetsWestAndHalfHours, &setup), 0);
}

TEST(AccessLog, OldAndFutureLogsGoOnceADay) {
  TestSupport::TempDir directory;
  LogSetup setup{directory.Path(), 7};
  EXPECT_EQ(TestSupport::RunInChild({"TZ=UTC"}, &OldAndFutureLogsGoOnceADay, &setup), 0);
}

TEST(AccessLog, NothingWithoutADirectoryOrExpiry) {
  TestSupport::TempDir directory;
  LogSetup setup{directory.Path(), 7};
  EXPECT_EQ(TestSupport::RunInChild({"TZ=UTC"}, &NothingWithoutADirectoryOrExpiry, &setup), 0);
}

} // namespace
