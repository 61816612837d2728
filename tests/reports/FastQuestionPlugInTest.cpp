/*
 * Tests the HTTP endpoint that hands out a stored question's text by id, running a real server and
 * asking it with curl or over a raw connection. Questions go into the process's shared store, and
 * the plug-in registered with the server answers from there. The tests follow its checks in order:
 * the id parameter, the method, the client certificate if the endpoint authenticates, and whether
 * a text is held. The last test needs no server and looks at how the plug-in finds its parent's
 * URL.
 */
#include "reports/fastquery/FastQuestionPlugIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigurationString.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "reports/fastquery/FastQuestionCollection.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

using Answer = HTTPServerTesting::CurlAnswer;

class FastQuestionPlugInTest : public HTTPServerTesting::ServerLoop {
protected:
  void SetUp() override { LogManager::The().AddWriter(&writer_); }
  void TearDown() override {
    // The server stops first, so no request is still using the log writer or the shared store when
    // they are cleaned up.
    Stop();
    LogManager::The().RemoveWriter(&writer_);
    FastQuestionCollection::The().CleanUpQueues(Instant::Earliest(), 0);
  }
  void StartWith(bool authenticating) {
    // The plug-in has to be in the registry before the server starts.
    registry_.Register(std::make_unique<RelayFastQuestionPlugIn>(authenticating, requester_));
    Start();
  }
  static void Hold(uint32_t id, const std::string& text) {
    // The id must not be held yet, as a second add is refused. A failing ASSERT here leaves only
    // this helper; the test itself goes on.
    ASSERT_TRUE(FastQuestionCollection::The().AddFastQuestion(
        SerializedFastQuestion(id, 1, Ref(text), std::nullopt)));
  }
  // curl's view of the exchange: status, the client status header and the body.
  Answer Fetch(const std::string& query, const std::string& method = "GET") {
    // The quotes keep the shell from acting on the & in a query such as "?x=1&query-id=7". The -i
    // puts the status and headers into the output, where ReadCurlAnswer finds them.
    const std::string out = Curl("-i -X " + method + " '" + Url("/retrieve-query-content" + query) + "'" +
                                 (method == "POST" ? " --data-binary body" : ""));
    return HTTPServerTesting::ReadCurlAnswer(out);
  }
  // The "debug" lines of the log written while the call ran.
  template <class F>
  std::vector<std::string> Logged(F call) {
    return writer_.LinesDuring(call);
  }

  TestSupport::RecordingLogWriter writer_{{"debug"}};
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event requesterStop_;
  // Built from the three members above, so it must stay below them: members are initialised in the
  // order of their declaration.
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
};

TEST_F(FastQuestionPlugInTest, AHeldQuestionIsServedAsOftenAsAsked) {
  Hold(17, "Q: what is the name of the computer?");
  Hold(7, "seven");
  StartWith(false);
  // The second round shows that serving a question does not take it out of the store.
  for (int round = 0; round < 2; ++round) {
    const Answer a = Fetch("?query-id=17");
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.clientStatus, "1");
    EXPECT_EQ(a.body, "Q: what is the name of the computer?");
  }
  // Leading zeros are allowed and the number is read as decimal, so 007 finds id 7.
  EXPECT_EQ(Fetch("?query-id=007").body, "seven");
  EXPECT_EQ(Fetch("?x=1&query-id=7").body, "seven");
}

