/*
 * Checks both outlets of a failed requirement, the line logged at critical and the exception's
 * text, and that ComputerName agrees with the hostname command. The first test registers a
 * recording writer, raises each failure while a log thread runs, and compares the lines once that
 * thread has ended.
 */
#include "log/RequirementFailure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/NamedLog.h"
#include "log/RecordingLogWriter.h"

namespace {

struct Case {
  const char* file;
  unsigned long line;
  const char* condition;
  const char* logged;
  const char* message;
};

TEST(RequirementFailureTest, LogsAtCriticalAndThrows) {
  // The file is cut after its last slash or backslash, whichever comes later, so "dir/" leaves an
  // empty name. 4294967296 is 2^32: a line number squeezed into 32 bits would print as 0.
  const Case cases[] = {
      {"x/F", 536, "false", "critical:REQUIREMENT FAILURE: false (F:536)",
       "Requirement failure at F: 536 (false)"},
      {"a\\b\\F", 7, "n > 0", "critical:REQUIREMENT FAILURE: n > 0 (F:7)",
       "Requirement failure at F: 7 (n > 0)"},
      {"plain.cpp", 1, "ok", "critical:REQUIREMENT FAILURE: ok (plain.cpp:1)",
       "Requirement failure at plain.cpp: 1 (ok)"},
      {"dir/", 0, "false", "critical:REQUIREMENT FAILURE: false (:0)", "Requirement failure at : 0 (false)"},
      {"/src/a\\b/c.cpp", 4294967296ul, "x", "critical:REQUIREMENT FAILURE: x (c.cpp:4294967296)",
       "Requirement failure at c.cpp: 4294967296 (x)"},
  };
  TestSupport::RecordingLogWriter writer({"critical"});
  LogManager::The().AddWriter(&writer);
  std::vector<std::string> expected;
  {
    LogWriterThread running;
    ASSERT_TRUE(IsLogging(U8("critical")));
    for (const Case& c : cases) {
      try {
        ShowRequirementFailure(c.file, c.line, c.condition);
        ADD_FAILURE() << "no exception for " << c.file;
      } catch (const RequirementFailure& failure) {
        EXPECT_EQ(EncodingCast<std::string>(failure.uwhat()), c.message);
      }
      expected.push_back(c.logged);
    }
  }
  // Read after the block, because the end of the log thread is what flushes the lines.
  EXPECT_EQ(writer.Lines(), expected);
  // Without the log thread only the exception carries the failure.
  EXPECT_THROW(ShowRequirementFailure("F", 1, "false"), RequirementFailure);
  EXPECT_EQ(writer.Lines().size(), expected.size());
  // The manager was given the address of a local, so the writer is taken out before its scope
  // ends.
  LogManager::The().RemoveWriter(&writer);
}

TEST(ComputerNameTest, IsTheHostName) {
  FILE* pipe = ::popen("hostname", "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[1100] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  std::string expected(buffer, n);
  // The command ends its output with a newline, which is not part of the name.
  while (!expected.empty() && expected.back() == '\n')
    expected.pop_back();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(EncodingCast<std::string>(ComputerName().Ref()), expected);
}

} // namespace
