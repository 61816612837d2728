/*
 * Covers the process-wide writer and filter of the named log, including the path a line takes when
 * no writer is installed. Both hooks are global, so each test that sets one puts it back to null
 * before it ends.
 */
#include "platform/NamedLogLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

std::vector<std::string> gLines;

void Record(const UStringRef<UTF8>& log, const UStringRef<UTF8>& line) noexcept {
  gLines.push_back(EncodingCast<std::string>(log) + "|" + EncodingCast<std::string>(line));
}

TEST(NamedLogLine, AnInstalledWriterGetsEveryLineUntilRemoved) {
  gLines.clear();
  SetNamedLogLineWriter(&Record);
  WriteNamedLogLine(U8("debug"), U8("one"));
  WriteNamedLogLine(U8("critical"), U8(""));
  // From here lines go to standard error, so the third one must not show up in gLines.
  SetNamedLogLineWriter(nullptr);
  WriteNamedLogLine(U8("debug"), U8("to standard error"));
  EXPECT_EQ(gLines, (std::vector<std::string>{"debug|one", "critical|"}));
}

bool OnlyCritical(const UStringRef<UTF8>& log) noexcept {
  return EncodingCast<std::string>(log) == "critical";
}

TEST(NamedLogLine, EveryLineIsWantedUntilAFilterSaysOtherwise) {
  EXPECT_TRUE(IsNamedLogLineWanted(U8("debug")));
  SetNamedLogLineFilter(&OnlyCritical);
  EXPECT_FALSE(IsNamedLogLineWanted(U8("debug")));
  EXPECT_TRUE(IsNamedLogLineWanted(U8("critical")));
  SetNamedLogLineFilter(nullptr);
  EXPECT_TRUE(IsNamedLogLineWanted(U8("debug")));
}

// In a child, so that the test's own standard error stays untouched.
int WriteWithoutWriter(void*) {
  int fds[2];
  // Standard error becomes a second write end of the pipe.
  if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0)
    return 20;
  WriteNamedLogLine(U8("critical"), U8("not lost"));
  ::close(fds[1]);
  ::close(STDERR_FILENO);
  // Both write ends are closed by now, so if nothing was written the read returns 0 at end of file
  // instead of blocking.
  char buffer[64];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  // The child's result tells the failures apart: 20 for the set-up, 21 for wrong output.
  return n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == "critical: not lost\n" ? 0 : 21;
}

TEST(NamedLogLine, WithoutAWriterLinesGoToStandardError) {
  EXPECT_EQ(0, TestSupport::RunInChild({}, WriteWithoutWriter, nullptr));
}

} // namespace
