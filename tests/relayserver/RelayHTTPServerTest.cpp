// The relay's server on loopback: admission by TLS client certificate, the take-over of kept-open
// connections into their table and the epoch clean-up, with curl and a python3 TLS client that keeps its
// connection as the clients and 127.0.0.2 as a peer from elsewhere.

#include "relayserver/RelayHTTPServer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationString.h"
#include "core/Numerals.h"
#include "crypto/CertificateStore.h"
#include "crypto/X509Files.h"
#include "relayserver/RelayHTTPServerTestSupport.h"

namespace {

using namespace RelayServerTesting;

struct AdmissionCase {
  const char* name;
  const char* scheme;
  const char* from;
  const char* certificate; // deployment base, "" for none
  const char* path;
  const char* code; // "000": the connection ends without an answer
};

class RelayHTTPServerTest : public RelayServerTest {
protected:
  void Expect(const std::vector<AdmissionCase>& cases) {
    for (const AdmissionCase& c : cases) {
      const Answer answer = Get(c.scheme, c.path, c.from, c.certificate);
      EXPECT_EQ(answer.code, c.code) << c.name << "\n" << answer.body;
    }
  }
};

TEST_F(RelayHTTPServerTest, AuthenticatingModeAdmitsByTransportPeerAndCertificate) {
  Start(true, false);
  Expect({
      {"plain from this host", "http", "127.0.0.1", "", "strict", "403"},
      {"TLS from this host without certificate", "https", "127.0.0.1", "", "strict", "200"},
      {"TLS from this host, a file", "https", "127.0.0.1", "", "file.txt", "200"},
      {"plain from elsewhere, certificate waived", "http", "127.0.0.2", "", "nocert", "403"},
      {"no certificate, certificate waived", "https", "127.0.0.2", "", "nocert", "200"},
      {"no certificate", "https", "127.0.0.2", "", "strict", "403"},
      {"descendant", "https", "127.0.0.2", "computer5", "strict", "200"},
      {"descendant, a file", "https", "127.0.0.2", "computer5", "file.txt", "200"},
      {"not a descendant", "https", "127.0.0.2", "computer6", "strict", "403"},
      {"not a descendant, descendant waived", "https", "127.0.0.2", "computer6", "nodesc", "200"},
      {"not a descendant, a file", "https", "127.0.0.2", "computer6", "file.txt", "403"},
      {"expired but chaining to the signers", "https", "127.0.0.2", "expired", "strict", "200"},
      {"foreign CA", "https", "127.0.0.2", "foreign", "nodesc", "403"},
      {"server signing", "https", "127.0.0.2", "signing", "file.txt", "200"},
      {"no computer ID, descendant waived", "https", "127.0.0.2", "noid", "nodesc", "200"},
      {"no computer ID", "https", "127.0.0.2", "noid", "strict", "000"},
  });
  EXPECT_FALSE(failed_);
}

TEST_F(RelayHTTPServerTest, OnlyThisDeploymentsOwnerOrTheClientCAVouchesForAClient) {
  const AutoX509 clientCA = ReadX509File(Loc(Deployment::The().dir / "clientca.pem"));
  Start(true, false, clientCA.Get());
  Expect({
      {"this deployment's computer", "https", "127.0.0.2", "computer5", "strict", "200"},
      {"this deployment's server signing", "https", "127.0.0.2", "signing", "file.txt", "200"},
      {"another owner's computer", "https", "127.0.0.2", "othercomputer5", "strict", "403"},
      {"another owner's computer, descendant waived", "https", "127.0.0.2", "othercomputer5", "nodesc",
       "403"},
      {"another owner's server signing", "https", "127.0.0.2", "othersigning", "file.txt", "403"},
      {"a CA under the root", "https", "127.0.0.2", "rootcomputer5", "nodesc", "403"},
      {"the client CA's computer, issuer not presented", "https", "127.0.0.2", "clientcomputer5", "strict",
       "200"},
      {"a server-signing name under the client CA", "https", "127.0.0.2", "clientsigning", "file.txt", "403"},
      {"a server-signing name under the client CA, descendant waived", "https", "127.0.0.2", "clientsigning",
       "nodesc", "200"},
  });
  EXPECT_FALSE(failed_);
}

TEST_F(RelayHTTPServerTest, WithoutAClientCAItsLeavesAreStrangers) {
  Start(true, false);
  Expect({
      {"the client CA's computer", "https", "127.0.0.2", "clientcomputer5", "nodesc", "403"},
      {"the client CA's leaf, issuer presented", "https", "127.0.0.2", "clientsigning", "nodesc", "403"},
      {"this deployment's computer", "https", "127.0.0.2", "computer5", "strict", "200"},
  });
}

TEST_F(RelayHTTPServerTest, WithoutAuthenticatingOnlyHttpsOnlyEndpointsAreChecked) {
  Start(false, true);
  Expect({
      {"plain to an HTTPS-only endpoint", "http", "127.0.0.1", "", "OpenPersistentConnection", "403"},
      {"server signing to an HTTPS-only endpoint", "https", "127.0.0.2", "signing",
       "OpenPersistentConnection", "200"},
      {"descendant to an HTTPS-only endpoint", "https", "127.0.0.2", "computer5", "OpenPersistentConnection",
       "200"},
      {"not a descendant to an HTTPS-only endpoint", "https", "127.0.0.2", "computer6",
       "OpenPersistentConnection", "403"},
      {"plain from elsewhere to another endpoint", "http", "127.0.0.2", "", "strict", "200"},
      {"plain from elsewhere, a file", "http", "127.0.0.2", "", "file.txt", "200"},
      {"foreign CA to another endpoint", "https", "127.0.0.2", "foreign", "strict", "200"},
  });
}

TEST_F(RelayHTTPServerTest, TrustAnchorsAreTheMastheadSignersRootRegistrarAndOwner) {
  Start(false, true);
  ASSERT_TRUE(server_->RequireClientCertificate());
  EXPECT_EQ(X509StackCount(server_->TrustedStack()), 3);
  const Deployment& d = Deployment::The();
  for (const char* base : {"root", "registrar", "owner"}) {
    AutoX509 certificate = ReadX509File(Loc(d.dir / (std::string(base) + ".pem")));
    EXPECT_TRUE(X509_STOREContains(server_->TrustedStore(), certificate.Get())) << base;
  }
}

TEST_F(RelayHTTPServerTest, WithoutCertificatesAskedForNoMastheadIsLoaded) {
  ::setenv("QRNClientActionMastheadPath", (data_ / "missing.avdm").c_str(), 1);
  Start(false, false);
  EXPECT_FALSE(server_->RequireClientCertificate());
  EXPECT_EQ(server_->TrustedStore(), nullptr);
  // An HTTPS-only endpoint then admits no one from elsewhere.
  EXPECT_EQ(Get("https", "OpenPersistentConnection", "127.0.0.2", "signing").code, "403");
  EXPECT_EQ(Get("http", "strict").code, "200");
}

TEST_F(RelayHTTPServerTest, AMastheadThatDoesNotVerifyEndsConstruction) {
  const std::string bad = data_ / "bad.avdm";
  std::string text = TestSupport::ReadFileBytes(Deployment::The().masthead);
  text.replace(text.find("The deployment."), 15, "The deploymenT.");
  TestSupport::WriteFileBytes(bad, text);
  ::setenv("QRNClientActionMastheadPath", bad.c_str(), 1);
  EXPECT_ANY_THROW(Start(true, false));
}

TEST_F(RelayHTTPServerTest, KeptOpenConnectionHeaders) {
  Start(false, false);
  EXPECT_EQ(Get("http", "strict", "127.0.0.1", "", "-H 'x-qrn-dmz-persistent-header: 1'").code, "403");
  EXPECT_EQ(Get("http", "file.txt", "127.0.0.2", "", "-H 'x-qrn-dmz-persistent-header;'").code, "403");
  // With kept-open connections switched off ("Enabled" 0) the request is served by its path, and TLS
  // peers are not asked for certificates.
  EXPECT_FALSE(server_->RequireClientCertificate());
  const Answer answer = Get("http", "strict", "127.0.0.1", "", "-H 'x-qrn-persistent-header: 1'");
  EXPECT_EQ(answer.code, "200");
  EXPECT_EQ(answer.body, "strict");
  EXPECT_EQ(table_->GetNumberOfConnections(), 0u);
}

const std::string kHeartbeatFrame("\x01\0\0\0\x09\0\0\0HEARTBEAT", 17);

TEST_F(RelayHTTPServerTest, ATakenOverConnectionLeavesTheLoopAndCarriesTheTablesMessagesAfterItsAnswer) {
  EnablePersistentConnections();
  Start(false, false);
  // Holding connections asks TLS peers for their certificates.
  EXPECT_TRUE(server_->RequireClientCertificate());
  // After its answer the client sends a request the loop would answer if it still read the connection.
  KeptClient& client =
      Keep("127.0.0.2", "computer42", {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: 42"},
           "GET /file.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(client.WaitForHead(), "HTTP/1.1 200 OK") << client.Received();
  const std::string head = client.Received();
  EXPECT_NE(head.find("\r\nx-kelvar-persistent-hb-frequency: 600\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  EXPECT_TRUE(DebugLogged("Added persistent connection to 42 is relay 0"));
  const std::shared_ptr<KeptConnection> kept = table_->FindConnectedSocketByComputerID({42, false});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(table_->GetNumberOfConnections(), 1u);

  // The loop goes on serving others meanwhile; the kept connection gets exactly the table's frame after the
  // answer, nothing for its request, and it stays open: neither the loop's read limit nor the request
  // closes it.
  EXPECT_EQ(Get("https", "nocert").code, "200");
  ASSERT_TRUE(table_->SendRelayNotification({42, false}, PersistentRelayHeartbeatMessage()));
  ASSERT_TRUE(TestSupport::Eventually([&] { return client.Received().size() >= head.size() + 17; }));
  EXPECT_EQ(client.Received(), head + kHeartbeatFrame);
  EXPECT_FALSE(client.Ended());

  // Only the table closes it.
  table_->RemoveConnectedSockets({42, false}, kept);
  EXPECT_TRUE(TestSupport::Eventually([&] { return client.Ended(); }));
  EXPECT_EQ(table_->GetNumberOfConnections(), 0u);
  EXPECT_FALSE(failed_);
}

TEST_F(RelayHTTPServerTest, TakeOverAnswersByAdmissionCertificateAndTable) {
  EnablePersistentConnections();
  Start(false, false);
  const struct {
    const char* name;
    const char* from;
    const char* certificate;
    std::vector<std::string> headers;
    const char* status; // "": the connection ends without an answer
    const char* line;   // a debug line it writes, or ""
    uint32_t entries;   // the table's entries afterwards
  } cases[] = {
      {"another computer than the certificate's",
       "127.0.0.2",
       "computer42",
       {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: 43"},
       "HTTP/1.1 500 Internal Server Error",
       "",
       0},
      {"no computer ID",
       "127.0.0.2",
       "computer42",
       {"x-qrn-persistent-header: 1"},
       "HTTP/1.1 500 Internal Server Error",
       "Failed adding a persistent connection because no ComputerID was provided in request.",
       0},
      {"a computer ID that is no numeral",
       "127.0.0.2",
       "computer42",
       {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: abc"},
       "",
       "",
       0},
      {"a computer ID beyond 64 bits",
       "127.0.0.2",
       "computer42",
       {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: 18446744073709551616"},
       "",
       "",
       0},
      {"no certificate from elsewhere",
       "127.0.0.2",
       "",
       {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: 42"},
       "HTTP/1.1 403 Forbidden",
       "",
       0},
      {"not a descendant",
       "127.0.0.2",
       "computer6",
       {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: 6"},
       "HTTP/1.1 403 Forbidden",
       "",
       0},
      {"a registered child relay",
       "127.0.0.2",
       "relay77",
       {"x-qrn-persistent-header: 1", "x-qrn-persistentrelay-header: 1", "x-kelvar-itclient-computerid: 77"},
       "HTTP/1.1 200 OK",
       "Added persistent connection to 77 is relay 1",
       1},
      {"this host, held to no certificate",
       "127.0.0.1",
       "",
       {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: 43"},
       "HTTP/1.1 200 OK",
       "Added persistent connection to 43 is relay 0",
       2},
      {"the client taken over again: its old connection goes",
       "127.0.0.1",
       "",
       {"x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: 43"},
       "HTTP/1.1 200 OK",
       "Removed existing persistent connection to client 43 before adding new connection",
       2},
  };
  for (const auto& c : cases) {
    KeptClient& client = Keep(c.from, c.certificate, c.headers);
    EXPECT_EQ(client.WaitForHead(), c.status) << c.name << "\n" << client.Received();
    if (*c.status == '\0') {
      EXPECT_TRUE(TestSupport::Eventually([&] { return client.Ended(); })) << c.name;
      EXPECT_EQ(client.Received(), "") << c.name;
    }
    if (*c.line != '\0') {
      EXPECT_TRUE(DebugLogged(c.line)) << c.name;
    }
    EXPECT_EQ(table_->GetNumberOfConnections(), c.entries) << c.name;
  }
  EXPECT_EQ(table_->FindConnectedSocketByComputerID({43, false}) != nullptr, true);
  EXPECT_EQ(table_->FindConnectedSocketByComputerID({77, true}) != nullptr, true);
  EXPECT_EQ(table_->FindConnectedSocketByComputerID({42, false}), nullptr);
  // Plain HTTP is refused whoever asks.
  EXPECT_EQ(Get("http", "strict", "127.0.0.1", "",
                "-H 'x-qrn-persistent-header: 1' -H 'x-kelvar-itclient-computerid: 42'")
                .code,
            "403");
  EXPECT_EQ(table_->GetNumberOfConnections(), 2u);
  EXPECT_FALSE(failed_);
}

TEST_F(RelayHTTPServerTest, AnEpochChangeCleansUpOnceAndCutsServerMadeResponses) {
  SetEpochs("5", "5");
  configuration_.ThrottleKBPS = 1;
  Start(false, false);
  EXPECT_EQ(Get("http", "strict").code, "200");
  // The masthead the server was given is refreshed before the check.
  EXPECT_GE(refreshes.load(), 1);

  // A slow download from elsewhere (the throttle spares this host), cut by the clean-up.
  std::string downloadOut;
  std::thread download([&] {
    downloadOut = RunCommand("curl -s --max-time 60 --interface 127.0.0.2 -o /dev/null -w '%{size_download} "
                             "%{http_code}' http://127.0.0.1:" +
                             std::to_string(port_) + "/big.bin")
                      .output;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SetEpochs("6", "5");
  std::thread second([&] { EXPECT_EQ(Get("http", "nocert").code, "200"); });
  EXPECT_EQ(Get("http", "strict").code, "200");
  second.join();
  download.join();
  EXPECT_EQ(downloadOut.substr(downloadOut.find(' ') + 1), "200") << downloadOut;
  EXPECT_LT(std::stoul(downloadOut), 200000u) << downloadOut;
  // Later requests see the recorded epoch.
  EXPECT_EQ(Get("http", "strict").code, "200");
  std::size_t lines = 0;
  for (const std::string& line : log_.Lines("debug"))
    lines += line == "The action site epoch changed. Deleting all actions and mailboxes." ? 1 : 0;
  EXPECT_EQ(lines, 1u);
  ConfigurationRegistryTesting::Reset();
  const ConfigurationString relay(ConfigurationTypeNative, U8("QRNRelay"), U8("GlobalOptions"),
                                  U8("ActionSiteEpoch"), U8(""));
  EXPECT_EQ(TestSupport::Str(relay.Value()), "6");
}

TEST(ComputerIDOfCertificateTest, ReadsTheFirstComputerIDEntry) {
  TestSupport::CryptoSetUp().SetUp();
  TestSupport::TempDir dir;
  const struct {
    const char* subject;
    uint64_t id; // 0: NotANumeral, 1: NumeralTooLarge
  } cases[] = {
      {"/CN=c/name=ComputerID:5", 5},
      {"/CN=c/name=Other:3/name=ComputerID:18446744073709551615/name=ComputerID:4", 18446744073709551615ull},
      {"/CN=c/name=ComputerID:18446744073709551616", 1},
      {"/CN=c/name=ComputerID:", 0},
      {"/CN=c/name=ComputerID:12x", 0},
      {"/CN=ComputerID:5", 0},
  };
  for (const auto& c : cases) {
    const std::string pem = dir / "c.pem";
    const auto made = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                 "-keyout " +
                                 dir / "c.key" + " -subj '" + c.subject + "' -days 1 -out " + pem);
    ASSERT_EQ(made.status, 0) << made.output;
    AutoX509 certificate = ReadX509File(Loc(pem));
    if (c.id == 0)
      EXPECT_THROW(ComputerIDOfCertificate(certificate.Get()), NotANumeral) << c.subject;
    else if (c.id == 1)
      EXPECT_THROW(ComputerIDOfCertificate(certificate.Get()), NumeralTooLarge) << c.subject;
    else
      EXPECT_EQ(ComputerIDOfCertificate(certificate.Get()), c.id) << c.subject;
  }
}

} // namespace
