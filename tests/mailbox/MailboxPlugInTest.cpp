// The "mailbox-request" endpoint on a real server on loopback over the real mailbox service and store,
// curl as the child relay.

#include "mailbox/MailboxPlugIn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "mailbox/MailboxServiceTestSupport.h"
#include "net/LoopbackListenSupport.h"
#include "support/ServerTestSupport.h"

namespace {

using namespace MailboxServiceTesting;
using TestSupport::RunCommand;

struct Reply {
  int curlStatus = 0;
  std::string status;
  std::string contentType = "<none>";
  std::string body;
};

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

class MailboxPlugInTest : public MailboxServiceTest {
protected:
  void SetUp() override {
    MailboxServiceTest::SetUp();
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = Loc(logs_.Path());
    registry_.Register(std::make_unique<MailboxPlugIn>(*state_));
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
    thread_ = std::thread([this] {
      server_->Run();
      DoThreadExitRoutines();
    });
  }
  void TearDown() override {
    stop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    MailboxServiceTest::TearDown();
  }
  Reply Send(const std::string& options) {
    const std::string head = scratch_ / "head";
    const std::string body = scratch_ / "body";
    std::remove(head.c_str());
    std::remove(body.c_str());
    Reply reply;
    reply.curlStatus = RunCommand("curl -s --max-time 60 -D " + head + " -o " + body + " " + options +
                                  " 'http://127.0.0.1:" + std::to_string(port_) + "/mailbox-request'")
                           .status;
    if (fs::exists(body))
      reply.body = TestSupport::ReadFileBytes(body);
    if (!fs::exists(head))
      return reply;
    std::ifstream in(head);
    std::string line;
    if (std::getline(in, line) && line.size() >= 12)
      reply.status = line.substr(9, 3);
    while (std::getline(in, line))
      if (line.rfind("Content-Type: ", 0) == 0)
        reply.contentType = line.substr(14, line.find('\r') - 14);
    return reply;
  }
  // The JSON text as a file, deflated when asked (python3's zlib).
  std::string RequestFile(const std::string& json, bool deflate) {
    const std::string path = scratch_ / (deflate ? "req.z" : "req.json");
    TestSupport::WriteFileBytes(scratch_ / "req.txt", json);
    if (!deflate) {
      fs::rename(scratch_ / "req.txt", path);
      return path;
    }
    RunCommand(
        "python3 -c \"import sys,zlib; open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],'rb')"
        ".read()))\" " +
        (scratch_ / "req.txt") + " " + path);
    return path;
  }

  TestSupport::TempDir root_;
  TestSupport::TempDir logs_;
  TestSupport::TempDir scratch_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  EventMaster stop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(MailboxPlugInTest, OnlyAPostIsProcessed) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const Reply r = Send(std::string("-X ") + method);
    EXPECT_EQ(r.status, "405");
    EXPECT_EQ(r.body, "");
  }
  for (const std::string& line : Debug())
    EXPECT_EQ(line.find("mailbox request"), std::string::npos) << line;
}

