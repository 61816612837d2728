/*
 * Drives the requester against local peer servers and checks which attempts each usage value leads
 * to, when a failed https attempt is repeated over http, and what gets logged about it. The
 * fixture replaces the requester's clock with its own time, clears the remembered fallback sites
 * and attaches a recording log writer, so each test starts from the same state and undoes it
 * afterwards. Requests go out through one requester per test. Results are read from three sides:
 * the receiver or response, the peer's own list of requests, and the captured log lines.
 */
#include "net/HTTPRequester.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "crypto/CryptoTestSetUp.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/Curl.h"
#include "platform/Event.h"
#include "support/CertificateChainSupport.h"
#include "support/ParentPeerSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::DeploymentCertificates;
using TestSupport::ParentPeer;
using TestSupport::Ref;
using TestSupport::Str;

// A peer may close its connection while the requester is still writing. SIGPIPE would then end the
// whole test process by default; ignored, the write fails with an error instead.
class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
  }
};
// Registration has to happen before the tests run, so it hangs on the initializer of a global. The
// framework owns the object and deletes it; nothing here may delete it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class Body : public HTTPResponseReceiver {
public:
  void Start(HTTP::StatusCode s, const UStringRef<UTF8>&) override {
    status = s;
    ++starts;
  }
  // Binds the collector to the text member, so the body bytes end up there.
  DataReceiver& StartBody() override { return collector_(text); }
  HTTP::StatusCode status = 0;
  int starts = 0;
  std::string text;

private:
  StringReceiver collector_;
};

// Built from the string's own pointers: keep the string alive and unchanged while the result is in
// use.
ConstData Bytes(const std::string& s) {
  return ConstData(s.data(), s.data() + s.size());
}

// The clock, the fallback sites and the log manager are shared by the whole process, so what SetUp
// installs must be taken out again in TearDown.
class HTTPRequesterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(DeploymentCertificates::The().made);
    // A site remembered from an earlier test would turn the expected critical line into a debug
    // one.
    HTTPRequester::ResetFallbackSitesForTesting();
    // The lambda reads the member at each call, so a test moves time forward just by adding to it.
    HTTPRequester::SetClockForTesting([this] { return now_; });
    LogManager::The().AddWriter(&writer_);
  }
  void TearDown() override {
    // The log manager holds a pointer to a member and the clock captures this. Both must be
    // released before the fixture is destroyed.
    LogManager::The().RemoveWriter(&writer_);
    HTTPRequester::SetClockForTesting(nullptr);
    HTTPRequester::ResetFallbackSitesForTesting();
  }
  // The server is the test deployment's, which the base requester has no reason to trust.
  static HTTPRequestOptions Options(int32_t usage) {
    HTTPRequestOptions o;
    o.httpsMode = usage;
    o.verifyPeer = false;
    o.verifyHost = false;
    return o;
  }
  // The lines written while the call runs.
  template <class F>
  std::vector<std::string> Logged(F call) {
    return writer_.LinesDuring(call);
  }

  const DeploymentCertificates& pki_ = DeploymentCertificates::The();
  TestSupport::SettingsRoot settings_;
  TestSupport::RecordingLogWriter writer_{{"critical", "debug"}};
  // A fixed start keeps the hour arithmetic independent of the real time.
  Instant now_ = Instant::FromSeconds(2000000000);
  HTTPRequester requester_;
};

