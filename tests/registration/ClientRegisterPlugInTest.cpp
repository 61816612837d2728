#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "ClientRegisterTestSupport.h"
#include "registration/RegistrationTestSupport.h"

namespace ClientRegisterTesting {
namespace {

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Script(int status, const Fields& headers, const std::string& body, double stall = 0) {
  std::string json = "{\"status\": " + std::to_string(status) + ", \"stall\": " + std::to_string(stall) +
                     ", \"body\": " + Json(body) + ", \"headers\": [";
  for (std::size_t i = 0; i < headers.size(); ++i)
    json += (i ? ", [" : "[") + Json(headers[i].first) + ", " + Json(headers[i].second) + "]";
  return json + "]}";
}

const char kNineLines[] =
    "Success\r\n9001\r\n1\r\n52311\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nNo WakeOnLAN adapter selected.\r\n";
const char kRelayedNineLines[] =
    "Success\r\n9001\r\n1\r\n52320\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nNo WakeOnLAN adapter selected.";
const char kParentDate[] = "Mon, 01 Jan 2024 00:00:00 GMT";

std::string Accepted(double stall = 0) {
  return Script(200,
                {{"x-kelvar-clientregister-status", "Success"},
                 {"x-kelvar-itclient-computerid", "9001,1,52311,3600"},
                 {"x-kelvar-itclient-relay-chain", "s:1(root)"},
                 {"x-kelvar-server", "1;root"},
                 {"x-kelvar-clientregister-version", "11.0.0.1"},
                 {"Date", kParentDate}},
                kNineLines, stall);
}

const char kRegister[] = "?RequestType=RegisterMe&Body=0&SequenceNumber=3&ClientVersion=10.0.1.2";

class ClientRegisterPlugInTest : public ClientRegisterTest {
protected:
  // The parent at its registration URL, as the "ParentRelayURL" setting names it.
  std::unique_ptr<Parent> StartParent(bool tls = false) {
    auto parent = tls ? std::make_unique<Parent>(pki_.serverCertificate, pki_.serverKey)
                      : std::make_unique<Parent>("-", "-");
    ClientSetting("ParentRelayURL", parent->Url("/cgi-bin/kventerprise/clientregister.exe"));
    return parent;
  }
  std::vector<std::string> Rows() {
    registrations_->CommitUpdatedRegistrations();
    if (!RegistrationTesting::HaveSqliteShell())
      return {"<no sqlite3>"};
    const std::string out = RegistrationTesting::Sqlite3(
        files_, files_ / "registrationlist.db",
        "select ComputerID, IPAddress from COMPUTER_REGISTRATIONS order by ComputerID;");
    std::vector<std::string> rows;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      rows.push_back(l);
    return rows;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The common answers.

TEST_F(ClientRegisterPlugInTest, QuestionsAreAnsweredWithTheCommonHeaders) {
  Start();
  struct Case {
    const char* path;
    const char* query;
    const char* extra;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/ClientRegister", "?RequestType=Version", "", 200, "\r\nClientRegister\r\nVersion 10.0.5.50\r\n"},
      {"/cgi-bin/kventerprise/ClientRegister.exe", "?RequestType=version", "", 200,
       "\r\nClientRegister\r\nVersion 10.0.5.50\r\n"},
      {"/ClientRegister", "?RequestType=GetComputerID", "", 200, "Success\r\n4711\r\n"},
      {"/ClientRegister", "?RequestType=IsDescendant", "", 200, "Success\r\nfalse\r\n"},
      {"/ClientRegister", "", "", 200,
       "\r\nError: no query parameters specified -- unknown request type\r\n"},
      {"/ClientRegister", "", "-X POST -d x=1", 200,
       "\r\nError: no query parameters specified -- unknown request type\r\n"},
      {"/ClientRegister", "?RequestType=Foo", "", 200, "\r\nError: unknown request type\r\n"},
      // The parameter's name is matched exactly.
      {"/ClientRegister", "?requesttype=RegisterMe&Body=1", "", 200,
       "\r\nError: no query parameters specified -- unknown request type\r\n"},
      // No history, no site known, no mailbox held: the mailbox line alone.
      {"/ClientRegister", "?RequestType=FetchCommands&ComputerID=1", "", 200,
       "x-qrn-command-hasiteversion: http://root.example:52311/cgi-bin/kventerprise/mailboxsite1 1 0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + c.query + " " + c.extra);
    const Answer a = Get(c.query, "127.0.0.1", c.extra, c.path);
    ASSERT_FALSE(a.reset);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("x-kelvar-itclient-status"), "1");
    EXPECT_EQ(a.Header("Server"), "KelvarHTTPServer/10.0.5.50");
    EXPECT_EQ(a.Header("x-kelvar-clientregister-version"), "10.0.5.50");
    EXPECT_EQ(a.Header("x-kelvar-localrelay-version"), "10.0.5.50");
    EXPECT_EQ(a.Header("x-kelvar-authenticating"), "false");
    EXPECT_EQ(a.Header("x-vendik-site-gather-url"), gatherURL_);
    EXPECT_NE(a.Header("Date"), "<none>");
    EXPECT_EQ(a.Count("x-kelvar-itclient-relay-chain"), 0u);
  }
  EXPECT_EQ(Get("?RequestType=GetComputerID").Header("x-kelvar-itclient-getcomputerid-result"), "4711");
  EXPECT_EQ(Get("?RequestType=IsDescendant&ComputerID=5").Header("x-kelvar-itclient-isdescendant-result"),
            "false");

  const Answer post = Get("?RequestType=Version", "127.0.0.1", "-X POST -d x=1");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("x-kelvar-itclient-status"), "0");
  EXPECT_EQ(post.Header("x-kelvar-clientregister-version"), "<none>");
}

TEST_F(ClientRegisterPlugInTest, AuthenticatingModeIsReported) {
  Start(false, true);
  EXPECT_EQ(Get("?RequestType=Version").Header("x-kelvar-authenticating"), "true");
}

TEST_F(ClientRegisterPlugInTest, ARequestTypeGivenTwiceResetsTheConnection) {
  Start();
  for (const char* query :
       {"?RequestType=Version&RequestType=Version", "?RequestType=IsDescendant&ComputerID=x",
        "?RequestType=RegisterMe&Body=1&RequestType=RegisterMe"}) {
    SCOPED_TRACE(query);
    logger_.Clear();
    EXPECT_TRUE(Get(query).reset);
    EXPECT_EQ(Uncaught("127.0.0.1"), 1u) << logger_.All();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Registrations forwarded to the parent.

TEST_F(ClientRegisterPlugInTest, ARemoteAgentIsForwardedRecordedAndAnsweredForThisRelay) {
  const auto parent = StartParent();
  parent->Script(Accepted());
  ClientSetting("MaxChildCount", "50");
  ClientSetting("MaxChildRelayCount", "5");
  Start();
  const Answer a =
      Get(kRegister, "127.0.0.2",
          "-H 'X-Kelvar-ITClient-Register-Signature: sig' -H 'x-kelvar-itclient-register-mac-list: m1' "
          "-H 'x-qrn-persistent-connection: 1' -H 'x-kelvar-itclient-relay-chain: 1' -H 'Cookie: c=1'");
  ASSERT_FALSE(a.reset) << logger_.All();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kRelayedNineLines);
  EXPECT_EQ(a.Header("x-kelvar-itclient-computerid"), "9001,1,52320,3600");
  EXPECT_EQ(a.Header("x-kelvar-itclient-relay-chain"), "s:1(root) - " + Node());
  EXPECT_EQ(a.Header("x-kelvar-clientregister-status"), "Success");
  EXPECT_EQ(a.Header("x-kelvar-server"), "1;root");
  // The parent's own headers stand in for the relay's.
  EXPECT_EQ(a.Header("x-kelvar-clientregister-version"), "11.0.0.1");
  EXPECT_EQ(a.Header("Date"), kParentDate);
  EXPECT_EQ(a.Count("Date"), 1u);
  EXPECT_EQ(a.Header("x-qrn-persistent-connection"), "3");
  EXPECT_EQ(persistent_.Asked(), (std::vector<std::string>{"9001 127.0.0.2 client"}));

  const std::vector<ParentRequest> up = parent->Requests();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].target,
            "/cgi-bin/kventerprise/clientregister.exe?RequestType=RegisterMe60&ClientVersion=10.0.1.2"
            "&Body=0&SequenceNumber=3&ParentID=4711&MaxChildren=50&MaxRelayChildren=5");
  EXPECT_EQ(up[0].Header("X-Kelvar-ITClient-Register-Signature"), "sig");
  EXPECT_EQ(up[0].Header("x-kelvar-itclient-register-mac-list"), "m1");
  EXPECT_EQ(up[0].Header("x-kelvar-itclient-relay-chain"), "1");
  for (const auto& [name, value] : up[0].headers) {
    EXPECT_NE(strcasecmp(name.c_str(), "cookie"), 0);
    EXPECT_NE(strcasecmp(name.c_str(), "x-qrn-persistent-connection"), 0);
  }

