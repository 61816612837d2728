// The fast query endpoint behind the relay's own admission on an authenticating relay: the verdict the
// server keeps on the connection decides what a loopback caller gets, and a caller from elsewhere without a
// valid certificate never reaches the endpoint. curl is the client, 127.0.0.2 a peer from elsewhere.

#include <gtest/gtest.h>

#include <string>

#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "relayserver/RelayHTTPServerTestSupport.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "reports/fastquery/FastQuestionPlugIn.h"

namespace {

using namespace RelayServerTesting;

constexpr const char* kRefused = "Invalid existing certificate for retrieve-query-content";

class FastQuestionAdmissionTest : public RelayServerTest {
protected:
  void TearDown() override {
    RelayServerTest::TearDown();
    FastQuestionCollection::The().CleanUpQueues(Instant::Earliest(), 0);
  }

  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event requesterStop_;
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
};

TEST_F(FastQuestionAdmissionTest, OnAnAuthenticatingRelayOnlyAVerifiedConnectionGetsTheQuestion) {
  ASSERT_TRUE(FastQuestionCollection::The().AddFastQuestion(
      SerializedFastQuestion(17, 1, U8("the question"), std::nullopt)));
  registry_.Register(std::make_unique<RelayFastQuestionPlugIn>(true, requester_));
  Start(true, false);
  const struct {
    const char* name;
    const char* from;
    const char* certificate;
    const char* path;
    const char* code;
    const char* body; // "" where the server's own page answers: the endpoint did not run
  } cases[] = {
      {"this host without certificate", "127.0.0.1", "", "retrieve-query-content?query-id=17", "403",
       kRefused},
      {"this host without certificate, no id", "127.0.0.1", "", "retrieve-query-content", "400",
       "\r\nError: no question ID specified\r\n"},
      {"this host, foreign CA", "127.0.0.1", "foreign", "retrieve-query-content?query-id=17", "403",
       kRefused},
      {"this host, a verified certificate", "127.0.0.1", "computer6", "retrieve-query-content?query-id=17",
       "200", "the question"},
      {"this host, server signing", "127.0.0.1", "signing", "retrieve-query-content?query-id=17", "200",
       "the question"},
      {"elsewhere, foreign CA", "127.0.0.2", "foreign", "retrieve-query-content?query-id=17", "403", ""},
      {"elsewhere, foreign CA, no id", "127.0.0.2", "foreign", "retrieve-query-content", "403", ""},
      {"elsewhere without certificate", "127.0.0.2", "", "retrieve-query-content?query-id=17", "403", ""},
      {"elsewhere, not a descendant", "127.0.0.2", "computer6", "retrieve-query-content?query-id=17", "403",
       ""},
      {"elsewhere, a descendant", "127.0.0.2", "computer5", "retrieve-query-content?query-id=17", "200",
       "the question"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Get("https", c.path, c.from, c.certificate, "-i");
    EXPECT_EQ(answer.code, c.code) << answer.body;
    const std::size_t head = answer.body.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << answer.body;
    const std::string fields = answer.body.substr(0, head);
    const std::string body = answer.body.substr(head + 4);
    if (*c.body != '\0') {
      EXPECT_EQ(body, c.body);
      EXPECT_NE(
          fields.find(std::string("x-kelvar-itclient-status: ") + (std::string(c.code) == "200" ? "1" : "0")),
          std::string::npos)
          << fields;
    } else {
      EXPECT_EQ(body.find(kRefused), std::string::npos) << body;
      EXPECT_EQ(fields.find("x-kelvar-itclient-status"), std::string::npos) << fields;
    }
  }
  EXPECT_FALSE(failed_);
}

// Without authenticating mode the server checks nothing and the endpoint serves every caller.
TEST_F(FastQuestionAdmissionTest, WithoutAuthenticatingModeEveryCallerGetsTheQuestion) {
  ASSERT_TRUE(FastQuestionCollection::The().AddFastQuestion(
      SerializedFastQuestion(17, 1, U8("the question"), std::nullopt)));
  registry_.Register(std::make_unique<RelayFastQuestionPlugIn>(false, requester_));
  Start(false, false);
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const Answer answer = Get(scheme, "retrieve-query-content?query-id=17", "127.0.0.2", "foreign");
    EXPECT_EQ(answer.code, "200");
    EXPECT_EQ(answer.body, "the question");
  }
}

} // namespace