// Usages 0 and 3 leave an http URL as it is, while 1 and 2 send it over TLS. An https URL stays on
// TLS even with usage 0. The peer answers both schemes, so no row needs a second attempt.
TEST_F(HTTPRequesterTest, TheUsageDecidesTheSchemeAndTheAttempts) {
  const ParentPeer peer(pki_.serverCertificate, pki_.serverKey, "-");
  struct Case {
    int32_t usage;
    const char* scheme;
    std::vector<std::string> attempts; // the "tls=" of each request the peer saw
  };
  const Case cases[] = {
      {0, "http", {"tls=0"}}, {3, "http", {"tls=0"}},  {1, "http", {"tls=1"}},
      {2, "http", {"tls=1"}}, {2, "https", {"tls=1"}}, {0, "https", {"tls=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.usage) + " " + c.scheme);
    // One peer serves all rows; without this the requests of earlier rows would be counted again.
    peer.ClearRequests();
    Body body;
    requester_.Get(URL(Ref(peer.Url("/g/actionsite", c.scheme))), body, HTTPHeaders(), nullptr, false,
                   Options(c.usage));
    EXPECT_EQ(body.status, 200);
    const std::vector<std::string> seen = peer.Requests();
    // Must be fatal, because the loop below indexes the expected attempts by the number seen.
    ASSERT_EQ(seen.size(), c.attempts.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].substr(0, 5), c.attempts[i]);
  }
}

TEST_F(HTTPRequesterTest, AFailedHttpsAttemptIsRetriedOverHttpAndLoggedOncePerSiteAnHour) {
  // Started without a certificate, this peer speaks plain http, so a TLS handshake with it fails.
  const ParentPeer plain("-", "-", "-");
  const std::string url = plain.Url("/g/actionsite");
  const std::string https = plain.Url("/g/actionsite", "https");
  // The text between this start and the end below is the error of the TLS attempt. Its wording is
  // left open, so only both ends are compared.
  const std::string start = "HTTP gather for " + url + " was successful. HTTPS connection to {" + https +
                            "} was unsuccessful due to {";
  const std::string end = "}; retried using HTTP";
  auto get = [&] {
    Body body;
    requester_.Get(URL(Ref(url)), body, HTTPHeaders(), nullptr, false, Options(2));
    EXPECT_EQ(body.status, 200);
  };
  // A failed ASSERT leaves just this lambda, which must therefore return void; the test itself
  // goes on.
  auto expectOne = [&](const std::vector<std::string>& lines, const std::string& log) {
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = log + ":" + start;
    EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
  };
  expectOne(Logged(get), "critical");
  // Intervals are in microseconds, so this is one minute. The site is still remembered and the
  // same message drops to debug.
  now_ += TimeInterval(60LL * 1000000);
  expectOne(Logged(get), "debug");
  // Another site of the same server is new within the hour.
  Logged([&] {
    Body body;
    requester_.Get(URL(Ref(plain.Url("/g/opsite1"))), body, HTTPHeaders(), nullptr, false, Options(2));
  });
  // Now 3660 seconds after the critical line and 3600 after the debug one, so the site counts as
  // new again.
  now_ += TimeInterval(3600LL * 1000000);
  expectOne(Logged(get), "critical");
  // Every request reached the peer once over http; the https attempts ended in the handshake.
  EXPECT_EQ(plain.Requests().size(), 4u);
}

// The fallback's line names both URLs, never with the password the gather URL carries.
TEST_F(HTTPRequesterTest, TheFallbackLineNamesTheURLsWithoutUserInformation) {
  const ParentPeer plain("-", "-", "-");
  const std::string url = plain.Url("/g/actionsite");
  // Cuts the seven characters of the scheme and puts them back with the user information behind
  // them.
  const std::string withPassword = "http://u:secret@" + url.substr(std::string("http://").size());
  const std::vector<std::string> lines = Logged([&] {
    Body body;
    requester_.Get(URL(Ref(withPassword)), body, HTTPHeaders(), nullptr, false, Options(2));
    EXPECT_EQ(body.status, 200);
  });
  ASSERT_EQ(lines.size(), 1u);
  const std::string start = "critical:HTTP gather for " + url + " was successful. HTTPS connection to {" +
                            plain.Url("/g/actionsite", "https") + "} was unsuccessful due to {";
  EXPECT_EQ(lines[0].compare(0, start.size(), start), 0) << lines[0];
  // Searches the whole line, so the error text in the middle is covered too.
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
}

TEST_F(HTTPRequesterTest, FailuresThatAreNotRetried) {
  const ParentPeer plain("-", "-", "-");
  Body body;
  // Always https: the one failure reaches the caller.
  EXPECT_THROW(
      requester_.Get(URL(Ref(plain.Url("/g/actionsite"))), body, HTTPHeaders(), nullptr, false, Options(1)),
      curl::Error);
  // An https URL has no http to fall back to.
  EXPECT_THROW(requester_.Get(URL(Ref(plain.Url("/g/actionsite", "https"))), body, HTTPHeaders(), nullptr,
                              false, Options(2)),
               curl::Error);
  // Both handshakes failed before a request could be read, so the peer has recorded nothing.
  EXPECT_TRUE(plain.Requests().empty());
  // A stop request during the https attempt ends the request: no attempt over http.
  UnixPlatform::Event stop;
  // Set before the request starts, so the outcome does not depend on timing.
  stop.SetEvent();
  const EventInterruptor stopping(stop);
  HTTPRequestOptions options = Options(2);
  // The options hold a plain pointer; the interruptor and its event must outlive the call.
  options.interruptor = &stopping;
  const std::vector<std::string> lines = Logged([&] {
    EXPECT_THROW(
        requester_.Get(URL(Ref(plain.Url("/g/actionsite"))), body, HTTPHeaders(), nullptr, false, options),
        StopRequest);
  });
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(plain.Requests().empty());
}

// The query makes the peer answer 404 on both schemes. The TLS answer causes the second attempt,
// and the error of that one is what the caller gets.
TEST_F(HTTPRequesterTest, A404OverHttpsInAForm200IsRetriedAndTheSecondErrorPasses) {
  const ParentPeer peer(pki_.serverCertificate, pki_.serverKey, "-");
  try {
    requester_.Get(URL(Ref(peer.Url("/g/actionsite?s=404"))), false, HTTPHeaders(), Options(2));
    ADD_FAILURE() << "no error";
  } catch (const UnexpectedHTTPResponse& e) {
    EXPECT_EQ(e.StatusCode(), 404);
  }
  const std::vector<std::string> seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, 5), "tls=1");
  EXPECT_EQ(seen[1].substr(0, 5), "tls=0");
  // The collected form: status, fields and body of the answer.
  const HTTPResponse response =
      requester_.Get(URL(Ref(peer.Url("/g/actionsite?h=X-One:1"))), false, HTTPHeaders(), Options(0));
  EXPECT_EQ(response.GetStatus(), 200);
  EXPECT_EQ(Str(response.Headers().ValueOrEmpty(U8("X-One"))), "1");
  EXPECT_EQ(ParentPeer::Described(Str(response.GetBody()))["tls"], "0");
}