  EXPECT_EQ(Rows(), (std::vector<std::string>{"9001|127.0.0.2"}));
  EXPECT_EQ(Get("?RequestType=IsDescendant&ComputerID=9001").body, "Success\r\ntrue\r\n");
}

// The answer is kept only for the fields it is read for, whatever case the parent writes them in: each of
// those still comes down, the others never did.
TEST_F(ClientRegisterPlugInTest, EveryFieldAnAnswerIsReadForComesDown) {
  const auto parent = StartParent();
  Start();
  parent->Script(Script(200,
                        {{"X-Kelvar-ClientRegister-Status", "Success"},
                         {"X-Kelvar-ITClient-ComputerID", "9001,1,52311,3600"},
                         {"X-Kelvar-ITClient-Relay-Chain", "s:1(root)"},
                         {"X-Kelvar-Server", "1;root"},
                         {"X-QRN-Command-ForceRefresh", "true"},
                         {"X-Unrelated", "u"}},
                        kNineLines));
  const Answer a = Get(kRegister, "127.0.0.2");
  ASSERT_FALSE(a.reset) << logger_.All();
  EXPECT_EQ(a.Header("x-kelvar-clientregister-status"), "Success");
  EXPECT_EQ(a.Header("x-kelvar-itclient-computerid"), "9001,1,52320,3600");
  EXPECT_EQ(a.Header("x-kelvar-itclient-relay-chain"), "s:1(root) - " + Node());
  EXPECT_EQ(a.Header("x-kelvar-server"), "1;root");
  EXPECT_EQ(a.Header("x-qrn-command-forcerefresh"), "true");
  EXPECT_EQ(a.Header("x-unrelated"), "<none>");

  parent->Script(Script(200,
                        {{"X-Kelvar-ClientRegister-Status", "RelayRejectClient"},
                         {"X-Kelvar-ClientRegister-TooManyChildRelays", "3"},
                         {"X-Kelvar-ClientRegister-Version", "11.0.0.1"},
                         {"X-Unrelated", "u"}},
                        "RelayRejectClient\r\n"));
  const Answer refused = Get(kRegister, "127.0.0.2");
  ASSERT_FALSE(refused.reset) << logger_.All();
  EXPECT_EQ(refused.Header("x-kelvar-clientregister-status"), "RelayRejectClient");
  EXPECT_EQ(refused.Header("x-kelvar-clientregister-toomanychildrelays"), "3");
  EXPECT_EQ(refused.Header("x-kelvar-clientregister-version"), "11.0.0.1");
  EXPECT_EQ(refused.Header("x-unrelated"), "<none>");
}

// The endpoint keeps what it read of the settings until a setting changes: a change while it serves holds
// from the next registration on (the port in the answer, the hop limit, this relay's computer ID).
TEST_F(ClientRegisterPlugInTest, SettingsChangedWhileServingHoldForTheNextRegistration) {
  const auto parent = StartParent();
  parent->Script(Accepted());
  Start();
  const Answer before =
      Get(kRegister + std::string("&MinHops=3"), "127.0.0.2", "-H 'x-kelvar-itclient-relay-chain: 1'");
  ASSERT_FALSE(before.reset) << logger_.All();
  EXPECT_EQ(before.Header("x-kelvar-itclient-computerid"), "9001,1,52320,3600");
  EXPECT_EQ(before.Header("x-kelvar-itclient-relay-chain"), "s:1(root) - r:4711(" + HostName() + ")");

  ClientSetting("UDPMessagePort", "52330");
  ClientSetting("MinHopEstimateLimit", "2");
  Setting(ConfigurationTypeNative, "ZuzederidoZaziza", "GlobalOptions", "ComputerId", "4712");
  const Answer refused = Get(kRegister + std::string("&MinHops=3"), "127.0.0.2");
  EXPECT_EQ(refused.Header("x-kelvar-clientregister-status"), "RelayRejectClient");
  const Answer after =
      Get(kRegister + std::string("&MinHops=2"), "127.0.0.2", "-H 'x-kelvar-itclient-relay-chain: 1'");
  ASSERT_FALSE(after.reset) << logger_.All();
  EXPECT_EQ(after.Header("x-kelvar-itclient-computerid"), "9001,1,52330,3600");
  EXPECT_EQ(after.Header("x-kelvar-itclient-relay-chain"), "s:1(root) - r:4712(" + HostName() + ")");
  const std::vector<ParentRequest> up = parent->Requests();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_NE(up[0].target.find("&ParentID=4711"), std::string::npos) << up[0].target;
  EXPECT_NE(up[1].target.find("&ParentID=4712"), std::string::npos) << up[1].target;
}

// An accepted registration's answer, field by field in the order it goes out: the relayed fields and the
// common ones in one order of names, ASCII case ignored, each once, then the length of the body.
TEST_F(ClientRegisterPlugInTest, AnAcceptedRegistrationIsAnsweredInTheOrderOfItsFieldNames) {
  const auto parent = StartParent();
  parent->Script(Accepted());
  Start();
  const Answer a = Get(kRegister, "127.0.0.2",
                       "-H 'x-qrn-persistent-connection: 1' -H 'x-kelvar-itclient-relay-chain: 1'");
  ASSERT_FALSE(a.reset) << logger_.All();
  const Fields expected = {
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"}, // the server's own
      {"Content-Type", "text/plain; charset=UTF-8"},
      {"Date", kParentDate},
      {"Server", "KelvarHTTPServer/10.0.5.50"},
      {"x-kelvar-authenticating", "false"},
      {"x-kelvar-clientregister-status", "Success"},
      {"x-kelvar-clientregister-version", "11.0.0.1"},
      {"x-kelvar-itclient-computerid", "9001,1,52320,3600"},
      {"x-kelvar-itclient-relay-chain", "s:1(root) - " + Node()},
      {"x-kelvar-itclient-status", "1"},
      {"x-kelvar-localrelay-version", "10.0.5.50"},
      {"x-kelvar-server", "1;root"},
      {"x-qrn-persistent-connection", "3"},
      {"x-vendik-site-gather-url", gatherURL_},
      {"Content-Length", std::to_string(std::string(kRelayedNineLines).size())},
  };
  EXPECT_EQ(a.headers, expected);
  EXPECT_EQ(a.body, kRelayedNineLines);
}

// The parent setting is kept with the others: a parent named while the endpoint serves gets the next
// registration.
TEST_F(ClientRegisterPlugInTest, AParentNamedWhileServingGetsTheNextRegistration) {
  const auto first = StartParent();
  first->Script(Accepted());
  Start();
  ASSERT_EQ(Get(kRegister, "127.0.0.2").body, kRelayedNineLines) << logger_.All();
  const auto second = StartParent();
  second->Script(Accepted());
  ASSERT_EQ(Get(kRegister, "127.0.0.2").body, kRelayedNineLines) << logger_.All();
  EXPECT_EQ(first->Requests().size(), 1u);
  EXPECT_EQ(second->Requests().size(), 1u);
}

// Registrations at once, each forwarded on a pooled connection by a request thread of its own while the
// others wait for their parent's answer: each agent gets the answer to its own registration (the parent
// answers with the computer ID the agent asked for), and every one is recorded.
TEST_F(ClientRegisterPlugInTest, ConcurrentRegistrationsEachGetTheirOwnAnswer) {
  constexpr int kAgents = 24;
  const auto parent = StartParent();
  parent->Script(Script(
      200,
      {{"x-kelvar-clientregister-status", "Success"},
       {"x-kelvar-itclient-computerid", "{query:Body},1,52311,3600"},
       {"x-kelvar-itclient-relay-chain", "s:1(root)"}},
      "Success\r\n{query:Body}\r\n1\r\n52311\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nAgent {query:Body}.\r\n", 0.2));
  Start();
  TestSupport::TempDir answers;
  std::string command =
      "for i in $(seq 1 " + std::to_string(kAgents) +
      "); do curl -s -i --max-time 60 --interface 127.0.0.2 '" + "http://127.0.0.1:" + std::to_string(port_) +
      "/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=10.0.1.2&Body='$((5000 + i))" +
      " -H \"x-kelvar-itclient-register-signature: sig$i\" > " + (answers / "a") +
      "$i 2>/dev/null & done; wait";
  ASSERT_EQ(RunCommand(command).status, 0);
  std::vector<std::string> expectedRows;
  for (int i = 1; i <= kAgents; ++i) {
    SCOPED_TRACE(i);
    const std::string id = std::to_string(5000 + i);
    const Answer a = ParseCurl(TestSupport::ReadFileBytes(answers / ("a" + std::to_string(i))));
    ASSERT_FALSE(a.reset) << logger_.All();
    EXPECT_EQ(a.Header("x-kelvar-itclient-computerid"), id + ",1,52320,3600");
    EXPECT_EQ(a.body, "Success\r\n" + id + "\r\n1\r\n52320\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nAgent " + id + ".");
    expectedRows.push_back(id + "|127.0.0.2");
  }
  const std::vector<ParentRequest> up = parent->Requests();
  ASSERT_EQ(up.size(), static_cast<std::size_t>(kAgents));
  for (const ParentRequest& r : up) {
    // Each forward carries its own agent's signature with its own computer ID.
    const std::size_t at = r.target.find("&Body=");
    ASSERT_NE(at, std::string::npos) << r.target;
    const int body = std::atoi(r.target.c_str() + at + 6);
    EXPECT_EQ(r.Header("x-kelvar-itclient-register-signature"), "sig" + std::to_string(body - 5000));
  }
  const std::vector<std::string> rows = Rows();
  if (rows != std::vector<std::string>{"<no sqlite3>"}) {
    EXPECT_EQ(rows, expectedRows);
  }
}

TEST_F(ClientRegisterPlugInTest, RefusalsAreRelayedAndFailuresResetAndNothingIsRecorded) {
  const auto parent = StartParent();
  Start();
  const Fields accepted = {{"x-kelvar-clientregister-status", "Success"},
                           {"x-kelvar-itclient-computerid", "9001,1,52311"}};
  struct Case {
    std::string script;
    bool reset;
    const char* body;
  };
  const Case cases[] = {
      {Script(200,
              {{"x-kelvar-clientregister-status", "RelayRejectClient"},
               {"x-kelvar-clientregister-toomanychildren", "12"},
               {"x-kelvar-itclient-computerid", "1,1,52311"},
               {"x-kelvar-itclient-relay-chain", "s:1(root)"}},
              "RelayRejectClient\r\nTooManyChildren\r\n12\r\n"),
       false, "RelayRejectClient\r\nTooManyChildren\r\n12\r\n"},
      {Script(200, {}, "Success\r\n\r\n1\r\n52311\r\n"), false, "Success\r\n\r\n1\r\n52311\r\n"},
      {Script(500, accepted, kNineLines), true, ""},
      {Script(200, {{"x-kelvar-clientregister-status", "Success"}, {"x-kelvar-itclient-computerid", "abc,1"}},
              kNineLines),
       true, ""},
      {Script(200, {{"x-kelvar-clientregister-status", "Success"}}, kNineLines), true, ""},
      {Script(200,
              {{"x-kelvar-clientregister-status", "Success"},
               {"x-kelvar-itclient-computerid", "9001"},
               {"x-qrn-wakeonlan-adapterinfo", "x"}},
              kNineLines),
       true, ""},
      {"{\"headers\": [[\"x-kelvar-clientregister-status\", \"Success\"], [\"x-kelvar-itclient-computerid\", "
       "\"9001\"]], \"bodysize\": 1048576}",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 160));
    parent->Script(c.script);
    logger_.Clear();
    const Answer a = Get(kRegister, "127.0.0.2", "-H 'x-kelvar-itclient-relay-chain: 1'");
    EXPECT_EQ(a.reset, c.reset);
    if (c.reset) {
      EXPECT_EQ(Uncaught("127.0.0.2"), 1u) << logger_.All();
      continue;
    }
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("x-kelvar-itclient-computerid"), "<none>");
  }
  const Answer first = [&] {
    parent->Script(cases[0].script);
    return Get(kRegister, "127.0.0.2", "-H 'x-qrn-persistent-connection: 1'");
  }();
  EXPECT_EQ(first.Header("x-kelvar-clientregister-status"), "RelayRejectClient");
  EXPECT_EQ(first.Header("x-kelvar-clientregister-toomanychildren"), "12");
  EXPECT_EQ(first.Header("x-kelvar-itclient-relay-chain"), "s:1(root) - " + Node());
  EXPECT_EQ(first.Header("x-qrn-persistent-connection"), "<none>");
  EXPECT_TRUE(persistent_.Asked().empty());
  EXPECT_EQ(Rows(), std::vector<std::string>{});
}

