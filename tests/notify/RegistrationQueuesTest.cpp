// The registration endpoint's news queries (ClientRegister?RequestType=NotifyClient / NotifyAllClients)
// through the server loop and curl onto the incoming queue: queued once, refused whole when they do not
// parse, audited while the audit log is written.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RegistrationQueuesTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"

namespace ClientRegisterTesting {
namespace {

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest owns the pointer from here on and deletes it itself.
const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

using RegistrationQueuesTest = QueuedClientRegisterTest;

// ---------------------------------------------------------------------------------------------------------------
// Notifications in query form.

TEST_F(RegistrationQueuesTest, NotificationQueriesAreQueuedOnceAndAnsweredAlike) {
  Start();
  // The same broadcast goes in twice. Both requests get the same answer, so a sender cannot tell a
  // merged command from a new one.
  for (int i = 0; i < 2; ++i) {
    const Answer a = Get("?RequestType=NotifyAllClients&Body=ForceRefresh");
    ASSERT_FALSE(a.reset) << logger_.All();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "Success\r\n1\r\n");
  }
  const Answer one = Get("?RequestType=NotifyClient&Body=ForceRefresh&ComputerID=9001");
  EXPECT_EQ(one.body, "Success\r\n1\r\n");
  std::unique_ptr<RelayNotification> batch = incoming_.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  // Three requests leave two entries: the repeated broadcast collapsed into one, and the command
  // for 9001 is the other.
  ASSERT_EQ(batch->forwarded.size(), 2u);
  // With exactly two entries, begin and rbegin cover both, so this demands that at least one has
  // no destination, the broadcast.
  EXPECT_FALSE(batch->forwarded.begin()->dest.has_value() && batch->forwarded.rbegin()->dest.has_value());
  for (const ForwardedClientNotification& f : batch->forwarded)
    EXPECT_EQ(f.notification.command, ClientCommand::ForceRefresh);
}

// "WOLSubnet" texts of the given length: a prefix length padded with zeros.
std::string WakeOnLanQuery(std::size_t subnetLength) {
  const std::string prefixLength = std::string(subnetLength - 10, '0') + "8";
  return "?RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLPayload=ABEiM0RV&WOLSubnet=10.0.0.0%2F" +
         prefixLength;
}

TEST_F(RegistrationQueuesTest, NotificationQueriesThatDoNotParseResetAndLeaveTheQueueAsItWas) {
  Start();
  ASSERT_EQ(Get("?RequestType=NotifyAllClients&Body=ForceRefresh").body, "Success\r\n1\r\n");
  // A copy of what waits, taken without consuming it; each refused query is compared against it.
  const RelayNotification waiting = incoming_.Peek();
  ASSERT_EQ(waiting.forwarded.size(), 1u);
  // Each query fails differently: no ComputerID, an unknown Body, Body given twice, and a subnet
  // text of 61 characters.
  for (const std::string& query :
       {std::string("?RequestType=NotifyClient&Body=ForceRefresh"),
        std::string("?RequestType=NotifyAllClients&Body=Nope"),
        std::string("?RequestType=NotifyAllClients&Body=ForceRefresh&Body=ForceRefresh"),
        WakeOnLanQuery(61)}) {
    SCOPED_TRACE(query);
    // Cleared per query, so the count of one below belongs to this query alone.
    logger_.Clear();
    EXPECT_TRUE(Get(query).reset);
    EXPECT_EQ(Uncaught("127.0.0.1"), 1u) << logger_.All();
    EXPECT_TRUE(incoming_.Peek() == waiting);
    // Still set because of the first command: a refusal must not reset the event for news already
    // waiting.
    EXPECT_TRUE(incoming_.Pending().IsSet());
  }
  // One byte shorter, the same command is taken.
  EXPECT_EQ(Get(WakeOnLanQuery(60)).body, "Success\r\n1\r\n");
  std::unique_ptr<RelayNotification> batch = incoming_.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  // The first refresh and the 60-character wake command; nothing of the four refused queries got
  // in.
  ASSERT_EQ(batch->forwarded.size(), 2u);
}

// Refresh commands leave an audit record while the "audit" log is written, with or without a destination.
TEST_F(RegistrationQueuesTest, RefreshQueriesAreAuditedWhileTheAuditLogIsWritten) {
  Start();
  const struct {
    const char* query;
    std::set<std::string> served;
    std::vector<std::string> audit;
  } cases[] = {
      {"?RequestType=NotifyAllClients&Body=ForceRefresh",
       {"audit"},
       {"audit audit:INFO|||Unknown user sent a refresh to all computers"}},
      {"?RequestType=NotifyClient&Body=ForceRefreshMV&ComputerID=9001",
       {"audit"},
       {"audit audit:INFO|||Unknown user sent a refresh to 1 computer"}},
      {"?RequestType=NotifyAllClients&Body=Register", {"audit"}, {}},
      {"?RequestType=NotifyAllClients&Body=ForceRefresh", {"critical", "debug"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    LogWriterThread running;
    auto owned = std::make_unique<TestSupport::RecordingLogWriter>(c.served);
    // The link takes ownership of the writer, so this pointer is used only inside the block where
    // the link lives.
    TestSupport::RecordingLogWriter* writer = owned.get();
    std::vector<std::string> audit;
    {
      LogWriterLink link(std::move(owned));
      const Answer a = Get(c.query);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "Success\r\n1\r\n");
      // Flushed before the lines are read, so that the record of this request is among them.
      LogManager::The().FlushMessages();
      for (const std::string& line : writer->Lines())
        if (line.rfind("audit ", 0) == 0)
          audit.push_back(line);
    }
    EXPECT_EQ(audit, c.audit);
    // Empties the queue between cases; the last case repeats the first one's command, which would
    // otherwise still be waiting.
    incoming_.ConsumeBatch();
  }
}

} // namespace
} // namespace ClientRegisterTesting
