// The older gather-mirror endpoint on a real server on loopback over a real gather state, with the python3
// gather parent behind the relay's requester. Answers are read as raw bytes: the endpoint writes its status
// line and headers itself, and their order and spelling are what relays and agents parse.

#include "gather/QRNGatherMirrorPlugIn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gather/GatherMain.h"
#include "gather/GatherParentSupport.h"
#include "gather/GatherStateTestSupport.h"
#include "gather/SiteURL.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/RequestTestSupport.h"
#include "mailbox/MailboxDirList.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxServiceTestSupport.h"
#include "mailbox/MailboxSignature.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "net/LoopbackListenSupport.h"
#include "platform/Thread.h"
#include "platform/ThreadLocal.h"
#include "registration/RegisterMeRequest.h"
#include "relay/RequesterTestEnvironment.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "support/ThreadTestSupport.h"
#include "text/ProcessEncodings.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using GatherParentTesting::GatherParent;
using GatherParentTesting::RefusingPort;

// Registered while namespace-scope objects are initialized, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so the pointer kept here must not be deleted.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ParentRequestTesting::Environment);

const char kVersionPath[] = "/QRNGatherMirror/-version";
const char kExePath[] = "/cgi-bin/kventerprise/QRNGatherMirror.exe";

// One answer taken apart. The fields stay in a vector in the order they arrived, with repeats,
// because the tests compare that order and Cache-Control occurs twice; a map would lose both. The
// flag says that the end of the head was found, not that the whole body arrived, so the tests
// compare the length field with the body themselves.
struct Reply {
  std::string raw;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool complete = false;

  // Gives the first field of exactly this spelling, so "Content-Type" and "Content-type" are
  // different questions. The marker for an absent field keeps it apart from one that is present
  // with an empty value.
  std::string Field(const std::string& name) const {
    for (const auto& [n, v] : fields)
      if (n == name)
        return v;
    return "<none>";
  }
};

// Splits a raw answer at the first blank line. Without one, after a timeout or an early close, the
// result holds just the raw bytes and stays incomplete; the tests print those bytes in their
// failure message.
Reply Parse(const std::string& raw) {
  Reply r;
  r.raw = raw;
  const std::size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos)
    return r;
  const std::size_t lineEnd = raw.find("\r\n");
  // The CR LF stays on the status line, so that a comparison also covers how the line ends:
  // "HTTP/1.1 200\r\n" and "HTTP/1.1 200 OK\r\n" are different answers here.
  r.statusLine = raw.substr(0, lineEnd + 2);
  // The last field's CR LF is the first half of the blank-line mark, hence the bound two past it.
  // For "HTTP/1.1 200\r\nA: b\r\n\r\n" the mark is at 18: the loop starts at 14, reads "A: b" up
  // to 18, moves to 20 and stops. With no fields at all the start equals the bound and nothing is
  // read.
  for (std::size_t at = lineEnd + 2; at < head + 2;) {
    const std::size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    // A line without ": " becomes a field whose name is the whole line and whose value is empty,
    // so a malformed line shows up in the comparison of names instead of vanishing.
    r.fields.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    at = end + 2;
  }
  r.body = raw.substr(head + 4);
  r.complete = true;
  return r;
}

// Runs the endpoint inside a real HTTP server. SetUp builds the stores and points the relay at the
// scripted parent, a test then commits sites and scripts answers, Start opens the port and starts
// the threads, and Ask sends one request per connection. Start is a separate step because whatever
// is queued before it can be taken by the gather thread.
class QRNGatherMirrorPlugInTest : public GatherStateFixture {
protected:
  // The base fixture goes first: the mailbox state below is built from its list, notifications and
  // requester. The port 52311 given here is the one the relay writes into the URLs it hands out;
  // it has nothing to do with the port the test server listens on.
  void SetUp() override {
    GatherStateFixture::SetUp();
    mailboxStore_ = std::make_unique<RelayMailboxDatabase>(mailboxBase_);
    mailbox_ = std::make_unique<MailboxState>(mailboxBase_, *mailboxStore_, true, *list_, *notifications_,
                                              *requester_, 52311);
    SetParentURL(parent_.Url(""));
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
  }
  // After the sites are committed: the endpoint's gather thread would take a queued request.
  void Start() {
    // The socket is opened on the test's own thread, before the server runs, so the port is known
    // to the configuration, to Host and to Ask without waiting for the server thread.
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    registry_ = std::make_unique<HTTPPlugInRegistry>();
    // The registry owns the endpoint from here on. The endpoint keeps working with the fixture's
    // objects, the stop event among them, so resetting the registry is what ends it and must come
    // before those objects go.
    registry_->Register(std::make_unique<QRNGatherMirrorPlugIn>(options_, serverStop_, *map_, *state_,
                                                                *requester_, *mailbox_, *list_, certified_));
    server_ = std::make_unique<HTTPServer>(configuration_, *registry_, serverStop_, &sockets_);
    // The exit routines have to run on the server's thread itself, after Run has returned, so they
    // are part of the thread's function and not of TearDown.
    thread_ = std::thread([this] {
      server_->Run();
      DoThreadExitRoutines();
    });
  }
  // The order is the rule here: stop, join, server, registry, then what the endpoint uses. Left to
  // the members' own destruction, the stop event would go before the registry, since it is
  // declared later, while the endpoint still sets that event when destroyed. Tests that have
  // already joined or reset some of these pass through unharmed: the thread is checked, and
  // resetting an empty pointer does nothing.
  void TearDown() override {
    serverStop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    // The gather thread goes with the endpoint, before the state it uses.
    registry_.reset();
    mailbox_.reset();
    mailboxStore_.reset();
    GatherStateFixture::TearDown();
  }
  // Writes the relay's parent into the configuration; tests call it again on a running server to
  // move the parent. A failed assertion leaves just this function, not the test that called it.
  static void SetParentURL(const std::string& url) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"),
                                                    U8("Control"), U8("Server1"), Ref(url)));
  }
  // Used both for the Host header and to build the Referer values that must or must not match it.
  // Valid after Start, since the port is 0 before.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The request as written, Host first; the answer until the server closes.
  Reply Ask(const std::string& method, const std::string& target, const std::string& fields = "",
            const std::string& body = "") const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!source_.empty()) {
      // Another address of the loopback network as the request's peer.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, source_.c_str(), &from.sin_addr), 1);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Answers through the response channel may keep the connection: this one ends with the answer.
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n" + fields;
    // A request without a body carries no length field at all, not a length of 0.
    if (!body.empty())
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    // With MSG_NOSIGNAL a connection the server has already closed makes send fail, which the
    // expectation reports, instead of ending the test process with SIGPIPE.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 30 seconds count for each wait, not for the whole answer. Timeout and error both end
      // the loop, and what has arrived so far is still parsed.
      if (::poll(&p, 1, 30000) <= 0)
        break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Parse(out);
  }
  // Counts the requests so far whose target contains the text. Tests compare the count before and
  // after a step to show that the parent was, or was not, asked.
  int ParentAsked(const std::string& what) const {
    int n = 0;
    for (const auto& r : parent_.Requests())
      n += r.target.find(what) != std::string::npos ? 1 : 0;
    return n;
  }

  GatherParent parent_;
  FileLocation mailboxBase_ = Loc(files_ / "mailbox");
  std::unique_ptr<RelayMailboxDatabase> mailboxStore_;
  std::unique_ptr<MailboxState> mailbox_;
  CertifiedComputerQuery certified_;
  // The peer address of the requests; empty: 127.0.0.1.
  std::string source_;
  // The log of the HTTP server, separate from the debug lines of the gather state that Debug
  // returns; the test of unexpected errors looks into both.
  TestSupport::InstalledServerLogger serverLog_;
  TestSupport::TempDir root_;
  HTTPServerConfiguration configuration_;
  std::unique_ptr<HTTPPlugInRegistry> registry_;
  EventMaster serverStop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Sends each of the 11 cases under each of the 5 user agents, 55 requests in all. The outcome is