TEST_F(MailboxPlugInTest, RequestsTheReaderRefusesAreAnsweredWithoutAMailbox) {
  const struct {
    std::string body;
    std::string status;
    std::string critical;
  } cases[] = {
      {"null", "400", ""},
      {R"({"version":2,"actionSiteEpoch":null,"mailboxVersions":[]})", "500",
       "Error processing mailbox request: UnknownMailboxRequestVersion"},
      {R"({"version":1,"actionSiteEpoch":null})", "500", "Error processing mailbox request: "},
      {R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":-5,"version":""}]})", "500",
       "Error processing mailbox request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = Send("--data-binary @" + RequestFile(c.body, false));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    const std::vector<std::string> critical = Critical();
    if (c.critical.empty()) {
      EXPECT_TRUE(critical.empty());
    } else {
      ASSERT_EQ(critical.size(), 1u);
      EXPECT_EQ(critical[0].rfind(c.critical, 0), 0u) << critical[0];
    }
  }
}

TEST_F(MailboxPlugInTest, AnEmptyBodyResetsTheConnection) {
  const Reply r = Send("-X POST -H 'Content-Length: 0'");
  EXPECT_NE(r.curlStatus, 0);
  EXPECT_EQ(r.status, "");
}

TEST_F(MailboxPlugInTest, ADeflatedRequestInAnyCaseGetsTheBinaryResponse) {
  Store(5, Many({3, 1}));
  const struct {
    std::string json;
    std::string encoding;
    std::vector<uint64_t> answered;
  } cases[] = {
      {R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":5,"version":""}]})",
       "DEFLATE",
       {5}},
      {R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":5,"version":""}],)"
       R"("clientVersions":[]})",
       "deflate",
       {5}},
      // Unknown to the store: queued, not answered, still a response.
      {R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":7,"version":""}]})",
       "Deflate",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Reply r =
        Send("--data-binary @" + RequestFile(c.json, true) + " -H 'Content-Encoding: " + c.encoding + "'");
    ASSERT_EQ(r.status, "200");
    EXPECT_EQ(r.contentType, "application/octet-stream");
    const MailboxResponse response = ReadMailboxResponse(TestSupport::Bytes(r.body));
    EXPECT_EQ(response, store_->GetMailboxes(c.answered));
    EXPECT_EQ(response.Computers.size(), c.answered.size());
    const std::vector<std::string> lines = Debug();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Start processing mailbox request."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "End processing mailbox request."), lines.end());
  }
  EXPECT_EQ(Queued(), std::set<uint64_t>{7});
}

TEST_F(MailboxPlugInTest, ADeflateBombIsRefusedWithoutGrowingTheProcess) {
  const std::string bomb = scratch_ / "bomb.z";
  ASSERT_EQ(
      RunCommand("python3 -c \"import sys,zlib; c=zlib.compressobj(9); f=open(sys.argv[1],'wb'); "
                 "b=b' '*(1<<20)\n[f.write(c.compress(b)) for i in range(1024)]; f.write(c.flush())\" " +
                 bomb)
          .status,
      0);
  ASSERT_LT(fs::file_size(bomb), 4u << 20);
  const long before = ResidentKiB();
  const Reply r = Send("--data-binary @" + bomb + " -H 'Content-Encoding: deflate'");
  const long after = ResidentKiB();
  EXPECT_EQ(r.status, "413");
  EXPECT_LT(after - before, 16 * 1024);
  EXPECT_TRUE(Queued().empty());
}

TEST_F(MailboxPlugInTest, ABodyPastTheTextOrValueLimitGets413AndQueuesNothing) {
  // Each passing case asks for a descendant of its own: asking creates its mailbox, which is then not
  // queued again. The refused ones ask for 7, which the last case shows still unknown.
  const auto head = [](int id) {
    return R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":)" + std::to_string(id) +
           R"(,"version":""}])";
  };
  const std::size_t text = MailboxPlugIn::kMaximumText;
  // A request that would pass but for its size: spaces, or an ignored member of many values.
  const auto padded = [&](int id, std::size_t length) {
    return head(id) + std::string(length - head(id).size() - 1, ' ') + "}";
  };
  // The head holds 7 values and the member's array one.
  const auto valued = [&](std::size_t values) {
    std::string body = head(7) + R"(,"pad":[0)";
    for (std::size_t i = 9; i < values; ++i)
      body += ",0";
    return body + "]}";
  };
  // 100,000 computers asked for besides the descendant and as many client versions: a large real request.
  std::string real = head(5);
  real.pop_back();
  std::string clients;
  for (uint64_t id = 1000000; id < 1100000; ++id) {
    const std::string entry = R"({"computerID":)" + std::to_string(id) + R"(,"version":"12.4.1"})";
    real += "," + entry;
    clients += (id == 1000000 ? "" : ",") + entry;
  }
  real += R"(],"clientVersions":[)" + clients + "]}";
  const struct {
    std::string name;
    std::string body;
    std::string options;
    std::string status;
    std::size_t queued;
  } cases[] = {
      {"real", real, "", "200", 1},
      {"text at the limit", padded(6, text), "", "200", 1},
      {"declared text over", padded(7, text + 1), "", "413", 0},
      {"chunked text over", padded(7, text + 1), "-H 'Transfer-Encoding: chunked'", "413", 0},
      {"deflated text over", padded(7, text + 1), "deflate", "413", 0},
      {"values over", valued(MailboxPlugIn::kMaximumValues + 1), "deflate", "413", 0},
      {"values at the limit", valued(MailboxPlugIn::kMaximumValues), "deflate", "200", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool deflate = c.options == "deflate";
    const std::string options =
        deflate ? std::string("-H 'Content-Encoding: deflate'") : c.options + " -H 'Expect:'";
    const Reply r = Send("--data-binary @" + RequestFile(c.body, deflate) + " " + options);
    EXPECT_EQ(r.status, c.status);
    if (c.status == "413") {
      EXPECT_EQ(r.body, "The mailbox request is too large");
    }
    EXPECT_EQ(Queued().size(), c.queued);
  }
}

} // namespace
