#include "relayserver/RelayHTTPServerLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/FieldLogWriter.h"
#include "log/LogManager.h"
#include "log/NamedLog.h"
#include "net/ServerLog.h"

namespace {

TEST(RelayHTTPServerLogger, LinesGoToTheirLogsAndTLSAuditLinesAreAuditRecords) {
  std::vector<std::string> lines;
  {
    LogWriterThread running;
    auto owned =
        std::make_unique<TestSupport::FieldLogWriter>(std::set<std::string>{"critical", "audit-ssl"});
    TestSupport::FieldLogWriter* writer = owned.get();
    {
      LogWriterLink link(std::move(owned));
      RelayHTTPServerLogger::Install();
      HTTPServerLogger* logger = HTTPServerLogger::s_logger;
      ASSERT_EQ(logger, &RelayHTTPServerLogger::The());
      logger->Critical(U8("bind failed"));
      logger->Debug(U8("not served")); // "debug" has no writer: nothing
      logger->AuditSSL(U8("Enabling Host verification for connection with url https://p/"));
      // The socket layer's lines arrive through the installed logger as well.
      ServerLog::Critical(U8("from the socket layer"));
      HTTPServerLogger::Install(nullptr);
      LogManager::The().FlushMessages();
      lines = writer->Lines();
    }
  }
  const std::vector<std::string> expected = {
      "critical|plain|bind failed",
      // Priority INFO; no source, label or type.
      "audit-ssl|audit|0|2||4294967295|4294967295|4294967295||Enabling Host verification for connection with "
      "url https://p/",
      "critical|plain|from the socket layer",
  };
  EXPECT_EQ(lines, expected);
}

// The server asks before it makes its per-request debug lines: the answer is whether "debug" is written.
TEST(RelayHTTPServerLogger, DebugIsEnabledWhileTheDebugLogIsWritten) {
  const struct {
    std::set<std::string> written;
    bool enabled;
  } cases[] = {{{"critical", "audit-ssl"}, false}, {{"debug"}, true}, {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    std::vector<std::string> lines;
    {
      LogWriterThread running;
      auto owned = std::make_unique<TestSupport::FieldLogWriter>(c.written);
      TestSupport::FieldLogWriter* writer = owned.get();
      LogWriterLink link(std::move(owned));
      EXPECT_EQ(RelayHTTPServerLogger::The().DebugEnabled(), c.enabled);
      RelayHTTPServerLogger::The().Debug(U8("a debug line"));
      LogManager::The().FlushMessages();
      lines = writer->Lines();
    }
    EXPECT_EQ(lines,
              c.enabled ? std::vector<std::string>{"debug|plain|a debug line"} : std::vector<std::string>{});
  }
}

} // namespace
