#pragma once

// What the registration database tests share: the sqlite3 command-line tool on a file (to make older and
// damaged databases and to read back what the relay wrote, with no code of ours in between), and the lines
// that the code logs to "critical" and "debug".

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/Lines.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "support/TestSupport.h"

namespace RegistrationTesting {

inline bool HaveSqliteShell() {
  return std::system("command -v sqlite3 >/dev/null 2>&1") == 0;
}

// Runs the commands through "sqlite3 -batch" on the file and returns what it printed; NULL prints as
// nothing, columns are joined by "|". A failing command fails the test.
inline std::string Sqlite3(const TestSupport::TempDir& dir, const std::string& database,
                           const std::string& commands) {
  const std::string script = dir / "commands.sql";
  TestSupport::WriteFileBytes(script, commands + "\n");
  const std::string command = "sqlite3 -batch -bail '" + database + "' < '" + script + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run sqlite3";
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << commands << "\n" << out;
  std::remove(script.c_str());
  return out;
}

// The rows of the table in key order, one "a|b|c" text per row.
inline std::vector<std::string> Rows(const TestSupport::TempDir& dir, const std::string& database) {
  return SplitLines(Sqlite3(dir, database, "select * from COMPUTER_REGISTRATIONS order by ComputerID;"));
}

// Records the lines of "critical" and "debug" while it lives, with the log thread running.
class LogCapture {
public:
  LogCapture() : writer_({"critical", "debug"}) {
    LogManager::The().AddWriter(&writer_);
    thread_.emplace();
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "critical:text" and "debug:text" in the order logged; stops the capture.
  std::vector<std::string> Lines() {
    Stop();
    return writer_.Lines();
  }

private:
  void Stop() {
    if (!thread_)
      return;
    thread_.reset();
    LogManager::The().RemoveWriter(&writer_);
  }

  TestSupport::RecordingLogWriter writer_;
  std::optional<LogWriterThread> thread_;
};

} // namespace RegistrationTesting