TEST_F(ClientRegisterPlugInTest, ABodyOverTheLimitIsMalformed) {
  const auto parent = StartParent();
  Start();
  for (const int size : {65536, 65537}) {
    SCOPED_TRACE(size);
    parent->Script("{\"headers\": [[\"x-kelvar-clientregister-status\", \"Success\"], "
                   "[\"x-kelvar-itclient-computerid\", \"9001\"]], \"bodysize\": " +
                   std::to_string(size) + "}");
    logger_.Clear();
    const Answer a = Get(kRegister, "127.0.0.2");
    EXPECT_EQ(a.reset, size > 65536);
    EXPECT_EQ(Critical("Uncaught exception in plugin ClientRegister with client 127.0.0.2: "
                       "Malformed registration answer",
                       size > 65536 ? 1u : 0u),
              size > 65536 ? 1u : 0u)
        << logger_.All();
  }
}

TEST_F(ClientRegisterPlugInTest, TheRelaysOwnRefusalsAreByteExact) {
  const auto parent = StartParent();
  parent->Script(Accepted());
  ClientSetting("MinHopEstimateLimit", "3");
  Start();
  const std::string hop =
      "RelayRejectClient\r\nThis relay only accepts clients with minhop counts <= 3 and maxhop "
      "counts <= 0\r\n";
  const std::string deployment = "RelayRejectClient\r\nError: Different Deployment.\r\n";
  const std::string version =
      "RelayRejectClient\r\nThis relay has version 10.0.5.50, which does not meet the "
      "version required by the client.\r\n";
  struct Case {
    std::string query;
    std::string extra;
    std::string body; // empty: forwarded
  };
  const Case cases[] = {
      {"&MinHops=3", "", ""},
      {"&MinHops=4", "", hop},
      {"&MaxHops=400", "", ""},
      {"&Root=http%3A%2F%2Fother.example%3A52311", "", deployment},
      {"&Root=http%3A%2F%2Froot.example%3A52311", "", ""},
      {"", "-H 'x-kelvar-itclient-deployment-serial-number: 78'", deployment},
      {"", "-H 'x-kelvar-itclient-deployment-serial-number: 77'", ""},
      {"", "-H 'x-kelvar-itclient-deployment-serial-number: abc'", ""},
      {"&MinRelayVersion=10.1", "", version},
      {"&MinRelayVersion=10.0.5.51", "", version},
      {"&MinRelayVersion=10.0.5.50", "", ""},
  };
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    for (const bool chain : {false, true}) {
      SCOPED_TRACE(c.query + " " + c.extra + (chain ? " chain" : ""));
      const Answer a = Get(kRegister + c.query, "127.0.0.2",
                           c.extra + (chain ? " -H 'x-kelvar-itclient-relay-chain: 1'" : ""));
      ASSERT_FALSE(a.reset);
      if (c.body.empty()) {
        ++forwarded;
        EXPECT_EQ(a.body, kRelayedNineLines);
        continue;
      }
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.Header("x-kelvar-clientregister-status"), "RelayRejectClient");
      EXPECT_EQ(a.Header("x-kelvar-itclient-relay-chain"), chain ? Node() : "<none>");
    }
  }
  EXPECT_EQ(parent->Requests().size(), forwarded);
  // The relay's own host is not held to them.
  const Answer local = Get(std::string(kRegister) + "&RequiresProxy=1&MinHops=4&MinRelayVersion=10.1",
                           "127.0.0.1", "-H 'x-kelvar-itclient-deployment-serial-number: 78'");
  EXPECT_EQ(local.body, kRelayedNineLines);
  EXPECT_EQ(parent->Requests().size(), forwarded + 1);
}