TEST_F(FastQuestionPlugInTest, TheParameterIsTestedBeforeTheMethod) {
  Hold(17, "text");
  StartWith(false);
  const struct {
    const char* query;
    const char* method;
    const char* status;
    const char* body;
  } cases[] = {
      {"", "GET", "400", "\r\nError: no question ID specified\r\n"},
      {"?queryid=17", "GET", "400", "\r\nError: no question ID specified\r\n"},
      {"", "POST", "400", "\r\nError: no question ID specified\r\n"},
      {"?query-id=17", "POST", "405", "Only GETs are allowed"},
      {"?query-id=17", "PUT", "405", "Only GETs are allowed"},
  };
  // A POST without an id gets 400, not 405, which shows the order of the two tests. The client
  // status is "0" for each refusal, against "1" for a served question.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    const Answer a = Fetch(c.query, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.clientStatus, "0");
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(FastQuestionPlugInTest, AQuestionNotHeldOrEmptyIs503WithADebugLine) {
  Hold(4, "");
  StartWith(false);
  // Id 4 is held with an empty text and 5 is not held at all; looking up either gives an empty
  // text, so the answers are the same. 4294967295 is the largest id that can be read, so it gets
  // as far as the lookup.
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"?query-id=4", "4"}, {"?query-id=5", "5"}, {"?query-id=4294967295", "4294967295"}}) {
    const std::string& query = c.first;
    SCOPED_TRACE(query);
    Answer a;
    const std::vector<std::string> lines = Logged([&] { a = Fetch(query); });
    EXPECT_EQ(a.status, "503");
    EXPECT_EQ(a.clientStatus, "0");
    EXPECT_EQ(a.body, "No query available for the required id");
    EXPECT_EQ(lines, std::vector<std::string>{
                         "debug:Error: No query available for a client requesting query id = " + c.second});
  }
}

// No HTTP answer at all: the framework logs the failure and resets the connection.
TEST_F(FastQuestionPlugInTest, AnIdThatIsNoUnsignedNumeralResetsTheConnection) {
  Hold(1, "one");
  StartWith(false);
  // 4294967296 is one more than 32 bits hold, and "%201" decodes to a space before the 1, which is
  // not skipped.
  for (const char* id : {"", "-1", "+1", "4294967296", "1x", "0x1", "%201"}) {
    SCOPED_TRACE(id);
    // Cleared for each id, so that the one critical line awaited below belongs to this request.
    logger_.Clear();
    // Sent raw because there is no answer for curl to show: what counts is the empty response and
    // the state of the connection.
    const HTTPServerTesting::RawResult r =
        Raw("GET /retrieve-query-content?query-id=" + std::string(id) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.response, "");
    EXPECT_NE(r.state, "open");
    EXPECT_EQ(AwaitStarting("critical", {"Uncaught exception in plugin retrieve-query-content with client "
                                         "127.0.0.1: "}),
              1u);
  }
  // The connection is the only casualty.
  EXPECT_EQ(Fetch("?query-id=1").body, "one");
}

// The flag alone: a plain connection carries no verdict of a valid certificate, so a held question is
// refused, after the parameter and method tests.
TEST_F(FastQuestionPlugInTest, AnAuthenticatingEndpointWantsAValidCertificate) {
  Hold(17, "text");
  StartWith(true);
  // The question is held, so the certificate alone is the reason for the refusal.
  const Answer refused = Fetch("?query-id=17");
  EXPECT_EQ(refused.status, "403");
  EXPECT_EQ(refused.clientStatus, "0");
  EXPECT_EQ(refused.body, "Invalid existing certificate for retrieve-query-content");
  EXPECT_EQ(Fetch("").status, "400");
  EXPECT_EQ(Fetch("?query-id=17", "POST").status, "405");
}

TEST_F(FastQuestionPlugInTest, TheParentURLIsTheGivenOneOrTheClientRegisterSetting) {
  // With neither a URL given nor the setting written, there is no parent.
  EXPECT_FALSE(RelayFastQuestionPlugIn(false, requester_).ParentURL());
  const URL given(U8("http://parent.example:52311/x"));
  // A given URL is used as it stands, its path "/x" included.
  EXPECT_EQ(Str(RelayFastQuestionPlugIn(false, given, requester_).ParentURL()->UTextWithFragment()),
            "http://parent.example:52311/x");
  ConfigurationString(ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"),
                      U8("ParentRelayURL"), U8(""))
      .Set(U8("http://parent.example:52311/cgi-bin/kventerprise/clientregister.exe?a=1#f"));
  // From the setting only scheme, host and port are kept; the path, the query "a=1" and the
  // fragment "f" give way to this endpoint's own path.
  const std::optional<URL> parent = RelayFastQuestionPlugIn(true, requester_).ParentURL();
  ASSERT_TRUE(parent);
  EXPECT_EQ(Str(parent->UTextWithFragment()), "http://parent.example:52311/retrieve-query-content");
}

} // namespace