// in the last header and at the end of the page; the status line repeats it for an agent and stays
// 200 for everyone else.
TEST_F(QRNGatherMirrorPlugInTest, StatusRepliesCarryTheFixedHeadAndTellAgentsByTheStatusLine) {
  Start();
  struct Case {
    std::string method;
    std::string target;
    uint32_t status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", kVersionPath, 1, "QRNGather version 10.0.5.50"},
      {"GET", std::string(kExePath) + "/-version?x=1", 1, "QRNGather version 10.0.5.50"},
      {"POST", std::string(kExePath) + "/-version", 1, "QRNGather version 10.0.5.50"},
      {"GET", std::string(kExePath) + "/-Version", 6, "Unknown command."},
      // The letters are kept after the case-blind test, and the table is exact.
      {"GET", "/QRNGatherMirror/-VERSION", 6, "Unknown command."},
      // Any other word is a site request, which needs a query.
      {"GET", "/QRNGatherMirror/-foo", 7, "Missing required parameter(s)."},
      {"GET", "/QRNGatherMirror/-siteversion", 7, "Missing required parameter(s)."},
      {"GET", "/QRNGatherMirror/-rootversion", 7, "Missing required parameter(s)."},
      {"POST", "/QRNGatherMirror/-siteversion", 7, "Missing required parameter(s)."},
      {"POST", "/QRNGatherMirror/-siteversion?url=x", 9, "Incorrect submit method."},
      {"PUT", "/QRNGatherMirror/-rootversion?url=x", 9, "Incorrect submit method."},
  };
  // An agent is recognized by "Kelvar" anywhere in the User-Agent, in exactly these letters:
  // "x-Kelvar-y" counts, "kelvar" does not, and neither does a request without the header.
  const struct {
    const char* userAgent;
    bool agent;
  } agents[] = {{"User-Agent: Kelvar QRNGather\r\n", true},
                {"User-Agent: x-Kelvar-y\r\n", true},
                {"User-Agent: kelvar\r\n", false},
                {"User-Agent: Mozilla/5.0\r\n", false},
                {"", false}};
  const std::vector<std::string> names = {"Date",           "MIME-Version",
                                          "Expires",        "Pragma",
                                          "Cache-Control",  "Cache-Control",
                                          "Content-Type",   "Strict-Transport-Security",
                                          "Content-Length", "x-qrn-gather-mirror-status"};
  for (const Case& c : cases) {
    for (const auto& a : agents) {
      SCOPED_TRACE(c.method + " " + c.target + " " + a.userAgent);
      const Reply r = Ask(c.method, c.target, a.userAgent, c.method == "GET" ? "" : "body");
      ASSERT_TRUE(r.complete) << r.raw;
      // An agent asking for an unknown command gets 404 with status 6, while a browser gets 200
      // with the same status 6. Status 1 is 200 for both.
      EXPECT_EQ(r.statusLine, a.agent && c.status != 1 ? "HTTP/1.1 404\r\n" : "HTTP/1.1 200\r\n");
      std::vector<std::string> seen;
      for (const auto& [n, v] : r.fields)
        seen.push_back(n);
      EXPECT_EQ(seen, names);
      const std::string date = r.Field("Date");
      // The length is constant because the day has two digits: a form like "Sun, 06 Nov 1994
      // 08:49:37" has 25 characters and " +0000" adds 6. The zone is written as a number, not as
      // "GMT".
      EXPECT_EQ(date.size(), 31u) << date;
      EXPECT_EQ(date.substr(date.size() - 6), " +0000") << date;
      // Read by position, because Field would give the first Cache-Control for both of them:
      // "private" comes at 4 and "no-cache" at 5.
      EXPECT_EQ(r.fields[1].second, "1.0");
      EXPECT_EQ(r.fields[2].second, "0");
      EXPECT_EQ(r.fields[3].second, "no-cache");
      EXPECT_EQ(r.fields[4].second, "private");
      EXPECT_EQ(r.fields[5].second, "no-cache");
      EXPECT_EQ(r.fields[6].second, "text/html");
      EXPECT_EQ(r.fields[7].second, "max-age=31536000; includeSubDomains");
      EXPECT_EQ(r.Field("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), std::to_string(c.status));
      // The message is followed by its number, for instance "Unknown command.(6)", and then the
      // end of the page.
      const std::string ending = c.message + "(" + std::to_string(c.status) + ")\r\n</BODY></HTML>\r\n";
      // Must stop the test when it fails: with a shorter body the subtraction below would wrap
      // around and substr would throw.
      ASSERT_GE(r.body.size(), ending.size());
      EXPECT_EQ(r.body.substr(r.body.size() - ending.size()), ending);
      const bool errorPage =
          r.body.find("The requested Vek site cannot be serviced by this server.<P>\r\n") !=
          std::string::npos;
      EXPECT_EQ(errorPage, c.status != 1);
      if (c.status == 1) {
        EXPECT_EQ(r.body,
                  "<HTML><HEAD>\r\n<TITLE> Configuration </TITLE>\r\n</HEAD><BODY>\r\n<H1>Version</H1>\r\n"
                  "<P>\r\n" +
                      ending);
      }
    }
  }
}

// The sites are committed at 5 while the parent answers 12, so the 12 in the reply can only be the
// expected version, not the one the relay holds. The same text, "x-qrn-siteversion: 12" with CR
// LF, is both a header and the whole body.
TEST_F(QRNGatherMirrorPlugInTest, TheSiteVersionIsTheExpectedOneAsOneLineInHeadAndBody) {
  parent_.Script(R"({"answers": {"-siteversion": {"fields": [["x-qrn-siteversion", "12"]]}}})");
  for (int i = 1; i <= 3; ++i)
    Committed(Site("versioned" + std::to_string(i)), 5);
  Start();
  struct Case {
    std::string useCRC;
    const char* asked; // what the gather state asks its parent
  };
  // The value of useCRC is reduced to 0 or 1 before it goes to the parent: a missing one and the
  // non-number "abc" become 0, and 2 becomes 1.
  const Case cases[] = {{"", "&useCRC=0"}, {"&useCRC=abc", "&useCRC=0"}, {"&useCRC=2", "&useCRC=1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.useCRC);
    // A site of its own per case, so that its stored value is asked for.
    const std::string site = Site("versioned" + std::to_string(++n));
    const Reply r = Ask("GET", "/QRNGatherMirror/-siteversion?url=" + site + c.useCRC);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(r.Field("x-qrn-siteversion"), "12");
    EXPECT_EQ(r.body, "x-qrn-siteversion: 12\r\n");
    EXPECT_EQ(r.Field("Content-Length"), std::to_string(r.body.size()));
    ASSERT_FALSE(parent_.Requests().empty());
    EXPECT_NE(parent_.Requests().back().target.find(c.asked), std::string::npos)
        << parent_.Requests().back().target;
    const auto debug = Debug();
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Fetching the version of site " + site + " for client 127.0.0.1"),
              debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "SiteVersion=12"), debug.end());
  }
}

// Two phases: with the parent up, its root version 33 is passed on; with the parent down, the
// reply keeps the root header's name but carries the stored expected version 12, and the failure
// is logged.
TEST_F(QRNGatherMirrorPlugInTest, TheRootVersionIsAskedOfTheParentAndFallsBackToTheExpectedOne) {
  Committed(kExternal, 5);
  Start();
  parent_.Script(R"({"answers": {"-siteversion": {"fields": [["x-qrn-siteversion", "12"]]},)"
                 R"( "-rootversion": {"fields": [["x-qrn-rootserver-siteversion", "33"]]}}})");
  Reply r = Ask("GET", "/QRNGatherMirror/-rootversion?url=" + kExternal + "&useCRC=0");
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.body, "x-qrn-rootserver-siteversion: 33\r\n");
  EXPECT_EQ(r.Field("x-qrn-rootserver-siteversion"), "33");
  const auto requests = parent_.Requests();
  // One request in all: the root question went out alone, without a question for the expected
  // version beside it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/cgi-bin/kventerprise/qrngathermirror.exe/-rootversion?url=" + kExternal + "&useCRC=0");
  EXPECT_TRUE(Critical().empty());

  // The stored expected value, fresh, answers once the parent cannot be reached.
  EXPECT_EQ(state_->GetExpectedVersionOfSite(URL(Ref(kExternal)), false), 12u);
  // Holds a port at which connections are refused, for as long as the object lives, so the failure
  // comes at once and not after a timeout.
  const RefusingPort down;
  SetParentURL("http://127.0.0.1:" + std::to_string(down.Port()));
  r = Ask("GET", "/QRNGatherMirror/-rootversion?url=" + kExternal);
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.body, "x-qrn-rootserver-siteversion: 12\r\n");
  const auto critical = Critical();
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("GetCurrentVersionFromRoot Error: ", 0), 0u) << critical[0];
}

// The relay must see itself in its parent's URL, or a root question would come straight back to
// it. Both the address and the name localhost with a trailing slash have to be recognized.
TEST_F(QRNGatherMirrorPlugInTest, AParentThatIsThisRelayIsNotAskedForTheRootVersion) {
  Committed(kExternal, 5);
  Start();
  parent_.Script(R"({"answers": {"-siteversion": {"fields": [["x-qrn-siteversion", "12"]]}}})");
  EXPECT_EQ(state_->GetExpectedVersionOfSite(URL(Ref(kExternal)), false), 12u);
  // The expected version has just been fetched, so the count includes that question. It must not
  // rise afterwards, and no critical line may appear: falling back to 12 is the normal answer
  // here, not a failure.
  const int before = static_cast<int>(parent_.Requests().size());
  for (const std::string& self :
       {"http://127.0.0.1:" + std::to_string(port_), "http://localhost:" + std::to_string(port_) + "/"}) {
    SCOPED_TRACE(self);
    SetParentURL(self);
    const Reply r = Ask("GET", "/QRNGatherMirror/-rootversion?url=" + kExternal);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.body, "x-qrn-rootserver-siteversion: 12\r\n");
  }
  EXPECT_EQ(static_cast<int>(parent_.Requests().size()), before);
  EXPECT_TRUE(Critical().empty());
}

