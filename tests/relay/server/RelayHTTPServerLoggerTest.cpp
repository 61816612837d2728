#include "relay/server/RelayHTTPServerLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/LogManager.h"
#include "log/NamedLog.h"
#include "net/ServerLog.h"

namespace {

// Keeps every field of every line, audit lines with their raw field values.
class FieldWriter : public LogWriter {
public:
  explicit FieldWriter(std::set<std::string> names) : names_(std::move(names)) {}
  bool IsWriting(const UStringRef<UTF8>& name) override {
    return names_.count(EncodingCast<std::string>(name)) != 0;
  }
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override {
    AutoUString<UTF8> line = MakeUString(name);
    line += U8("|plain|");
    line += text;
    return line;
  }
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, AuditMessageVersion version,
                           AuditMessagePriority priority, const UStringRef<UTF8>& user,
                           AuditEventSource source, AuditEventLabel label, AuditEventType type,
                           const UStringRef<UTF8>& address, const UStringRef<UTF8>& text) override {
    const std::string fields = EncodingCast<std::string>(name) + "|audit|" + std::to_string(version) + "|" +
                               EncodingCast<std::string>(AuditEnum::ToUTF8Ref(priority)) + "|" +
                               EncodingCast<std::string>(user) + "|" +
                               EncodingCast<std::string>(AuditEnum::ToUTF8Ref(source)) + "|" +
                               EncodingCast<std::string>(AuditEnum::ToUTF8Ref(label)) + "|" +
                               EncodingCast<std::string>(AuditEnum::ToUTF8Ref(type)) + "|" +
                               EncodingCast<std::string>(address) + "|" + EncodingCast<std::string>(text);
    return MakeUString(EncodingCast<UStringRef<UTF8>>(fields));
  }
  void Write(const std::vector<CopiedUString<UTF8>>& lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines)
      lines_.push_back(EncodingCast<std::string>(line.Ref()));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

private:
  std::set<std::string> names_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(RelayHTTPServerLogger, LinesGoToTheirLogsAndTLSAuditLinesAreAuditRecords) {
  std::vector<std::string> lines;
  {
    LogWriterThread running;
    auto owned = std::make_unique<FieldWriter>(std::set<std::string>{"critical", "audit-ssl"});
    FieldWriter* writer = owned.get();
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
      "audit-ssl|audit|0|INFO||||||Enabling Host verification for connection with url https://p/",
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
      auto owned = std::make_unique<FieldWriter>(c.written);
      FieldWriter* writer = owned.get();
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
