#include "notify/PersistentConnectionPlugIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/TLSContext.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"

namespace {

using HTTPServerTesting::certificates;
using TestSupport::Loc;
using TestSupport::Ref;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new HTTPServerTesting::Environment);

// Stands in for the relay's admission, which sits above this library: every request is let through (so
// that Run's own refusals show), and a TLS client that sent a certificate counts as holding a valid one.
class CertificateMarkingServer : public HTTPServer {
public:
  using HTTPServer::HTTPServer;
  bool AllowRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn*) override {
    ConnectedSocket& connection = request->socket;
    if (connection.IsSSL())
      connection.SetCertificateState(connection.GetClientCertificate().Get() != nullptr
                                         ? ConnectedSocket::kCertificateValid
                                         : ConnectedSocket::kCertificateInvalid);
    return true;
  }
  bool MayServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&) override {
    return false;
  }
};

using Answer = HTTPServerTesting::CurlAnswer;

const std::string kHandedOver = "debug:OpenPersistentConnection request received from client ID = ";

class PersistentConnectionPlugInTest : public HTTPServerTesting::ServerLoop {
protected:
  void SetUp() override {
    LogManager::The().AddWriter(&writer_);
    Setting(ConfigurationTypeNative, "ZuzederidoZaziza", "GlobalOptions", "ComputerId", "4711");
    Setting(ConfigurationTypeClientExtended, "Relay", "Control", "Server1", "http://127.0.0.1:9/parent");
    registry_.Register(std::make_unique<PersistentConnectionPlugIn>(connection_));
    // Plain and TLS on one port, as the relay serves.
    configuration_.AllowSSLMixedMode = true;
    configuration_.GenerateMixedModeCredentials = false;
    Listen();
    configuration_.PortNumber = port_;
    server_ = std::make_unique<CertificateMarkingServer>(configuration_, registry_, stop_, &sockets_);
    server_->SetSSLContext(CreateSSLContext(Loc(certificates->certificate), Loc(certificates->key), false));
    server_->RequestClientCertificate();
    Run();
  }
  void TearDown() override {
    Stop();
    LogManager::The().RemoveWriter(&writer_);
  }
  static void Setting(ConfigurationType type, const char* application, const char* section, const char* name,
                      const std::string& value) {
    ASSERT_TRUE(
        RegistryImplementation::WriteString(type, Ref(application), Ref(section), Ref(name), Ref(value)));
  }

  // curl's view of one exchange; certificate: the client sends the test certificate.
  Answer Fetch(const std::string& query, const std::string& method = "GET", const char* scheme = "https",
               bool certificate = true) {
    std::string arguments = "-i -k -X " + method;
    if (certificate)
      arguments += " --cert " + certificates->certificate + " --key " + certificates->key;
    if (method == "POST")
      arguments += " --data-binary body";
    const std::string out = Curl(arguments + " '" + Url("/OpenPersistentConnection" + query, scheme) + "'");
    return HTTPServerTesting::ReadCurlAnswer(out);
  }
  template <class F>
  std::vector<std::string> Logged(F call) {
    return writer_.LinesDuring(call);
  }

  TestSupport::RecordingLogWriter writer_{{"debug"}};
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event parentStop_;
  RelayHTTPRequester requester_{throttle_, tls12_, parentStop_};
  // Made under another ID than the agent's of today: the endpoint must read the agent's anew.
  RelayPersistentConnection connection_{requester_, 1, parentStop_};
};

// Whatever the query names, the relay asks for its connection under its own ID; the parent is never
// waited for (nothing here would answer it, and its task is not even running).
TEST_F(PersistentConnectionPlugInTest, AcceptedRequestsOpenTheRelaysOwnConnection) {
  const struct {
    const char* query;
    std::vector<std::string> lines;
  } cases[] = {
      {"?computer-id=4711", {kHandedOver + "4711"}},
      {"?computer-id=77", {"debug:OpenPersistentConnection: ignoring computer ID 77", kHandedOver + "4711"}},
      {"?x=1&computer-id=x",
       {"debug:OpenPersistentConnection: ignoring computer ID 0", kHandedOver + "4711"}},
      {"?computer-id=", {"debug:OpenPersistentConnection: ignoring computer ID 0", kHandedOver + "4711"}},
      {"?computer-id=18446744073709551616",
       {"debug:OpenPersistentConnection: ignoring computer ID 0", kHandedOver + "4711"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a;
    EXPECT_EQ(Logged([&] { a = Fetch(c.query); }), c.lines);
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.clientStatus, "");
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(PersistentConnectionPlugInTest, RefusalsInTheirOrderAndNothingHandedOver) {
  const struct {
    const char* query;
    const char* method;
    const char* scheme;
    bool certificate;
    const char* status;
    const char* clientStatus;
    const char* body;
    const char* line;
  } cases[] = {
      // The method is tested before the connection and the certificate.
      {"?computer-id=4711", "POST", "https", true, "405", "", "", "Method Not Allowed error"},
      {"?computer-id=4711", "POST", "http", false, "405", "", "", "Method Not Allowed error"},
      {"?computer-id=4711", "PUT", "https", false, "405", "", "", "Method Not Allowed error"},
      {"?computer-id=4711", "GET", "http", false, "403", "", "", "Forbidden error"},
      {"?computer-id=4711", "GET", "https", false, "403", "0", "Invalid certificate",
       "Invalid certificate error"},
      {"", "GET", "http", false, "403", "", "", "Forbidden error"},
      {"", "GET", "https", true, "400", "0", "\r\nError: no computer ID specified\r\n",
       "No computer ID specified error"},
      {"?computerid=4711", "GET", "https", true, "400", "0", "\r\nError: no computer ID specified\r\n",
       "No computer ID specified error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.scheme + " " + c.query);
    Answer a;
    EXPECT_EQ(Logged([&] { a = Fetch(c.query, c.method, c.scheme, c.certificate); }),
              std::vector<std::string>{"debug:PersistentConnectionPlugIn: " + std::string(c.line)});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.clientStatus, c.clientStatus);
    EXPECT_EQ(a.body, c.body);
  }
}

// No answer at all: the framework logs the failed lookup and resets the connection.
TEST_F(PersistentConnectionPlugInTest, AComputerIdGivenTwiceGetsNoAnswer) {
  Answer a;
  const std::vector<std::string> lines = Logged([&] { a = Fetch("?computer-id=4711&computer-id=4711"); });
  EXPECT_EQ(a.status, "");
  for (const std::string& line : lines)
    EXPECT_EQ(line.find(kHandedOver), std::string::npos) << line;
  EXPECT_EQ(AwaitStarting("critical", {"Uncaught exception in plugin OpenPersistentConnection with client "
                                       "127.0.0.1: "}),
            1u);
  // The server goes on serving.
  EXPECT_EQ(Fetch("?computer-id=4711").status, "200");
}

} // namespace