TEST_F(QRNGatherMirrorPlugInTest, ARefererOfAnotherPageGets401AndRunsNothing) {
  Committed(kExternal, 5);
  Start();
  const std::string target = "/QRNGatherMirror/-siteversion?url=" + kExternal;
  // Each value misses the server's own address in one way: the right host with another port,
  // another host with the right port, the right address only inside the query, and an Origin with
  // no Referer. Host and port must both match, and in their own place in the URL.
  const std::string fields[] = {
      "Referer: http://127.0.0.1:" + std::to_string(port_ + 1) + "/\r\n",
      "Referer: http://other.example:" + std::to_string(port_) + "/\r\n",
      "Referer: http://other/?x=" + Host() + "\r\n",
      "Origin: http://other\r\n",
  };
  for (const std::string& f : fields) {
    SCOPED_TRACE(f);
    const Reply r = Ask("GET", target, f);
    EXPECT_EQ(r.raw.substr(0, 12), "HTTP/1.1 401") << r.raw;
  }
  // The request is turned away before the command runs: no question to the parent, and below no
  // "Fetching" line in the debug log, which the site version command writes first.
  EXPECT_TRUE(parent_.Requests().empty());
  for (const std::string& line : Debug())
    EXPECT_EQ(line.find("Fetching"), std::string::npos) << line;
  // The page's own Referer passes.
  const Reply ok = Ask("GET", kVersionPath, "Referer: http://" + Host() + "/QRNGatherMirror\r\n");
  EXPECT_EQ(ok.statusLine, "HTTP/1.1 200\r\n");
}

// The client gets the fixed sentence, while the name of the exception goes to the server's debug
// log. The line break in the query is there to show that a client's value cannot start a log line
// of its own.
TEST_F(QRNGatherMirrorPlugInTest, AnUnexpectedErrorGetsAFixedTextAndItsDiagnosticOnlyInTheDebugLog) {
  Start();
  // A site the gather state does not know: its expected version raises.
  const Reply r = Ask("GET", "/QRNGatherMirror/-siteversion?url=http://unknown.example/site%0D%0Aforged");
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 500");
  const std::string fixed = "The request could not be served.";
  EXPECT_EQ(r.body.substr(0, fixed.size()), fixed) << r.body;
  EXPECT_EQ(r.body.find("NoSiteIDMatchesURL"), std::string::npos) << r.body;
  EXPECT_EQ(serverLog_.Starting("debug", "(127.0.0.1)QRNGatherMirror: ("), 1u) << serverLog_.All();
  bool named = false;
  for (const std::string& line : serverLog_.Lines("debug"))
    named = named || line.find("NoSiteIDMatchesURL") != std::string::npos;
  EXPECT_TRUE(named) << serverLog_.All();
  // The decoded query value reaches the debug log with its line breaks escaped.
  const auto debug = Debug();
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Fetching the version of site http://unknown.example/site\\x0D\\x0Aforged for client "
                      "127.0.0.1"),
            debug.end());
}

// Follows the gather thread from Start to the registry's reset. The delay of 300000 milliseconds,
// five minutes, means that a second pass can't fall into the test, so a single counted pass and a
// prompt return show that the stop interrupted the wait.
TEST_F(QRNGatherMirrorPlugInTest, TheGatherThreadRunsFromRegistrationUntilTheEndpointGoes) {
  // A gather in progress when the endpoint goes: the loop must notice the stop and join it.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNGather"), U8("Mirror"),
                                                  U8("InactiveLoopDelayMilliseconds"), U8("300000")));
  parent_.AnswerAll(R"({"status": 500})");
  // Queued before Start on purpose: the first pass has to find it. The parent answers everything
  // with status 500, so the gather itself cannot succeed.
  state_->QueueSiteGatherRequest(URL(Ref(Site("slow"))), VersionOrCRC(), 0, false);
  // The download work runs on the loop's thread once per pass: it tells the thread's name.
  std::promise<std::string> name;
  std::atomic<int> passes{0};
  // The hook refers to local variables of the test. It must therefore be cleared before they go,
  // but after the registry's reset has joined the thread that calls it. The counter guards the
  // promise, since setting a promise twice throws.
  SetDownloadWorkHooks({[&] {
                          if (passes++ == 0)
                            name.set_value(Str(GetThreadName().Ref()));
                        },
                        {}});
  Start();
  auto future = name.get_future();
  // A bounded wait, so that a gather thread that never starts fails the test instead of hanging
  // it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get().rfind("GatherMain (", 0), 0u);
  // The first pass took the queued request.
  EXPECT_EQ(QueueSize(), 0u);
  EXPECT_FALSE(serverStop_.IsSet());
  serverStop_.SetEvent();
  thread_.join();
  server_.reset();
  // Returns only once the loop has ended, its long wait cut short by the stop.
  registry_.reset();
  const int after = passes.load();
  SetDownloadWorkHooks({});
  EXPECT_EQ(after, 1);
}

// The event is cleared once the server's thread has been joined and before the endpoint goes.
// Finding it set at the end can then only come from the endpoint's destruction.
TEST_F(QRNGatherMirrorPlugInTest, DestroyingTheEndpointSetsTheStopEvent) {
  Start();
  serverStop_.SetEvent();
  thread_.join();
  server_.reset();
  serverStop_.ResetEvent();
  registry_.reset();
  EXPECT_TRUE(serverStop_.IsSet());
}

// Site requests: the gather thread is held after its first pass, so that what the requests queue stays
// in the queue to be looked at.
class GatherSiteRequestTest : public QRNGatherMirrorPlugInTest {
protected:
  // Starts the server and returns once the gather thread has reached its first pass. The next pass
  // is five minutes away, longer than a test takes, so queued requests can be counted.
  void StartQuiet() {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNGather"), U8("Mirror"),
                                                    U8("InactiveLoopDelayMilliseconds"), U8("300000")));
    // Shared and captured by value because the hook outlives this function: later passes may still
    // call it, long after the local variables are gone. Only the first pass sets the promise.
    auto first = std::make_shared<std::promise<void>>();
    auto passes = std::make_shared<std::atomic<int>>(0);
    SetDownloadWorkHooks({[first, passes] {
                            if ((*passes)++ == 0)
                              first->set_value();
                          },
                          {}});
    Start();
    ASSERT_EQ(first->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  // The hook is cleared after the base has stopped the gather thread, because until then that
  // thread may still call it.
  void TearDown() override {
    QRNGatherMirrorPlugInTest::TearDown();
    SetDownloadWorkHooks({});
  }
  // Creates missing folders and replaces an existing file. The stream is a temporary, so the file
  // is written and closed before the function returns and the next request sees all of it.
  static void Write(const FileLocation& location, const std::string& bytes) {
    fs::create_directories(fs::path(Str(location.PathRef())).parent_path());
    std::ofstream(Str(location.PathRef()), std::ios::binary) << bytes;
  }
  // The relay's own URL of a location below its web root.
  std::string UrlOf(const FileLocation& location) const {
    const std::string root = Str(options_.GetWWWRootLocation().PathRef());
    const std::string path = Str(location.PathRef());
    EXPECT_EQ(path.rfind(root, 0), 0u) << path;
    return "http://127.0.0.1:52311" + path.substr(root.size());
  }
  // A committed site with both file lists in its folder and, for a many-part version, the archives and
  // lists of its many-version folder. The parent expects what is committed.
  uint32_t MakeSite(const std::string& url, uint32_t version, const ManyVersionOfSize<128u>& many = {}) {
    const uint32_t id = Committed(url, version, many);
    const URL site{Ref(url)};
    Write(state_->GetCurrentSingleVersionFileListLocation(site, false), List(version, false));
    Write(state_->GetCurrentSingleVersionFileListLocation(site, true), List(version, true));
    Write(state_->GetSingleFullSiteLocation(site), std::string(1234, 's'));
    if (!(ConstManyVersionRef(many) == ManyVersionZero())) {
      Write(state_->GetFullSiteLocation(site), std::string(4321, 'f'));
      Write(state_->GetCurrentManyVersionFileListLocation(site, false), "many list\n" + List(version, false));
      Write(state_->GetCurrentManyVersionFileListLocation(site, true), "many list\n" + List(version, true));
      Write(state_->GetCurrentManyVersionAllDiffsLocation(site), "alldiffs");
    }
    return id;
  }
  // Binary, with CR LF and NUL bytes: the body goes out as the bytes of the file.
  static std::string List(uint32_t version, bool signedKind) {
    std::string list = (signedKind ? "signed list " : "plain list ") + std::to_string(version) + "\r\n";
    // The length is given because the text begins with a NUL; without it the string would be built
    // empty.
    list += std::string("\0\r\n\xff", 4);
    for (int i = 0; i < 2000; ++i)
      list += "file" + std::to_string(i) + "\n";
    return list;
  }
  // Scripts the parent's version answers: the integral version and, for questions with useCRC=1,
  // the CRC. A site counts as settled only if the answer fits what is committed, so tests of
  // many-part versions pass the committed CRC here.
  void ExpectVersions(uint32_t expected, uint32_t crc = 0) const {
    parent_.Script(R"({"answers": {"-siteversion": {"fields": [["x-qrn-siteversion", ")" +
                   std::to_string(expected) + R"("]]}, "useCRC=1": {"fields": [["x-qrn-siteversion", ")" +
                   std::to_string(crc) + R"("]]}}})");
  }
  std::vector<SiteGatherParams> Queued() const { return state_->QueuedRequests(); }
  // The site's URL goes into the query as it is, not encoded, which lets tests hand in their own
  // percent escapes. Further parameters must begin with "&".
  static std::string Target(const std::string& url, const std::string& more = "") {
    return "/QRNGatherMirror/-qrngather?url=" + url + more;
  }
  static constexpr const char* kAgent = "User-Agent: Kelvar QRNGather\r\n";
};