// The peer breaks the TLS connection part way through the upload, so the second attempt has to
// send the payload again from its first byte.
TEST_F(HTTPRequesterTest, APostCutOverHttpsArrivesWholeOverHttp) {
  const ParentPeer peer(pki_.serverCertificate, pki_.serverKey, "-");
  std::string payload(100 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7 + i / 251);
  HTTPHeaders headers;
  const HTTPResponse response = requester_.Post(URL(Ref(peer.Url("/g/actionsite?tlscut=20000"))),
                                                Bytes(payload), headers, nullptr, false, Options(2));
  const auto seen = ParentPeer::Described(Str(response.GetBody()));
  EXPECT_EQ(seen.at("tls"), "0");
  EXPECT_EQ(seen.at("length"), std::to_string(payload.size()));
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("tls=1"), std::string::npos);
  // The peer records -1 for the body that was cut off; the full length of 100 * 1024 shows up only
  // in the second request.
  EXPECT_NE(requests[0].find("length=-1"), std::string::npos);
  EXPECT_NE(requests[1].find("length=102400"), std::string::npos);
  // The same bytes as sent: the peer's digest against one made here.
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "payload", payload);
  const auto digest = TestSupport::RunCommand("sha256sum " + (dir / "payload"));
  // The command prints 64 hex digits followed by the file name, so only the digits are compared.
  EXPECT_EQ(digest.output.substr(0, 64), seen.at("sha256"));
}

TEST_F(HTTPRequesterTest, GetIntoAFileAndPostAFile) {
  const ParentPeer peer(pki_.serverCertificate, pki_.serverKey, "-");
  TestSupport::TempDir dir;
  const FileLocation target = TestSupport::Loc(dir / "answer");
  requester_.Get(URL(Ref(peer.Url("/g/x"))), target, Options(0));
  const auto written = TestSupport::RunCommand("cat " + (dir / "answer"));
  EXPECT_EQ(ParentPeer::Described(written.output)["target"], "/g/x");
  // The target already holds the first answer, so this shows that an error status does not empty
  // or overwrite it.
  EXPECT_THROW(requester_.Get(URL(Ref(peer.Url("/g/x?s=500"))), target, Options(0)), UnexpectedHTTPResponse);
  // The failed request left the earlier file as it was.
  EXPECT_EQ(TestSupport::RunCommand("cat " + (dir / "answer")).output, written.output);
  TestSupport::WriteFileBytes(dir / "upload", "twelve bytes");
  const HTTPResponse response = requester_.Post(URL(Ref(peer.Url("/g/up"))), TestSupport::Loc(dir / "upload"),
                                                HTTPHeaders(), Options(0));
  EXPECT_EQ(ParentPeer::Described(Str(response.GetBody()))["length"], "12");
}

} // namespace