TEST_F(ClientRegisterPlugInTest, AMinimumRelayLevelRefusesPlainHttpFromOtherHostsAndGoesUpOverHttps) {
  const auto parent = StartParent(true);
  parent->Script(Accepted());
  MinimumRelayLevel("9.5.6");
  Start();
  const Answer refused = Get(kRegister, "127.0.0.2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("x-kelvar-itclient-status"), "0");
  EXPECT_TRUE(parent->Requests().empty());

  const Answer local = Get(std::string(kRegister) + "&RequiresProxy=1", "127.0.0.1");
  EXPECT_EQ(local.body, kRelayedNineLines) << logger_.All();
  const std::vector<ParentRequest> up = parent->Requests();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].tls, 1);
  EXPECT_EQ(up[0].Header("Host"), "127.0.0.1:" + std::to_string(parent->Port()));
}

TEST_F(ClientRegisterPlugInTest, OverTlsAnotherHostMayRegisterDespiteAMinimumRelayLevel) {
  const auto parent = StartParent(true);
  parent->Script(Accepted());
  MinimumRelayLevel("9.5.6");
  Start(true);
  const Answer a = Get(kRegister, "127.0.0.2", "", "/ClientRegister", true);
  EXPECT_EQ(a.status, 200) << logger_.All();
  EXPECT_EQ(a.body, kRelayedNineLines);
  ASSERT_EQ(parent->Requests().size(), 1u);
  EXPECT_EQ(parent->Requests()[0].tls, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// The relay's own agent.

TEST_F(ClientRegisterPlugInTest, TheLocalAgentRegistersAsARelayAndMovesTheRelaysParent) {
  const auto parent = std::make_unique<Parent>("-", "-");
  parent->Script(Accepted());
  const std::string root = "http://127.0.0.1:" + std::to_string(parent->Port());
  AgentParent(root + "/some/path?q=1");
  Start();
  TestSupport::RecordingLogWriter critical({"critical"});
  LogManager::The().AddWriter(&critical);
  Answer a;
  {
    LogWriterThread logging;
    // A header naming another parent is only logged.
    a = Get(kRegister, "127.0.0.1", "-H '__Relay_Control_Server1: http://127.0.0.1:1'");
  }
  LogManager::The().RemoveWriter(&critical);
  EXPECT_EQ(a.body, kRelayedNineLines) << logger_.All();
  EXPECT_EQ(critical.Lines(), (std::vector<std::string>{
                                  "critical:Ignoring __Relay_Control_Server1 header http://127.0.0.1:1"}));
  const std::vector<ParentRequest> up = parent->Requests();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].target,
            "/cgi-bin/kventerprise/clientregister.exe?RequestType=RegisterMe60&ClientVersion=10.0.1.2"
            "&Body=0&SequenceNumber=3&IsRelay=1&RelayVersion=10.0.5.50");

  EXPECT_EQ(ReadSetting(ConfigurationTypeClient, "Razedaredu Riraro", "ClientRegister", "ParentRelayURL"),
            root + "/cgi-bin/kventerprise/clientregister.exe");
  EXPECT_EQ(ReadSetting(ConfigurationTypeClient, "QRNRelay", "PostResults", "ParentRelayURL"),
            root + "/cgi-bin/kventerprise/PostResults.exe");
  EXPECT_EQ(ReadSetting(ConfigurationTypeClient, "QRNGather", "Comm", "ParentRelayURL"),
            root + "/cgi-bin/kventerprise/QRNGatherMirror.exe");
  EXPECT_EQ(ReadSetting(ConfigurationTypeClient, "QRNRelay", "UploadManager", "ParentRelayHost"),
            root + "/some/path?q=1");
  EXPECT_EQ(ReadSetting(ConfigurationTypeNative, "Razedaredu Riraro", "GatherService", "DownloadMirror URL"),
            root + "/kvmirror/downloads/");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"9001|127.0.0.1"}));
}