// The cases run on one server and the queue is never emptied, so the last column is a running
// total. The order of the checks shows in the numbers: a POST without a query gets 7, with a query
// it gets 9, and only a GET with a query is examined for its url parameter, whose name may be in
// capitals.
TEST_F(GatherSiteRequestTest, ChecksRunInOrderAndAnUnknownSiteQueuesItsFirstGather) {
  StartQuiet();
  struct Case {
    std::string method;
    std::string target;
    uint32_t status;
    std::string message;
    size_t queued;
  };
  const std::string first = "Site not yet available: initiating first gather of site.";
  const Case cases[] = {
      {"GET", "/QRNGatherMirror", 7, "Missing required parameter(s).", 0},
      {"GET", "/QRNGatherMirror/-qrngather", 7, "Missing required parameter(s).", 0},
      {"POST", "/QRNGatherMirror/-qrngather", 7, "Missing required parameter(s).", 0},
      {"POST", "/QRNGatherMirror/-qrngather?url=" + Site("a"), 9, "Incorrect submit method.", 0},
      {"GET", "/QRNGatherMirror/-qrngather?url=", 6, "No url parameter in URL query!", 0},
      {"GET", "/QRNGatherMirror/-qrngather?other=1", 6, "No url parameter in URL query!", 0},
      // A mailbox site goes to the mailbox service: nothing is queued in the gather state.
      {"GET", "/QRNGatherMirror/-qrngather?url=" + Site("mailboxsite12"), 19, first, 0},
      {"GET", std::string(kExePath) + "?URL=" + Site("new1"), 19, first, 1},
      {"GET", "/QRNGatherMirror/-foo?url=" + Site("new2"), 19, first, 2},
      // The last of two values counts.
      {"GET", "/QRNGatherMirror/-qrngather?url=&url=" + Site("new3"), 19, first, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Reply r = Ask(c.method, c.target, kAgent);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.statusLine, c.status == 1 ? "HTTP/1.1 200\r\n" : "HTTP/1.1 404\r\n");
    EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), std::to_string(c.status));
    EXPECT_NE(r.body.find(c.message + "(" + std::to_string(c.status) + ")"), std::string::npos) << r.body;
    EXPECT_EQ(Queued().size(), c.queued);
  }
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 3u);
  // Requests come out in the order they were made, and without a requested version: a first gather
  // is not tied to one.
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(Str(queued[i].siteURL.Ref()), Site("new" + std::to_string(i + 1)));
    EXPECT_FALSE(queued[i].requestedVersion.HasValue());
  }
  // A browser gets the same answer under 200; asking again does not double the pending gather.
  const Reply again = Ask("GET", Target(Site("new1")));
  EXPECT_EQ(again.statusLine, "HTTP/1.1 200\r\n");
  EXPECT_EQ(again.Field("x-qrn-gather-mirror-status"), "19");
  EXPECT_EQ(Queued().size(), 3u);
}

TEST_F(GatherSiteRequestTest, MadeUpSitesOfOneAddressAreBoundedAndWaitBehindTheDeploymentsSites) {
  StartQuiet();
  const uint32_t share = GatherState::kNewSitesPerClient;
  source_ = "127.0.0.2";
  for (uint32_t i = 0; i < share; ++i) {
    const Reply r = Ask("GET", Target(Site("madeup" + std::to_string(i))), kAgent);
    ASSERT_EQ(r.Field("x-qrn-gather-mirror-status"), "19") << i << r.raw;
  }
  // Beyond the address's share a new site is answered as a full map is: no ID, nothing queued.
  const Reply extra = Ask("GET", Target(Site("madeup-extra")), kAgent);
  EXPECT_EQ(extra.statusLine.substr(0, 12), "HTTP/1.1 500");
  EXPECT_EQ(map_->GetID(URL(Ref(Site("madeup-extra")))), 0u);
  EXPECT_EQ(Queued().size(), share);
  // Another address still introduces its site; the deployment's action site, queued last, goes first.
  source_ = "127.0.0.3";
  EXPECT_EQ(Ask("GET", Target(Site("other")), kAgent).Field("x-qrn-gather-mirror-status"), "19");
  state_->QueueSiteGatherRequest(URL(Ref(Site("actionsite"))), VersionOrCRC(), 0, false);
  const auto queued = Queued();
  // The share of made-up sites, the other client's site and the action site. The action site was
  // queued last but stands first, while the other client's site stays behind the made-up ones.
  ASSERT_EQ(queued.size(), share + 2);
  EXPECT_EQ(Str(queued.front().siteURL.Ref()), Site("actionsite"));
  EXPECT_EQ(Str(queued.back().siteURL.Ref()), Site("other"));
}

// The spelling of the names matters here too: a site reply has "Content-type" and
// "content-length", where the status replies write "Content-Type" and "Content-Length".
TEST_F(GatherSiteRequestTest, AKnownSiteGetsItsListWithTheHeadersInOrder) {
  MakeSite(Site("known"), 7);
  ExpectVersions(7);
  StartQuiet();
  const std::vector<std::string> names = {"Date",
                                          "MIME-Version",
                                          "Expires",
                                          "Pragma",
                                          "Cache-Control",
                                          "Cache-Control",
                                          "Content-type",
                                          "Strict-Transport-Security",
                                          "x-kelvar-directory-server-date",
                                          "x-qrn-gather-mirror-status",
                                          "x-qrn-http-local-addr",
                                          "content-length"};
  const URL site{Ref(Site("known"))};
  struct Case {
    std::string fields;
    bool signedKind;
  };
  // The header's name is accepted with hyphens or underscores. Its value must be "signed" in small
  // letters, although a blank after it does no harm; "Signed" gives the plain list. In the last
  // case "True" is not the "true" that would spare the body, so the list is sent although version
  // 7 is current.
  const Case cases[] = {{"", false},
                        {"x-kelvar-directory: signed\r\n", true},
                        {"x_kelvar_directory: signed\r\n", true},
                        {"x-kelvar-directory: Signed\r\n", false},
                        {"x-kelvar-directory: signed \r\nx-kelvar-client-valid: True\r\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const Reply r = Ask("GET", Target(Site("known"), "&localVersion=7"), c.fields);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200\r\n");
    std::vector<std::string> got;
    for (const auto& field : r.fields)
      got.push_back(field.first);
    EXPECT_EQ(got, names);
    EXPECT_EQ(r.Field("Content-type"), "text/plain");
    EXPECT_EQ(r.Field("x-kelvar-directory-server-date"), r.Field("Date"));
    EXPECT_EQ(r.Field("Date").substr(r.Field("Date").size() - 6), " +0000") << r.Field("Date");
    // Two values in one: status 1 for success, then version 7, the one the body is of.
    EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "1,7");
    EXPECT_EQ(r.Field("x-qrn-http-local-addr"), UrlOf(state_->GetCurrentLocation(site)) + "/");
    EXPECT_EQ(r.body, List(7, c.signedKind));
    EXPECT_EQ(r.Field("content-length"), std::to_string(r.body.size()));
  }
  // Up to date, the site settled: nothing was queued.
  EXPECT_TRUE(Queued().empty());
}

