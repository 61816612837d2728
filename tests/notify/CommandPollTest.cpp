// The command poll (ClientRegister?RequestType=FetchCommands) through the server loop and curl: the
// history the client queue recorded, then the mailbox line (the relay knows no site and holds no mailbox
// yet); who may take a computer's commands.

#include "RegistrationQueuesTestSupport.h"
#include "core/ProgramVersion.h"
#include "net/GatherURLInfo.h"
#include "notify/ClientNotificationMaker.h"

namespace ClientRegisterTesting {
namespace {

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back("<unterminated>" + body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// "{head}: {decimal}{tail}", the number a sequence number of the agent's.
bool CommandLine(const std::string& line, const std::string& head, const std::string& tail = "") {
  const std::string start = head + ": ";
  if (line.rfind(start, 0) != 0 || line.size() <= start.size() + tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string number = line.substr(start.size(), line.size() - start.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos && std::stoull(number) <= 4294967295u &&
         (number == "0" || number[0] != '0');
}

class CommandPollTest : public QueuedClientRegisterTest {
protected:
  void SetUp() override {
    QueuedClientRegisterTest::SetUp();
    RegisterMeRequest request(URL(Ref("/x?Body=5&ParentID=4711")), HTTPHeaders());
    registrations_->Register(request, UTextToIPAddress(U8("127.0.0.2")));
  }
  std::string MailboxLine(uint64_t id, uint32_t crc) {
    const URL site = BuildMailboxSiteGatherURL(URL(Ref(gatherURL_)), id);
    return "x-qrn-command-hasiteversion: " + TestSupport::Str(site.UTextWithFragment()) + " 1 " +
           std::to_string(crc);
  }
  void QueueHistory(uint64_t id) {
    ClientNotificationQueue& queue = outgoing_->ClientQueue();
    queue.Queue(id, ClientNotificationMaker::Register());
    for (const auto& [first, second] : {std::pair{10u, 20u}, {5u, 12u}, {8u, 30u}})
      queue.Queue(id, ClientNotificationMaker::ResendReport(first, second));
  }
};

TEST_F(CommandPollTest, TheHistoryComesOnceAndTheMailboxLineIsLast) {
  QueueHistory(5);
  Start();
  const Answer first = Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.2");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("x-kelvar-clientregister-version"), std::string(ProgramVersion));
  const std::vector<std::string> lines = Lines(first.body);
  ASSERT_EQ(lines.size(), 3u) << first.body;
  EXPECT_TRUE(CommandLine(lines[0], "x-qrn-command-register")) << lines[0];
  EXPECT_TRUE(CommandLine(lines[1], "x-qrn-command-resendreport", " 5 30")) << lines[1];
  // The zero version of a mailbox the relay does not hold.
  EXPECT_EQ(lines.back(), MailboxLine(5, 0));

  const Answer again = Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.2");
  EXPECT_EQ(Lines(again.body), std::vector<std::string>{MailboxLine(5, 0)});
}

TEST_F(CommandPollTest, OnlyTheComputerItselfTakesItsCommands) {
  QueueHistory(5);
  outgoing_->ClientQueue().Queue(0, ClientNotificationMaker::Register());
  Start();
  const std::vector<std::string> bare = {MailboxLine(5, 0)};
  const Answer other = Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.3");
  EXPECT_EQ(Lines(other.body), bare);
  // The history stayed for 5 itself.
  const Answer own = Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.2");
  ASSERT_EQ(Lines(own.body).size(), 3u) << own.body;
  EXPECT_EQ(Lines(own.body)[2], bare[0]);

  // This host may ask for any computer: no ComputerID asks for 0.
  const Answer zero = Get("?RequestType=FetchCommands");
  const std::vector<std::string> lines = Lines(zero.body);
  ASSERT_EQ(lines.size(), 2u) << zero.body;
  EXPECT_TRUE(CommandLine(lines[0], "x-qrn-command-register")) << lines[0];
  EXPECT_EQ(lines[1], MailboxLine(0, 0));

  EXPECT_TRUE(Get("?RequestType=FetchCommands&ComputerID=abc").reset);
}

// A certificate the server verified stands for the computer it names, from any address.
TEST_F(CommandPollTest, ACertifiedRequesterIsTheComputerItsCertificateNames) {
  ClientRegisterPlugIn plugIn(*registrations_, *requester_, persistent_, Notifications(), {}, false);
  const IPAddressUnified elsewhere = UTextToIPAddress(U8("10.1.2.3"));
  EXPECT_TRUE(plugIn.MayTakeCommands(5, {elsewhere, 5}));
  EXPECT_FALSE(plugIn.MayTakeCommands(5, {elsewhere, 6}));
  EXPECT_FALSE(plugIn.MayTakeCommands(5, {elsewhere, std::nullopt}));
  EXPECT_TRUE(plugIn.MayTakeCommands(5, {UTextToIPAddress(U8("127.0.0.2")), std::nullopt}));
  EXPECT_TRUE(plugIn.MayTakeCommands(5, {UTextToIPAddress(U8("::ffff:127.0.0.2")), std::nullopt}));
  EXPECT_TRUE(plugIn.MayTakeCommands(5, {UTextToIPAddress(U8("::1")), std::nullopt}));
  EXPECT_FALSE(plugIn.MayTakeCommands(6, {UTextToIPAddress(U8("127.0.0.2")), std::nullopt}));
}

} // namespace
} // namespace ClientRegisterTesting