// The header names a parent with a password: the critical line shows the URL without it.
TEST_F(ClientRegisterPlugInTest, AnIgnoredParentHeaderIsLoggedWithoutUserInformation) {
  const auto parent = std::make_unique<Parent>("-", "-");
  parent->Script(Accepted());
  AgentParent("http://127.0.0.1:" + std::to_string(parent->Port()));
  Start();
  TestSupport::RecordingLogWriter critical({"critical"});
  LogManager::The().AddWriter(&critical);
  Answer a;
  {
    LogWriterThread logging;
    a = Get(kRegister, "127.0.0.1", "-H '__Relay_Control_Server1: http://u:secret@127.0.0.1:1/p'");
  }
  LogManager::The().RemoveWriter(&critical);
  EXPECT_EQ(a.body, kRelayedNineLines) << logger_.All();
  EXPECT_EQ(critical.Lines(), (std::vector<std::string>{
                                  "critical:Ignoring __Relay_Control_Server1 header http://127.0.0.1:1/p"}));
}

// What a peer puts into the adapter values and the parent header reaches the log escaped: no escape
// sequence, NUL, line break or byte outside UTF-8 of its own, in any line of "critical" or "debug".
TEST_F(ClientRegisterPlugInTest, PeerValuesReachTheLogEscaped) {
  const auto parent = std::make_unique<Parent>("-", "-");
  parent->Script(Accepted());
  AgentParent("http://127.0.0.1:" + std::to_string(parent->Port()));
  Start();
  const struct {
    const char* query; // as it travels, percent-encoded
    const char* logged;
  } adapters[] = {
      {"%1b%5b31mred", "\\x1B[31mred"},
      {"%00x", "\\x00x"},
      {"a%0d%0acritical:forged", "a\\x0D\\x0Acritical:forged"},
      {"%ff%c2%9b%5c", "\\xFF\\xC2\\x9B\\x5C"},
  };
  std::string query = kRegister;
  std::vector<std::string> expected;
  for (const auto& adapter : adapters) {
    query += std::string("&AdapterInfo=") + adapter.query;
    expected.push_back(std::string("debug:Invalid wake-on-LAN adapter info: ") + adapter.logged);
  }
  expected.push_back("critical:Ignoring __Relay_Control_Server1 header \\x1B]0;x\\x07http://h/\\xFE");
  TestSupport::RecordingLogWriter writer({"critical", "debug"});
  LogManager::The().AddWriter(&writer);
  Answer a;
  {
    LogWriterThread logging;
    // Sent by the relay's own agent (from 127.0.0.1), the only requester whose header is logged.
    a = Get(query, "127.0.0.1", "-H '__Relay_Control_Server1: \x1b]0;x\x07http://h/\xfe'");
  }
  LogManager::The().RemoveWriter(&writer);
  EXPECT_EQ(a.status, 200) << logger_.All();
  std::vector<std::string> peerLines;
  for (const std::string& line : writer.Lines()) {
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7F || b >= 0xF5;
    });
    EXPECT_FALSE(control) << TestSupport::SpacedHex(line);
    if (line.find("adapter info") != std::string::npos ||
        line.find("__Relay_Control_Server1") != std::string::npos)
      peerLines.push_back(line);
  }
  EXPECT_EQ(peerLines, expected);
}

