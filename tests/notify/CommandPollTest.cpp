// The command poll (ClientRegister?RequestType=FetchCommands) through the server loop and curl: the
// history the client queue recorded, the site versions of an installed test provider, the mailbox line;
// who may take a computer's commands.

#include <stdexcept>

#include "RegistrationQueuesTestSupport.h"
#include "core/ProgramVersion.h"
#include "core/VersionChecksum.h"
#include "net/GatherURLInfo.h"
#include "notify/ClientNotificationMaker.h"
#include "registration/CommandPollVersions.h"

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

ManyVersionOfSize<128u> Version(uint32_t a, uint32_t b) {
  ManyVersionOfSize<128u> v;
  v[0] = a;
  v[1] = b;
  return v;
}

class CommandPollTest : public QueuedClientRegisterTest {
protected:
  void SetUp() override {
    QueuedClientRegisterTest::SetUp();
    RegisterMeRequest request(URL(Ref("/x?Body=5&ParentID=4711")), HTTPHeaders());
    registrations_->Register(request, UTextToIPAddress(U8("127.0.0.2")));
  }
  void TearDown() override {
    QueuedClientRegisterTest::TearDown();
    SetSiteVersionsQuery(nullptr);
    SetMailboxVersionQuery(nullptr);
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
  // The site lines of the provider below, in URL order.
  const std::vector<std::string> siteLines_ = {"x-qrn-command-hasiteversion: http://a.example/a 1 2748",
                                               "x-qrn-command-hasiteversion: http://a.example/b 0 7",
                                               "x-qrn-command-hasiteversion: http://a.example/c 1 1"};
  void InstallVersions() {
    SetSiteVersionsQuery([] {
      ExpectedSiteVersions versions;
      versions[CopiedUString<UTF8>(U8("http://a.example/b"))] = {7, 0};
      versions[CopiedUString<UTF8>(U8("http://a.example/c"))] = {0, 1};
      versions[CopiedUString<UTF8>(U8("http://a.example/a"))] = {3, 2748};
      return versions;
    });
    SetMailboxVersionQuery([](uint64_t id) { return Version(static_cast<uint32_t>(id), 2); });
  }
};

TEST_F(CommandPollTest, TheHistoryComesOnceBeforeTheSiteLinesAndTheMailboxLineIsLast) {
  InstallVersions();
  QueueHistory(5);
  Start();
  const Answer first = Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.2");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("x-kelvar-clientregister-version"), std::string(ProgramVersion));
  const std::vector<std::string> lines = Lines(first.body);
  ASSERT_EQ(lines.size(), 6u) << first.body;
  EXPECT_TRUE(CommandLine(lines[0], "x-qrn-command-register")) << lines[0];
  EXPECT_TRUE(CommandLine(lines[1], "x-qrn-command-resendreport", " 5 30")) << lines[1];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), siteLines_);
  EXPECT_EQ(lines.back(), MailboxLine(5, CRC(Version(5, 2))));

  const Answer again = Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.2");
  std::vector<std::string> expected = siteLines_;
  expected.push_back(MailboxLine(5, CRC(Version(5, 2))));
  EXPECT_EQ(Lines(again.body), expected);
}

TEST_F(CommandPollTest, OnlyTheComputerItselfTakesItsCommands) {
  QueueHistory(5);
  outgoing_->ClientQueue().Queue(0, ClientNotificationMaker::Register());
  Start();
  // Without a provider no site is known and the mailbox is the zero version.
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

TEST_F(CommandPollTest, AFailureBeforeTheVersionLinesLeavesTheHistory) {
  QueueHistory(5);
  SetSiteVersionsQuery([]() -> ExpectedSiteVersions { throw std::runtime_error("gather state"); });
  Start();
  EXPECT_TRUE(Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.2").reset);
  SetSiteVersionsQuery(nullptr);
  const Answer next = Get("?RequestType=FetchCommands&ComputerID=5", "127.0.0.2");
  ASSERT_EQ(Lines(next.body).size(), 3u) << next.body;
  EXPECT_EQ(Lines(next.body)[0].rfind("x-qrn-command-register: ", 0), 0u);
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
