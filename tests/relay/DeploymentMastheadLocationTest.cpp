/*
 * Checks that the masthead path is read from the environment at each call, and that a missing or
 * empty variable throws and logs a critical line. The second test sets the variable in a child
 * process, whose exit code tells which comparison failed.
 */
#include "relay/DeploymentMastheadLocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log/LogFile.h"
#include "support/TestSupport.h"

namespace {

// The critical line reaches the log file through the named logs once the log thread runs.
TEST(GetDeploymentMastheadLocation, MissingOrEmptyVariable) {
  TestSupport::TempDir dir;
  const std::string log = dir / "relay.log";
  const char* saved = std::getenv("QRNClientActionMastheadPath");
  // Copied at once, because the pointer from getenv may not survive the changes to the variable
  // below.
  const std::string kept = saved == nullptr ? "" : saved;
  {
    LogFileStatusUpdater updater(EncodingCast<UStringRef<UTF8>>(log), 0, 10);
    LogWriterThread running;
    LogWriterLink link(Create<LogFileStatusUpdaterLogWriter, LogFileStatusUpdater>(updater));
    ::unsetenv("QRNClientActionMastheadPath");
    EXPECT_THROW(GetDeploymentMastheadLocation(), UnknownMastheadLocation);
    ::setenv("QRNClientActionMastheadPath", "", 1);
    EXPECT_THROW(GetDeploymentMastheadLocation(), UnknownMastheadLocation);
  }
  if (saved != nullptr)
    ::setenv("QRNClientActionMastheadPath", kept.c_str(), 1);
  // Read after the block, whose end has destroyed the link, the thread and the updater in that
  // order.
  const std::string logged = TestSupport::ReadFileBytes(log);
  const std::string tail = " - Environment variable QRNClientActionMastheadPath missing.\n";
  const std::size_t first = logged.find('\n');
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_TRUE(logged.substr(0, first + 1).ends_with(tail)) << logged;
  EXPECT_TRUE(logged.substr(first + 1).ends_with(tail)) << logged;
  // The second newline is the last byte, so the two failures logged exactly one line each.
  EXPECT_EQ(logged.find('\n', first + 1), logged.size() - 1) << logged;
}

int ReadsTheVariableEachTime(void*) {
  ::setenv("QRNClientActionMastheadPath", "/var/opt/site/actionsite.afxm", 1);
  if (GetDeploymentMastheadLocation().PathRef() != U8("/var/opt/site/actionsite.afxm"))
    return 30;
  ::setenv("QRNClientActionMastheadPath", "/tmp/other.afxm", 1);
  return GetDeploymentMastheadLocation().PathRef() == U8("/tmp/other.afxm") ? 0 : 31;
}

TEST(GetDeploymentMastheadLocation, TakesThePathFromTheEnvironment) {
  EXPECT_EQ(0, TestSupport::RunInChild({"LANG=C.UTF-8"}, ReadsTheVariableEachTime, nullptr));
}

} // namespace