// The parent is a peer too: its reason phrase reaches the line of the failed registration escaped.
TEST_F(ClientRegisterPlugInTest, AParentsReasonPhraseReachesTheLogEscaped) {
  const auto parent = StartParent();
  parent->Script(R"({"status": 502, "reason": "\u001b[31mBad\u007f\u0007"})");
  Start();
  const Answer a = Get(kRegister, "127.0.0.2");
  EXPECT_TRUE(a.reset);
  const std::string prefix = "Uncaught exception in plugin ClientRegister with client 127.0.0.2: ";
  EXPECT_EQ(Critical(prefix + "Unexpected HTTP response: 502 \\x1B[31mBad\\x7F\\x07", 1), 1u)
      << logger_.All();
  EXPECT_EQ(logger_.Starting("critical", prefix), 1u) << logger_.All();
}

TEST_F(ClientRegisterPlugInTest, ChildRelaysWaitWhileTheLocalAgentRegisters) {
  const auto parent = StartParent();
  AgentParent("http://127.0.0.1:" + std::to_string(parent->Port()));
  // The parent holds its failing answers until the requests below are done, however long a loaded
  // machine takes for them; the release comes on every way out of the test.
  const TestSupport::TempDir gate;
  const std::string release = gate / "release";
  const struct Release {
    std::string path;
    void operator()() const { TestSupport::WriteFileBytes(path, ""); }
    ~Release() { (*this)(); }
  } released{release};
  std::string held = Script(500, {}, "");
  held.insert(held.size() - 1, ", \"until\": " + Json(release));
  parent->Script(held);
  Start();
  const auto parentGot = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(20));
    while (parent->Requests().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return parent->Requests().size();
  };
  auto agent = std::async(std::launch::async, [this] { return Get(kRegister, "127.0.0.1"); });
  ASSERT_EQ(parentGot(1), 1u);

  const Answer relay =
      Get(std::string(kRegister) + "&IsRelay=1", "127.0.0.2", "-H 'x-kelvar-itclient-relay-chain: 1'");
  EXPECT_EQ(relay.body, "\r\nRelay is temporarily rejecting registration requests as it updates its parent "
                        "registration information.\r\n");
  EXPECT_EQ(relay.Header("x-kelvar-clientregister-status"), "<none>");
  EXPECT_EQ(relay.Header("x-kelvar-itclient-relay-chain"), "<none>");
  EXPECT_EQ(parent->Requests().size(), 1u);
  // An agent that is no relay is forwarded meanwhile (and meets the same failing parent).
  auto other = std::async(std::launch::async, [this] { return Get(kRegister, "127.0.0.2"); });
  EXPECT_EQ(parentGot(2), 2u);

  released();
  EXPECT_TRUE(other.get().reset);
  EXPECT_TRUE(agent.get().reset);
  parent->Script(Accepted());
  EXPECT_EQ(Get(std::string(kRegister) + "&IsRelay=1", "127.0.0.2").body, kRelayedNineLines);
  EXPECT_EQ(parent->Requests().size(), 3u);
}

