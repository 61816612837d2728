// The health check as the QRNRelay program runs it during its start, in its private namespaces: a run
// before the server listens when asked for at start-up, and a run that fails logged without ending the
// start.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "startup/RelayProcessTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"

namespace {

using namespace RelayProcessTesting;

class HealthCheckProcessTest : public RelayProcessTest {
protected:
  void Prepare() override { privateNetwork_ = true; }

  void Configure(const std::string& settings) {
    extra_ = ClientSetting("QRNRelay", "Log", "Verbose", "1") + settings;
    WriteConfiguration();
  }
  // A file below the mirrored sites' directory of the program.
  void PutContent(const std::string& relative, const std::string& bytes) {
    const std::string path = root_ / ("opt/QRNRelay/store/wwwrootqrn/kvmirror/kvsites/" + relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    TestSupport::WriteFileBytes(path, bytes);
  }
  // Starts, waits until the server listens, stops; the log of the whole run.
  std::vector<std::string> RunOnce(const std::string& tag) {
    const pid_t pid = Start({"-noservice"}, tag);
    EXPECT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors(tag) << State(pid);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
    return Log();
  }
};

TEST_F(HealthCheckProcessTest, AStartUpRunComesBeforeTheServerAndNoTaskWithoutEnable) {
  Configure(ClientSetting("QRNRelay", "HealthCheck", "EnableAtStartup", "1") +
            ClientSetting("QRNRelay", "HealthCheck", "Enable", "0"));
  const std::vector<std::string> log = RunOnce("startup");
  EXPECT_EQ(Count(log, "Health Check enabled at startup"), 1u) << Join(log);
  EXPECT_EQ(Count(log, "Health Check start"), 1u);
  EXPECT_EQ(Count(log, "Health Check end"), 1u);
  EXPECT_EQ(Find(log, "Health Check enabled every: "), std::string::npos);
  const std::size_t end = Find(log, "Health Check end");
  const std::size_t listening = Find(log, kListening);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(end, listening);
}

TEST_F(HealthCheckProcessTest, AFailingStartUpRunIsLoggedAndTheRelayServes) {
  Configure(ClientSetting("QRNRelay", "HealthCheck", "EnableAtStartup", "1") +
            ClientSetting("QRNRelay", "HealthCheck", "Enable", "1"));
  // A stray directory whose site text is no numeral, with a file that does not unpack.
  PutContent("enterprisemirror_12x_7/__fullsite", "no archive");
  std::string diagnostic;
  try {
    ReadAsciiDecimalNumeral(TextView::Bytes(std::string("12x")));
  } catch (...) {
    diagnostic = TestSupport::Str(MakeDiagnosticMessage().Ref());
  }
  const std::vector<std::string> log = RunOnce("failing");
  const std::size_t error = Find(log, "Error running task HealthCheck: ");
  ASSERT_NE(error, std::string::npos) << Join(log);
  EXPECT_EQ(log[error], "Error running task HealthCheck: " + diagnostic);
  EXPECT_EQ(Count(log, "Health Check end"), 0u);
  EXPECT_EQ(Count(log, "Health Check enabled every: 60 min"), 1u) << Join(log);
  EXPECT_LT(error, Find(log, kListening));
  EXPECT_NE(Find(log, "QRN Relay shutting down"), std::string::npos);
}

} // namespace