// A reply without a body needs two things at once: the client-valid header with exactly "true",
// and a version equal to the relay's. If either is missing the full list goes out, under 200 in
// both cases.
TEST_F(GatherSiteRequestTest, AValidClientWithTheCurrentVersionGetsNoBody) {
  MakeSite(Site("valid"), 7, Many({3, 4}));
  ExpectVersions(7, state_->GetCurrentManyVersionCRCOfSite(URL(Ref(Site("valid")))));
  StartQuiet();
  std::string sha1 = Str(ManyVersionToSHA1(Many({3, 4})).Ref());
  std::string upper = sha1;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string query;
    std::string fields;
    bool empty;
  };
  // For a site at 7, localVersion=6 with a header saying 7 still gets the list, because the
  // parameter is looked at first. The header alone is enough when there is no parameter. With
  // manyVersionSHA1 the hash is compared in any letter case, and a fitting localVersion beside a
  // wrong hash does not help.
  const Case cases[] = {
      {"&localVersion=7", "x-kelvar-client-valid: true\r\n", true},
      {"", "x-kelvar-client-valid: true\r\nx-kelvar-client-site-version: 7\r\n", true},
      // The parameter wins over the header.
      {"&localVersion=6", "x-kelvar-client-valid: true\r\nx-kelvar-client-site-version: 7\r\n", false},
      {"&localVersion=7", "x-kelvar-client-valid: True\r\n", false},
      {"&localVersion=7", "", false},
      {"&localVersion=6", "x-kelvar-client-valid: true\r\n", false},
      {"&manyVersionSHA1=" + sha1, "x-kelvar-client-valid: true\r\n", true},
      {"&manyVersionSHA1=" + upper, "x-kelvar-client-valid: true\r\n", true},
      // Many-version mode compares the many-part version, not the integral one.
      {"&manyVersionSHA1=" + Str(ManyVersionToSHA1(Many({3})).Ref()) + "&localVersion=7",
       "x-kelvar-client-valid: true\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.fields);
    const Reply r = Ask("GET", Target(Site("valid"), c.query), c.fields);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200\r\n");
    if (c.empty) {
      EXPECT_EQ(r.Field("content-length"), "0");
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_FALSE(r.body.empty());
      EXPECT_EQ(r.Field("content-length"), std::to_string(r.body.size()));
    }
  }
}

// Naming a many-part version by its hash switches the reply to archive headers. The same request
// is made before and after the diff archive exists, and a site without a many-part version shows
// that the site, not the requester, decides the mode.
TEST_F(GatherSiteRequestTest, ManyVersionModeNamesTheArchivesWithTheirSizes) {
  MakeSite(Site("many"), 7, Many({3, 4}));
  MakeSite(Site("single"), 9);
  const URL site{Ref(Site("many"))};
  ExpectVersions(7, state_->GetCurrentManyVersionCRCOfSite(site));
  StartQuiet();
  const std::string from = Str(ManyVersionToSHA1(Many({3})).Ref());
  const std::vector<std::string> withoutDiff = {"x-qrn-http-local-addr",
                                                "x-qrngather-fullsite-url",
                                                "x-qrngather-fullsite-size",
                                                "x-qrngather-single-fullsite-url",
                                                "x-qrngather-single-fullsite-size",
                                                "x-qrngather-mdirlist-url",
                                                "x-qrngather-alldiffs-url",
                                                "content-length"};
  std::vector<std::string> withDiff = withoutDiff;
  // Position 5 lies after the two single-fullsite headers and before the file list's URL. The diff
  // headers come as a pair or not at all.
  withDiff.insert(withDiff.begin() + 5, {"x-qrngather-diffsite-url", "x-qrngather-diffsite-size"});
  const auto tail = [](const Reply& r) {
    std::vector<std::string> names;
    // The first ten fields, from Date to the gather status, are the same as in the single-version
    // reply and are tested there, so the comparison starts at the eleventh.
    for (size_t i = 10; i < r.fields.size(); ++i)
      names.push_back(r.fields[i].first);
    return names;
  };

  Reply r = Ask("GET", Target(Site("many"), "&manyVersionSHA1=" + from));
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(tail(r), withoutDiff);
  EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "1,7");
  EXPECT_EQ(r.Field("x-qrn-http-local-addr"), UrlOf(options_.GetGatherCacheLocation()) + "/");
  EXPECT_EQ(r.Field("x-qrngather-fullsite-url"), UrlOf(state_->GetFullSiteLocation(site)));
  EXPECT_EQ(r.Field("x-qrngather-fullsite-size"), "4321");
  EXPECT_EQ(r.Field("x-qrngather-single-fullsite-url"), UrlOf(state_->GetSingleFullSiteLocation(site)));
  EXPECT_EQ(r.Field("x-qrngather-single-fullsite-size"), "1234");
  // The list URL names the signed list although this reply's body is the plain one: the directory
  // header selects the body, not the URL.
  EXPECT_EQ(r.Field("x-qrngather-mdirlist-url"),
            UrlOf(state_->GetCurrentManyVersionFileListLocation(site, true)));
  EXPECT_EQ(r.Field("x-qrngather-alldiffs-url"), UrlOf(state_->GetCurrentManyVersionAllDiffsLocation(site)));
  EXPECT_EQ(r.body, "many list\n" + List(7, false));

  // The diff from the requester's version {3} to the current one is found under the requester's
  // hash. The running server picks the new file up at the next request.
  const FileLocation diff = state_->GetDiffSiteLocation(site, Ref(from));
  Write(diff, std::string(77, 'd'));
  r = Ask("GET", Target(Site("many"), "&manyVersionSHA1=" + from), "x-kelvar-directory: signed\r\n");
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(tail(r), withDiff);
  EXPECT_EQ(r.Field("x-qrngather-diffsite-url"), UrlOf(diff));
  EXPECT_EQ(r.Field("x-qrngather-diffsite-size"), "77");
  EXPECT_EQ(r.body, "many list\n" + List(7, true));

  // A site whose many-part version is zero answers in single-version mode whatever the requester holds.
  r = Ask("GET", Target(Site("single"), "&manyVersionSHA1=" + from));
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(tail(r), std::vector<std::string>({"x-qrn-http-local-addr", "content-length"}));
  EXPECT_EQ(r.body, List(9, false));
}

TEST_F(GatherSiteRequestTest, AMissingArchiveGetsNoPartOfTheReplyOrAReportedRepair) {
  // Committed at 1, the parent expecting the committed many-part version's CRC: in many-version mode the
  // site is settled, and the corrupted version (the integral expected one, that CRC) is newer.
  MakeSite(Site("broken"), 1, Many({3, 4}));
  const URL site{Ref(Site("broken"))};
  const uint32_t id = map_->GetID(site);
  const uint32_t crc = state_->GetCurrentManyVersionCRCOfSite(site);
  // The test rests on the CRC being newer than the committed version 1, so an unsuitable one ends
  // it here and not in a puzzling failure further down.
  ASSERT_GT(crc, 1u);
  ExpectVersions(crc);
  StartQuiet();
  fs::remove(Str(state_->GetFullSiteLocation(site).PathRef()));
  // Forty letters have the form of a SHA-1 but match no version of the site, so the requester is
  // not up to date and the reply has to name the archives.
  const std::string target = Target(Site("broken"), "&manyVersionSHA1=" + std::string(40, 'a'));

  Reply r = Ask("GET", target);
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 500");
  // The size of the missing archive is needed before the head can go out. Were the head sent
  // first, the client would get a 200 with the error behind it; the raw bytes must hold neither
  // the 200 nor the gather status.
  EXPECT_EQ(r.raw.find("x-qrn-gather-mirror-status"), std::string::npos) << r.raw;
  EXPECT_EQ(r.raw.find("HTTP/1.1 200"), std::string::npos) << r.raw;
  EXPECT_TRUE(Queued().empty());
  auto debug = Debug();
  // The state in the middle of the line is not pinned down, so the text before it and the advice
  // after it are looked for separately.
  EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                         [&](const std::string& l) {
                           return l.rfind("The following site is missing: " + Site("broken") +
                                              " Expected Version " + std::to_string(crc) + ", state=",
                                          0) == 0 &&
                                  l.find(" Turn on the automatic gather refresh to fix this issue.") !=
                                      std::string::npos;
                         }),
            debug.end());

  // With the setting on, the same request also starts the repair. The test therefore runs it
  // twice: first with nothing queued and a hint in the log, then with one forced gather and a
  // message naming the site.
  Set("_QRNGather_RefreshGatherOnFileError", "1");
  r = Ask("GET", target);
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 500");
  const std::string message =
      "Folder for site ID: " + std::to_string(id) + " URL: " + Site("broken") + " is corrupted or missing.";
  EXPECT_EQ(r.body, message);
  // The repair is one forced gather of the site.
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].siteID, id);
  EXPECT_TRUE(queued[0].forcedGather);
  debug = Debug();
  EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                         [&](const std::string& l) {
                           return l.rfind("Corrupt/missing site. " + Site("broken") + " Expected Version " +
                                              std::to_string(crc) + ", state=",
                                          0) == 0;
                         }),
            debug.end());
}