// ---------------------------------------------------------------------------------------------------------------
// No loop back to this relay.

TEST_F(ClientRegisterPlugInTest, AParentThatIsThisRelayIsNeverAsked) {
  Start();
  ClientSetting("ParentRelayURL",
                "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/kventerprise/clientregister.exe");
  const Answer a = Get(kRegister, "127.0.0.2");
  EXPECT_TRUE(a.reset);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Critical("Uncaught exception in plugin ClientRegister with client 127.0.0.2: "
                     "Registration not forwarded: http://127.0.0.1:" +
                         std::to_string(port_) + "/cgi-bin/kventerprise/clientregister.exe?",
                     1),
            1u)
      << logger_.All();
  EXPECT_EQ(logger_.Starting("critical", "Uncaught exception in plugin"), 1u) << logger_.All();
  const HTTPPlugIn* plugIn = registry_.Lookup(URLPath(U8("clientregister")));
  ASSERT_NE(plugIn, nullptr);
  EXPECT_EQ(plugIn->RunningThreads(), 0u);
}

// A parent setting that names no parent at all: the connection is reset as for any failed forward, and one
// critical line names the setting and its value instead of the framework's generic one.
TEST_F(ClientRegisterPlugInTest, ASettingThatNamesNoParentIsNamedInOneLine) {
  Start();
  const std::string advice = "; it must name the parent relay, e.g. "
                             "http://parent.example:52311/cgi-bin/kventerprise/clientregister.exe";
  const struct {
    const char* client;
    const char* agentParent; // null: ParentRelayURL is set to value
    const char* value;
    std::string line;
  } cases[] = {
      {"127.0.0.2", nullptr, "", "ParentRelayURL is empty"},
      {"127.0.0.2", nullptr, "ftp://parent.example/x",
       "ParentRelayURL \"ftp://parent.example/x\" is no http or https URL"},
      {"127.0.0.2", nullptr, "parent.example", "ParentRelayURL \"parent.example\" is no http or https URL"},
      // A password in the setting is never shown.
      {"127.0.0.2", nullptr, "ftp://u:secret@parent.example/x",
       "ParentRelayURL \"ftp://parent.example/x\" is no http or https URL"},
      {"127.0.0.1", "", "", "the local agent's parent setting __Relay_Control_Server1 is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.agentParent != nullptr)
      AgentParent(c.agentParent);
    else
      ClientSetting("ParentRelayURL", c.value);
    logger_.Clear();
    TestSupport::RecordingLogWriter critical({"critical"});
    LogManager::The().AddWriter(&critical);
    Answer a;
    {
      LogWriterThread logging;
      a = Get(kRegister, c.client);
    }
    LogManager::The().RemoveWriter(&critical);
    EXPECT_TRUE(a.reset);
    EXPECT_EQ(critical.Lines(),
              std::vector<std::string>{"critical:Registration not forwarded: " + c.line + advice});
    EXPECT_EQ(logger_.Starting("critical", "Uncaught exception in plugin"), 0u) << logger_.All();
    EXPECT_EQ(Rows(), std::vector<std::string>{});
  }
}

// Both texts reach the critical log: a password in the parent's URL stays out of them.
TEST(ClientRegisterParentErrors, NameTheParentWithoutUserInformation) {
  const URL parent(U8("http://u:secret@127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe"));
  const struct {
    std::string text, expected;
  } cases[] = {
      {ParentIsThisRelay(parent).what(),
       "Registration not forwarded: http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe names "
       "this "
       "relay"},
      {ParentURLNotUsable("ParentRelayURL", URL(U8("ftp://secret@parent.example/"))).what(),
       "Registration not forwarded: ParentRelayURL \"ftp://parent.example/\" is no http or https URL; it "
       "must "
       "name the parent relay, e.g. http://parent.example:52311/cgi-bin/kventerprise/clientregister.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.text, c.expected);
}

TEST(ClientRegisterNamesThisRelay, LoopbackOwnAndNamedHostsAtTheOwnPort) {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  struct Case {
    std::string url;
    uint32_t port;
    bool self;
  };
  const Case cases[] = {
      {"http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe", 52311, true},
      {"http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe", 52312, false},
      {"http://127.9.8.7:52311/", 52311, true},
      {"https://[::1]:52311/", 52311, true},
      {"http://[::ffff:127.0.0.1]:52311/", 52311, true},
      {"http://LocalHost:52311/", 52311, true},
      {std::string("http://") + name + ":52311/", 52311, true},
      {"http://127.0.0.1/", 80, true},
      {"https://127.0.0.1/", 443, true},
      {"https://127.0.0.1/", 80, false},
      {"http://192.0.2.1:52311/", 52311, false},
      {"http://parent.example:52311/", 52311, false},
      {"/cgi-bin/kventerprise/clientregister.exe", 52311, false},
      {"", 52311, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.port));
    EXPECT_EQ(ClientRegisterPlugIn::NamesThisRelay(URL(Ref(c.url)), c.port), c.self);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The notification queues, reached only through the interface the endpoint was given.

// Records the news queries' bodies and hands out one history, once, for computer 5.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> bodies;
  bool taken = false;
};
class RecordingNotifications : public RegistrationNotifications {
public:
  explicit RecordingNotifications(Recorded& recorded) : recorded_(recorded) {}
  void QueueNotificationQuery(const CGIParameterMgr& query) override {
    const std::string body = TestSupport::Str(query.GetSingleValueString(U8("Body")));
    std::lock_guard<std::mutex> lock(recorded_.mutex);
    recorded_.bodies.push_back(body);
  }
  ClientNotificationHistory TakeCommandHistory(uint64_t computerID) override {
    std::lock_guard<std::mutex> lock(recorded_.mutex);
    ClientNotificationHistory history;
    if (computerID == 5 && !recorded_.taken) {
      recorded_.taken = true;
      history.ResendReportMark = true;
      history.LowestReport = 3;
      history.HighestReport = 9;
    }
    return history;
  }

private:
  Recorded& recorded_;
};

class ClientRegisterNotificationsTest : public ClientRegisterPlugInTest {
protected:
  std::unique_ptr<RegistrationNotifications> Notifications() override {
    return std::make_unique<RecordingNotifications>(recorded_);
  }
  Recorded recorded_;
};

TEST_F(ClientRegisterNotificationsTest, QueriesAndThePollGoThroughTheNotificationsTheEndpointWasGiven) {
  Start();
  EXPECT_EQ(Get("?RequestType=NotifyAllClients&Body=ForceRefresh").body, "Success\r\n1\r\n");
  EXPECT_EQ(Get("?RequestType=NotifyClient&Body=Register&ComputerID=9").body, "Success\r\n1\r\n");
  {
    std::lock_guard<std::mutex> lock(recorded_.mutex);
    EXPECT_EQ(recorded_.bodies, (std::vector<std::string>{"ForceRefresh", "Register"}));
  }
  // From this host the poll takes the history; a second poll finds none.
  const std::string first = Get("?RequestType=FetchCommands&ComputerID=5").body;
  EXPECT_EQ(first.rfind("x-qrn-command-resendreport: ", 0), 0u) << first;
  EXPECT_NE(first.find(" 3 9\r\n"), std::string::npos) << first;
  EXPECT_EQ(Get("?RequestType=FetchCommands&ComputerID=5").body.find("x-qrn-command-resendreport"),
            std::string::npos);
}

} // namespace
} // namespace ClientRegisterTesting
