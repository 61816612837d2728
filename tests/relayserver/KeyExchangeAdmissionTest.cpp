// The key-exchange and certificate-update endpoints behind the relay's own admission on an authenticating
// relay: the server lets every TLS caller through to them, and the verdict it keeps on the connection (with
// the ComputerID of a verified certificate) decides what reaches the python3 parent. curl is the client,
// 127.0.0.2 a host elsewhere.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/RelayClientCertUpdatePlugIn.h"
#include "diagnostics/RelayKeyExchangePlugIn.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "relayserver/RelayHTTPServer.h"
#include "relayserver/RelayHTTPServerTestSupport.h"
#include "support/PeerProcess.h"

namespace {

using namespace RelayServerTesting;

// The ComputerID of the connection's verified certificate, as the start-up reads it.
std::optional<uint64_t> Certified(const ConnectedSocket& connection) {
  if (!connection.IsSSL() || !connection.CertificateFoundValid())
    return std::nullopt;
  try {
    return ComputerIDOfCertificate(connection.GetClientCertificate().Get());
  } catch (...) {
    return std::nullopt;
  }
}

class KeyExchangeAdmissionTest : public RelayServerTest {
protected:
  void SetUp() override {
    RelayServerTest::SetUp();
    TestSupport::WriteFileBytes(script_, "{\"status\": 200, \"body\": \"from the parent\"}");
  }
  void StartRelay() {
    const std::string parent = "http://127.0.0.1:" + std::to_string(parent_.Port());
    registry_.Register(std::make_unique<RelayKeyExchangePlugIn>(
        true, U8(""), Loc(data_ / "none"), URL(Ref(parent + "/key-exchange")), requester_));
    registry_.Register(std::make_unique<RelayClientCertUpdatePlugIn>(
        true, URL(Ref(parent + "/update-client-certificate")), requester_, &Certified));
    Start(true, false);
  }
  std::size_t Forwarded() const {
    return TestSupport::Exists(log_) ? TestSupport::ReadFileBytes(log_).size() : 0;
  }

  TestSupport::TempDir parentDir_;
  std::string script_ = parentDir_ / "script.json";
  std::string log_ = parentDir_ / "requests.log";
  TestSupport::PeerProcess parent_{
      {"python3", TestSupport::SupportFile("test_parent.py"), "register", "-", "-", script_, log_},
      "the python3 parent"};
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event requesterStop_;
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
};

TEST_F(KeyExchangeAdmissionTest, OnlyAVerifiedCertificateExchangesAndUpdatesItsOwnCertificate) {
  StartRelay();
  const std::string post = "-X POST --data-binary exchange";
  const struct {
    const char* name;
    const char* from;
    const char* certificate;
    const char* path;
    std::string extra;
    const char* code;
    const char* body;
  } cases[] = {
      {"exchange, verified, not a descendant", "127.0.0.2", "computer6", "key-exchange", post, "200",
       "from the parent"},
      {"exchange, server signing", "127.0.0.2", "signing", "key-exchange", post, "200", "from the parent"},
      {"exchange without certificate", "127.0.0.2", "", "key-exchange", post, "403",
       "Key-exchanges are not allowed on authenticating relays"},
      {"exchange, foreign CA", "127.0.0.1", "foreign", "key-exchange", post, "403",
       "Key-exchanges are not allowed on authenticating relays"},
      {"update of its own certificate", "127.0.0.2", "computer6", "update-client-certificate?computer-id=6",
       "", "200", "from the parent"},
      {"update of another's", "127.0.0.2", "computer6", "update-client-certificate?computer-id=5", "", "403",
       "Invalid existing certificate for update-client-certificate"},
      {"update with a padded ID", "127.0.0.2", "computer6", "update-client-certificate?computer-id=06", "",
       "403", "Invalid existing certificate for update-client-certificate"},
      {"update, no ComputerID in the certificate", "127.0.0.2", "signing",
       "update-client-certificate?computer-id=1", "", "403",
       "Invalid existing certificate for update-client-certificate"},
      {"update without certificate", "127.0.0.1", "", "update-client-certificate?computer-id=6", "", "403",
       "Invalid existing certificate for update-client-certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Forwarded();
    const Answer answer = Get("https", c.path, c.from, c.certificate, c.extra);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(Forwarded() > before, std::string(c.code) == "200");
  }
  // Plain HTTP stays refused by the server itself on an authenticating relay.
  const std::size_t before = Forwarded();
  EXPECT_NE(Get("http", "key-exchange", "127.0.0.1", "", post).body, "from the parent");
  EXPECT_EQ(Forwarded(), before);
  EXPECT_FALSE(failed_);
}

} // namespace