// The relay expects 7. A requester that expects 8 makes the relay ask the root: the answer 9
// differs from 7 and starts a gather, the answer 7 confirms the relay and the list is served. The
// number of root questions is checked after each step.
TEST_F(GatherSiteRequestTest, AnExpectedVersionUnlikeTheRelaysAsksTheRootWhenConflictsAreResolved) {
  MakeSite(Site("root"), 7);
  parent_.Script(R"({"answers": {"-siteversion": {"fields": [["x-qrn-siteversion", "7"]]},)"
                 R"( "-rootversion": {"fields": [["x-qrn-rootserver-siteversion", "9"]]}}})");
  StartQuiet();
  const auto rootQuestions = [this] { return ParentAsked("-rootversion"); };

  // Equal to the relay's expected value, or 0: no question.
  for (const char* expected : {"&expectedVersion=7", "&expectedVersion=0", ""}) {
    const Reply r = Ask("GET", Target(Site("root"), std::string(expected) + "&localVersion=7"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200\r\n") << expected;
  }
  EXPECT_EQ(rootQuestions(), 0);
  EXPECT_TRUE(Queued().empty());

  Reply r = Ask("GET", Target(Site("root"), "&expectedVersion=8"), kAgent);
  ASSERT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(rootQuestions(), 1);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 404\r\n");
  EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "22");
  EXPECT_NE(r.body.find("Site not yet available: expected site version on relay did not match root version.  "
                        "Gathering new version.(22)"),
            std::string::npos)
      << r.body;
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(queued[0].requestedVersion.HasValue());
  // The version to gather is the root's 9, neither the requester's 8 nor the relay's 7, and it is
  // a plain version number, not a CRC.
  EXPECT_EQ(queued[0].requestedVersion.Number(), 9u);
  EXPECT_FALSE(queued[0].requestedVersion.IsCRC());

  // The root agreeing with the relay changes nothing: the list is served.
  parent_.Script(R"({"answers": {"-siteversion": {"fields": [["x-qrn-siteversion", "7"]]},)"
                 R"( "-rootversion": {"fields": [["x-qrn-rootserver-siteversion", "7"]]}}})");
  r = Ask("GET", Target(Site("root"), "&expectedVersion=8"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200\r\n");
  EXPECT_EQ(rootQuestions(), 2);

  // With conflicts left unresolved the same request, still expecting 8, is served at once; the
  // count of root questions stays at 2.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("GatherMirror"),
                                                  U8("ResolveVersionConflicts"), U8("0")));
  r = Ask("GET", Target(Site("root"), "&expectedVersion=8"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200\r\n");
  EXPECT_EQ(r.body, List(7, false));
  EXPECT_EQ(rootQuestions(), 2);
}

TEST_F(GatherSiteRequestTest, ARefreshCarriesTheRequestersVersions) {
  MakeSite(Site("stale"), 7);
  MakeSite(Site("stale2"), 7);
  ExpectVersions(8);
  StartQuiet();
  const Reply r = Ask("GET", Target(Site("stale")),
                      "x-kelvar-child-site-version: 5\r\nx-kelvar-client-site-version: 4\r\n"
                      "x-kelvar-client-site-many-version: 1,2\r\n");
  ASSERT_TRUE(r.complete) << r.raw;
  // The current list is served meanwhile.
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200\r\n");
  EXPECT_EQ(r.body, List(7, false));
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(queued[0].requestedVersion.HasValue());
  // Two fields with similar names: the requested version is the one to fetch, the parent's 8; the
  // request version is what the requester holds. For that the child's 5 wins over the client's 4.
  EXPECT_EQ(queued[0].requestedVersion.Number(), 8u);
  EXPECT_EQ(queued[0].requestVersion, 5u);
  EXPECT_TRUE(queued[0].requestedManyVersion == Many({1, 2}));
  // Without the child's header the client's counts.
  Ask("GET", Target(Site("stale2")), "x-kelvar-client-site-version: 4\r\n");
  ASSERT_EQ(Queued().size(), 2u);
  EXPECT_EQ(Str(Queued()[1].siteURL.Ref()), Site("stale2"));
  EXPECT_EQ(Queued()[1].requestVersion, 4u);
}

// Each value fails in its own way: not a digit, 4294967296 as the first number past 32 bits, a
// minus sign, a letter after the digits, and far too many digits. Parameters and headers are
// treated alike.
TEST_F(GatherSiteRequestTest, ANumeralThatIsNotOneIsTheEndpoints500AndQueuesNothing) {
  MakeSite(Site("numbers"), 7);
  // The parent expects 8 while 7 is committed, so a valid request would queue a refresh. The empty
  // queue at the end thus shows that the numbers are read before anything is queued.
  ExpectVersions(8);
  StartQuiet();
  const std::pair<std::string, std::string> cases[] = {
      {"&expectedVersion=x", ""},
      {"&localVersion=4294967296", ""},
      {"&expectedVersion=-1", ""},
      {"", "x-kelvar-client-site-version: 7a\r\n"},
      {"", "x-kelvar-child-site-version: 99999999999\r\n"},
  };
  for (const auto& [query, fields] : cases) {
    SCOPED_TRACE(query + fields);
    const Reply r = Ask("GET", Target(Site("numbers"), query), fields);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 500");
  }
  EXPECT_TRUE(Queued().empty());
}

TEST_F(GatherSiteRequestTest, AUrlWithALineBreakIsOneEscapedDebugLine) {
  StartQuiet();
  // The escapes decode to CR LF and a space in the site's name and to a line feed in the hash. In
  // the log the line breaks must come out as \x0D and \x0A text, while the space stays a space.
  const Reply r = Ask("GET", Target(Site("x%0D%0Aforged:%201"), "&manyVersionSHA1=a%0Ab"));
  ASSERT_TRUE(r.complete) << r.raw;
  const auto debug = Debug();
  int lines = 0;
  for (const std::string& line : debug) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    lines += line.rfind("QRNGather: urlValue=", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "QRNGather: urlValue=" + Site("x\\x0D\\x0Aforged: 1") + ", manyVersionSHA1=a\\x0Ab"),
            debug.end());
}

// Eight clients ask without pause while versions 8 to 40 are committed. A reply that took its
// status from one version and its list from the next, or met a folder already removed, would fail
// the comparison at the end.
TEST_F(GatherSiteRequestTest, ConcurrentRequestsDuringACommitEachGetOneWholeVersion) {
  const uint32_t id = MakeSite(Site("busy"), 7);
  ExpectVersions(7);
  StartQuiet();
  // Commits one after the other while requests keep coming: each version into a folder of its own, then
  // the folder of the version before removed, as a gather does. Every answer names one version and
  // carries that version's list, whichever commits it meets.
  constexpr uint32_t kLast = 40;
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::vector<std::future<std::vector<Reply>>> askers;
  for (int i = 0; i < 8; ++i)
    askers.push_back(std::async(std::launch::async, [&] {
      std::vector<Reply> replies;
      // At least one answer after the last commit.
      for (bool last = false; !last;) {
        last = done.load();
        replies.push_back(Ask("GET", Target(Site("busy"))));
        ++asked;
      }
      return replies;
    }));
  // An assertion that ends the test early still stops the askers before their futures wait for them.
  struct Stop {
    std::atomic<bool>& done;
    ~Stop() { done = true; }
  } stop{done};
  for (uint32_t version = 8; version <= kLast; ++version) {
    // Each commit waits for answers to be on their way, so that the commits meet requests on every machine.
    const int before = asked.load();
    ASSERT_TRUE(TestSupport::Eventually([&] { return asked.load() > before; })) << version;
    const FileLocation next = Folder(id, version);
    // The new folder is complete before the commit names it, and the old one goes after the
    // commit. In any other order a request could be sent to a folder without its list.
    Write(FileLocation(next, Ref("__sdirlist")), List(version, false));
    Write(FileLocation(next, Ref("__sdirlistc")), List(version, true));
    Write(FileLocation(next, Ref("__fullsite")), "x");
    state_->SuccessfulSiteGather(id, U8("done"), version, {}, VersionOrCRC(), next);
    fs::remove_all(Str(Folder(id, version - 1).PathRef()));
  }
  done = true;
  std::set<std::string> seen;
  for (auto& f : askers)
    for (const Reply& r : f.get()) {
      ASSERT_TRUE(r.complete) << r.raw;
      ASSERT_EQ(r.statusLine, "HTTP/1.1 200\r\n") << r.raw.substr(0, 400);
      const std::string status = r.Field("x-qrn-gather-mirror-status");
      ASSERT_EQ(status.rfind("1,", 0), 0u) << status;
      // "1,12" without its first two characters is "12", the version the body must be of.
      const uint32_t version = static_cast<uint32_t>(std::stoul(status.substr(2)));
      ASSERT_TRUE(version >= 7 && version <= kLast) << status;
      // The first line names the version the body is of; the whole body is compared.
      ASSERT_TRUE(r.body == List(version, false))
          << status << " with " << r.body.substr(0, r.body.find('\r'));
      EXPECT_EQ(r.Field("content-length"), std::to_string(r.body.size()));
      seen.insert(status);
    }
  // The answers after the last commit name it.
  EXPECT_EQ(seen.count("1," + std::to_string(kLast)), 1u);
}

// A location is turned into a URL by its components below the root. The root itself gives a single
// slash whether or not a trailing slash is asked for; for other locations the flag decides.
TEST(BuildSiteURLTest, NamesBelowTheRootBecomeThePathAndAnythingElseIsAnError) {
  const FileLocation root{U8("/srv/www")};
  struct Case {
    const char* location;
    bool trailingSlash;
    const char* url;
  };
  const Case cases[] = {
      {"/srv/www", true, "http://127.0.0.1:52311/"},
      {"/srv/www", false, "http://127.0.0.1:52311/"},
      {"/srv/www/kvmirror/kvsites/enterprisemirror_3_7", true,
       "http://127.0.0.1:52311/kvmirror/kvsites/enterprisemirror_3_7/"},
      {"/srv/www/kvmirror/__fullsite_ab", false, "http://127.0.0.1:52311/kvmirror/__fullsite_ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(Str(BuildSiteURL(root, FileLocation(Ref(c.location)), c.trailingSlash).Ref()), c.url);
  }
  // A folder left under an earlier root, a sibling and the file-system root: the walk ends in an error.
  for (const char* outside : {"/srv/old/kvmirror/x", "/srv/wwwx/a", "/", "/srv"}) {
    SCOPED_TRACE(outside);
    EXPECT_THROW(BuildSiteURL(root, FileLocation(Ref(outside)), false), LocationNotBelowWebRoot);
  }
}

// Each header is known under a hyphen and an underscore name, in any letter case. The hyphen name
// is preferred as long as it has a value: "first" wins over "signed", but an empty hyphen field
// gives way to the underscore one.
TEST(QRNGatherHeadersTest, ANonEmptyFieldWinsOverItsAliasWhichCountsEvenEmpty) {
  struct Case {
    const char* fields;
    const char* directory;
  };
  const Case cases[] = {
      {"x-kelvar-directory: \r\nx_kelvar_directory: signed\r\n", "signed"},
      {"X-Kelvar-Directory: first\r\nx_kelvar_directory: signed\r\n", "first"},
      {"x_kelvar_directory: signed\r\n", "signed"},
      {"x-kelvar-directory: \r\nx_kelvar_directory: \r\n", ""},
      {"x-other: 1\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const QRNGatherHeaders headers{HTTPHeaders(Ref(c.fields))};
    EXPECT_EQ(Str(headers.directory.Ref()), c.directory);
  }
  const QRNGatherHeaders all{HTTPHeaders(
      U8("x_kelvar_client_site_version: 4\r\nx-kelvar-client-site-many-version: 1,2\r\n"
         "x-kelvar-child-site-version: 3\r\nx-kelvar-client-valid: true\r\nUser-Agent: Kelvar QRNGather\r\n"
         "x_kelvar_last_server_date: d\r\n"))};
  EXPECT_EQ(Str(all.clientSiteVersion.Ref()), "4");
  EXPECT_EQ(Str(all.clientSiteManyVersion.Ref()), "1,2");
  EXPECT_EQ(Str(all.childSiteVersion.Ref()), "3");
  EXPECT_EQ(Str(all.clientValid.Ref()), "true");
  EXPECT_EQ(Str(all.userAgent.Ref()), "Kelvar QRNGather");
  EXPECT_EQ(Str(all.lastServerDate.Ref()), "d");
}

// The command is the last path component after decoding, so "%2dSiteVersion" becomes
// "-SiteVersion". Known words match in any letter case and keep their letters; unknown words, no
// word, or a component after the command give the site request.
TEST(QRNGatherCommandTest, TheLastComponentNamesTheCommandAndEverythingElseIsASiteRequest) {
  struct Case {
    const char* url;
    const char* command;
  };
  const Case cases[] = {
      {"/QRNGatherMirror/-version", "-version"},
      {"/QRNGatherMirror/-VERSION", "-VERSION"},
      {"/QRNGatherMirror/%2dSiteVersion?url=x", "-SiteVersion"},
      {"/cgi-bin/kventerprise/QRNGatherMirror.exe/-rootversion", "-rootversion"},
      {"/QRNGatherMirror/-foo", "-qrngather"},
      {"/QRNGatherMirror", "-qrngather"},
      {"/QRNGatherMirror/", "-qrngather"},
      {"/QRNGatherMirror/-version/x", "-qrngather"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Str(QRNGatherCommandOf(URL(Ref(c.url))).Ref()), c.command);
  }
  // Sorted by bytes, exact.
  const TokenTable<QRNGatherCommand>& table = QRNGatherCommands();
  // LookFor gives a pointer to the row's value, or null when the text is not in the table. The
  // index operator does not fail: a text without a row, such as "-QRNGather", yields the unknown
  // command, which is why capitals in a command end in status 6.
  EXPECT_EQ(table.LookFor(U8("-version")) != nullptr ? *table.LookFor(U8("-version")) : nullptr,
            &GatherVersionCommand);
  EXPECT_EQ(table.LookFor(U8("-VERSION")), nullptr);
  EXPECT_EQ(table[U8("-qrngather")], &GatherSiteCommand);
  EXPECT_EQ(table[U8("")], &GatherSiteCommand);
  EXPECT_EQ(table[U8("-QRNGather")], &GatherUnknownCommand);
  // Strictly less, so that two rows with the same text fail as well as rows out of order.
  for (const auto* row = table.begin(); row + 1 < table.end(); ++row)
    EXPECT_LT(std::string(row->text), std::string((row + 1)->text));
}

// Mailbox sites through the site request: the relay's own store for computer 5 (registered at 127.0.0.2)
// and computer 6 (registered through child relay 9 at 127.0.0.3), signed by a key of the test.
class MailboxSiteRequestTest : public QRNGatherMirrorPlugInTest {
protected:
  static constexpr uint64_t kOwn = 4711;
  static inline const Instant kEpoch = Instant::FromSeconds(1600000000);

  void SetUp() override {
    QRNGatherMirrorPlugInTest::SetUp();
    // Comes before the registrations, because they name this ID as the parent of computer 5 and of
    // relay 9.
    list_->OverrideLocalComputerID(kOwn);
    Register(kOwn, 0, "10.0.0.1");
    Register(5, kOwn, "127.0.0.2");
    Register(9, kOwn, "127.0.0.3", "&IsRelay=1");
    Register(6, 9, "10.0.0.7");
  }
  void Register(uint64_t id, uint64_t parent, const std::string& address, const std::string& more = "") {
    RegisterMeRequest request(
        URL(Ref("/x?Body=" + std::to_string(id) + "&ParentID=" + std::to_string(parent) + more)),
        HTTPHeaders());
    list_->Register(request, UTextToIPAddress(Ref(address)));
  }
  // The computer's mailbox as a gather commits it, its list signed as upstream signs it.
  void Store(uint64_t id, const ManyVersionOfSize<128u>& version) {
    // One key pair serves all the mailboxes of a test. The certificate goes where the store looks
    // for that of signer 9, the ID also given to each record; without it the store cannot produce
    // the list.
    if (!keys_) {
      keys_ = std::make_unique<TestSupport::TempDir>();
      ASSERT_EQ(
          TestSupport::CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=signer -days 2 "
                                     "-keyout " +
                                     (*keys_ / "key.pem") + " -out " + (*keys_ / "cert.pem") +
                                     " >/dev/null 2>&1 && echo made"),
          "made\n");
      const std::string certificate = Str(MailboxCertificateLocation(mailboxBase_, 9).PathRef());
      fs::create_directories(fs::path(certificate).parent_path());
      fs::copy_file(*keys_ / "cert.pem", certificate);
    }
    BIO* keyFile = BIO_new_file((*keys_ / "key.pem").c_str(), "r");
    ASSERT_NE(keyFile, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    BIO_free(keyFile);
    ASSERT_NE(key, nullptr);
    MailboxResponse stored(kEpoch);
    stored.Files[1] = MailboxServiceTesting::FileRecord(1, "one");
    MailboxComputer record = MailboxServiceTesting::ComputerRecord(id, version, 9, {1});
    stored.Computers.push_back(record);
    mailboxStore_->Commit(stored);
    const MailboxResponse kept = mailboxStore_->GetMailbox(id);
    OpenSSLHashReceiver hasher;
    HashMailboxDirList(hasher, 64, kEpoch, record.Timestamp, record.Version, record.References, kept.Files);
    record.Signature = SignMailbox(id, hasher.Value(), record.Timestamp, key);
    EVP_PKEY_free(key);
    stored.Computers = {record};
    mailboxStore_->Commit(stored);
    std::string document;
    StringReceiver receiver(document);
    WriteMailboxDirList(receiver, kEpoch, record.Timestamp, record.Version, record.References, kept.Files,
                        GetVDFNamedTextEncoding());
    documents_[id] = document;
  }
  // What openssl finds signed in the message, verified against the signer's own certificate.
  std::string Verified(const std::string& message) const {
    TestSupport::WriteFileBytes(*keys_ / "message.txt", message);
    return TestSupport::CommandOutput("openssl smime -verify -noverify -in " + (*keys_ / "message.txt") +
                                      " 2>/dev/null");
  }
  // python3's zlib over the wrapper's stream.
  std::string Unwrapped(const std::string& body) const {
    TestSupport::WriteFileBytes(*keys_ / "wrapped.bin", body);
    return TestSupport::CommandOutput(
        "python3 -c \"import sys, zlib; sys.stdout.buffer.write(zlib.decompress("
        "open(sys.argv[1], 'rb').read()[12:]))\" " +
        (*keys_ / "wrapped.bin"));
  }
  Reply AskMailbox(uint64_t id, const std::string& fields, const std::string& query = "") {
    return Ask("GET", Target(Site("mailboxsite" + std::to_string(id)), query), fields);
  }
  static std::string Target(const std::string& url, const std::string& more) {
    return std::string(kExePath) + "?url=" + url + more;
  }
  static std::string SHA1(const ManyVersionOfSize<128u>& version) {
    return Str(ManyVersionToSHA1(version).Ref());
  }
  static std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
  }
  std::unique_ptr<TestSupport::TempDir> keys_;
  std::map<uint64_t, std::string> documents_;
};

// Other than for a site of the gather state, a browser gets 404 here too, like an agent.
TEST_F(MailboxSiteRequestTest, AMailboxNotGatheredYetQueuesItsGatherAndAnswersAsToAnAgent) {
  Start();
  for (const char* agent : {"User-Agent: Mozilla/5.0\r\n", "User-Agent: Kelvar QRNGather\r\n", ""}) {
    SCOPED_TRACE(agent);
    const Reply r = AskMailbox(5, agent);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404\r\n");
    EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "19");
    EXPECT_NE(r.body.find("Site not yet available: initiating first gather of site."), std::string::npos);
    // One gather request: the service keeps a mailbox it was asked for for its next poll.
    EXPECT_EQ(mailbox_->TakeQueue().computerIDs, agent == std::string("User-Agent: Mozilla/5.0\r\n")
                                                     ? std::set<uint64_t>{5}
                                                     : std::set<uint64_t>{});
  }
  // The mailbox service's queue, not the gather state's.
  EXPECT_TRUE(state_->QueuedRequests().empty());
}

// Here "signed" selects the wrapper, not the signature: both replies carry a signed list. "Signed"
// with a capital is not the exact word and gives the plain form. The status line has "200 OK",
// since this reply goes out through the server's response and not through the endpoint's own head.
TEST_F(MailboxSiteRequestTest, TheSignedListGoesPlainOrWrappedWithTheFixedHead) {
  Store(5, Many({1, 4}));
  Start();
  const Reply plain = AskMailbox(5, "x-kelvar-directory: Signed\r\n");
  EXPECT_EQ(plain.statusLine, "HTTP/1.1 200 OK\r\n");
  // In the order of the response's header set; exactly one content type.
  std::vector<std::string> names;
  for (const auto& [name, value] : plain.fields)
    names.push_back(name);
  // Both lists are sorted, so the comparison ignores the order but still counts repeats: a second
  // content type or a missing Cache-Control would fail.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"Date",
                                    "MIME-Version",
                                    "Expires",
                                    "Pragma",
                                    "Cache-Control",
                                    "Cache-Control",
                                    "Content-type",
                                    "Strict-Transport-Security",
                                    "x-kelvar-directory-server-date",
                                    "x-qrn-gather-mirror-status",
                                    "x-qrn-http-local-addr",
                                    "Content-Length"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << plain.raw.substr(0, 600);
  EXPECT_EQ(plain.Field("Content-type"), "text/plain");
  EXPECT_EQ(plain.Field("x-kelvar-directory-server-date"), plain.Field("Date"));
  EXPECT_EQ(plain.Field("x-qrn-gather-mirror-status"), "1,0");
  EXPECT_EQ(plain.Field("x-qrn-http-local-addr"), "http://127.0.0.1:52311/mailbox/files/");
  EXPECT_EQ(plain.Field("Content-Length"), std::to_string(plain.body.size()));
  EXPECT_EQ(Verified(plain.body), documents_[5]);

  const Reply wrapped = AskMailbox(5, "x-kelvar-directory: signed\r\n");
  EXPECT_EQ(wrapped.statusLine, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(wrapped.Field("Content-type"), "application/octet-stream");
  EXPECT_EQ(wrapped.Field("Content-Length"), std::to_string(wrapped.body.size()));
  ASSERT_GT(wrapped.body.size(), 12u);
  EXPECT_EQ(wrapped.body.substr(0, 12), std::string("##SC001\0\0\0\0\0", 12));
  EXPECT_EQ(Verified(Unwrapped(wrapped.body)), documents_[5]);
}

// Each request also reports version 1,5, newer than the stored 1,4. A requester whose hash fits
// gets an empty body and its report is not looked at; the others get the list and leave one
// pending version.
TEST_F(MailboxSiteRequestTest, ARequesterHoldingTheLocalVersionGetsAnEmptyBody) {
  Store(5, Many({1, 4}));
  Start();
  struct Case {
    std::string query;
    bool upToDate;
  };
  // Only the SHA-1 decides, in any letter case; the client-valid header is not read for a mailbox.
  const Case cases[] = {
      {"&manyVersionSHA1=" + Upper(SHA1(Many({1, 4}))), true},
      {"&manyVersionSHA1=" + SHA1(Many({1, 4})), true},
      {"&manyVersionSHA1=" + SHA1(Many({1, 3})), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r =
        AskMailbox(5, "x-kelvar-client-valid: True\r\nx-kelvar-client-site-many-version: 1,5\r\n", c.query);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK\r\n");
    if (c.upToDate) {
      EXPECT_EQ(r.Field("Content-Length"), "0");
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Field("Content-type"), "text/plain");
      // Nothing reported for a requester that is up to date, even with a newer header.
      EXPECT_TRUE(mailbox_->TakeQueue().pendingVersions.empty());
    } else {
      EXPECT_EQ(Verified(r.body), documents_[5]);
      EXPECT_EQ(mailbox_->TakeQueue().pendingVersions.size(), 1u);
    }
  }
}

TEST_F(MailboxSiteRequestTest, AReportedVersionCountsOnlyFromTheComputerOrItsRelay) {
  Store(5, Many({1, 4}));
  Store(6, Many({1, 4}));
  Start();
  struct Case {
    uint64_t computer;
    std::string source;
    std::string reported;
    bool recorded;
  };
  const Case cases[] = {
      {5, "127.0.0.2", "1,5", true},  {5, "127.0.0.2", "1,4", false}, {5, "127.0.0.2", "0,9", false},
      {5, "127.0.0.2", "", false},    {5, "127.0.0.9", "1,5", false}, {6, "127.0.0.3", "1,5", true},
      {5, "127.0.0.3", "1,5", false}, {6, "127.0.0.2", "2", false},   {5, "127.0.0.1", "2,4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.computer) + " from " + c.source + ": " + c.reported);
    source_ = c.source;
    // Drops the lines of earlier rounds, so that the search below sees just this request's.
    Debug();
    const Reply r = AskMailbox(c.computer, "x-kelvar-client-site-many-version: " + c.reported + "\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(Verified(r.body), documents_[c.computer]);
    const std::vector<MailboxVersion> pending = mailbox_->TakeQueue().pendingVersions;
    if (c.recorded) {
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].ComputerID, c.computer);
      EXPECT_EQ(pending[0].Version, TextToManyVersion(TestSupport::Bytes(c.reported)));
    } else {
      EXPECT_TRUE(pending.empty());
    }
    // A newer claim from a host that may not make it leaves a debug line.
    const std::vector<std::string> debug = Debug();
    const bool dropped = std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
      return line.find("neither it nor its relay") != std::string::npos;
    });
    const bool newer = StrictlyDominates(TextToManyVersion(TestSupport::Bytes(c.reported)), Many({1, 4}));
    // The log line belongs to exactly one case, a newer version from the wrong address. An old or
    // equal version is dropped without a line, whoever sends it.
    EXPECT_EQ(dropped, newer && !c.recorded);
  }
}

TEST_F(MailboxSiteRequestTest, AListTheStoreCannotSignGivesTheEndpointsErrorAndNoPartOfTheList) {
  // The record is there, its signer's certificate is not: the list cannot be rebuilt.
  Store(5, Many({1, 4}));
  fs::remove(Str(MailboxCertificateLocation(mailboxBase_, 9).PathRef()));
  // The version is still readable without the certificate. The request therefore gets past the
  // check for a mailbox not gathered yet, and the error comes from building the list itself.
  ASSERT_EQ(mailbox_->LocalVersion(5), Many({1, 4}));
  Start();
  for (const char* kind : {"", "x-kelvar-directory: signed\r\n"}) {
    SCOPED_TRACE(kind);
    const Reply r = AskMailbox(5, kind);
    EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 500") << r.raw;
    // Neither the gather status nor the wrapper's mark may be among the bytes: the list has to be
    // complete before the first part of the reply is sent.
    EXPECT_EQ(r.raw.find("x-qrn-gather-mirror-status"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find("##SC001"), std::string::npos);
  }
}

} // namespace
