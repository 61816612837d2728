#pragma once

// The fixture of the registration endpoint tests: the endpoint served by the HTTP server loop on 127.0.0.1
// (plain or TLS), a registration list over a temporary database, the parent requester, a scripted python3
// parent (support/test_parent.py with its script "register") that logs every request it got, settings over a
// temporary root, and curl as the agent or child relay (from 127.0.0.1, or from 127.0.0.2 as a remote
// computer).

#include <arpa/inet.h>
#include <boost/ptr_container/ptr_vector.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "crypto/CryptoTestSetUp.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/RequestTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/LoopbackListenSupport.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"
#include "platform/Event.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/RegistrationNotifications.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ParentRequestSettings.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RequesterTestEnvironment.h"
#include "support/CertificateChainSupport.h"
#include "support/FileTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace ClientRegisterTesting {

using TestSupport::Ref;
using TestSupport::RunCommand;

using Environment = ParentRequestTesting::Environment;
// Its defaults: no limit, grouped by address.
using Throttle = ParentRequestTesting::Throttle;

// Answers a fixed eligibility code and records who asked.
class Eligibility : public PersistentRelayConnections {
public:
  bool IsEnabled() override { return true; }
  bool SendMessage(const BufferOfSize<512>&, const IPAddressUnified&, uint32_t, uint64_t) override {
    return false;
  }
  int32_t CheckPersistentConnectionEligibility(uint64_t id, const IPAddressUnified& address,
                                               bool relay) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(std::to_string(id) + " " + TestSupport::Str(IPAddressToText(address).AsConstData()) +
                    (relay ? " relay" : " client"));
    return 3;
  }
  // Read under the lock: the plug-in thread wrote it, and its answer reached the test through a socket,
  // which orders nothing for ThreadSanitizer.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mutex);
    return asked;
  }
  std::mutex mutex;
  std::vector<std::string> asked;
};

// Takes no notification query and has no commands for any computer.
class NoNotifications : public RegistrationNotifications {
public:
  void QueueNotificationQuery(const CGIParameterMgr&) override {}
  ClientNotificationHistory TakeCommandHistory(uint64_t) override { return {}; }
};

// One request the parent got.
struct ParentRequest {
  int tls = 0;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name)
        return v;
    return "<none>";
  }
};

// The python3 parent; its answer is the script file, read again for every request.
class Parent {
public:
  Parent(const std::string& certificate, const std::string& key)
      : script_(Empty(directory_ / "script.json")), log_(directory_ / "requests.log"),
        process_({"python3", TestSupport::SupportFile("test_parent.py"), "register", certificate, key,
                  script_, log_},
                 "the python3 parent") {}
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  void Script(const std::string& json) const { TestSupport::WriteFileBytes(script_, json); }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(Port()) + path;
  }
  int Port() const { return process_.Port(); }
  // Parsed by python3, which wrote them: one "tls\ttarget" line, then "name\tvalue" lines, per request.
  std::vector<ParentRequest> Requests() const {
    const std::string program =
        "import json,sys\nfor l in open(sys.argv[1]):\n r=json.loads(l)\n print('@%d\\t%s' % (r['tls'], "
        "r['target']))\n for k,v in r['headers']: print('%s\\t%s' % (k, v))\n";
    TestSupport::WriteFileBytes(directory_ / "read.py", program);
    const std::string out =
        RunCommand("python3 " + (directory_ / "read.py") + " " + log_ + " 2>/dev/null").output;
    std::vector<ParentRequest> requests;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      const std::size_t tab = l.find('\t');
      if (tab == std::string::npos)
        continue;
      if (l[0] == '@') {
        requests.emplace_back();
        requests.back().tls = std::stoi(l.substr(1, tab - 1));
        requests.back().target = l.substr(tab + 1);
      } else if (!requests.empty()) {
        requests.back().headers.emplace_back(l.substr(0, tab), l.substr(tab + 1));
      }
    }
    return requests;
  }

private:
  // The script is there, answering "{}", before the parent can read it.
  static std::string Empty(const std::string& script) {
    TestSupport::WriteFileBytes(script, "{}");
    return script;
  }

  TestSupport::TempDir directory_;
  std::string script_;
  std::string log_;
  TestSupport::PeerProcess process_;
};

// What curl got: "reset" when no answer came at all.
struct Answer {
  bool reset = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0)
        return v;
    return "<none>";
  }
  std::size_t Count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
      n += strcasecmp(h.first.c_str(), name.c_str()) == 0 ? 1 : 0;
    return n;
  }
};

inline Answer ParseCurl(const std::string& output) {
  Answer answer;
  const std::size_t end = output.find("\r\n\r\n");
  if (output.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) {
    answer.reset = true;
    return answer;
  }
  std::istringstream head(output.substr(0, end));
  std::string line;
  std::getline(head, line);
  answer.status = std::stoi(line.substr(line.find(' ') + 1));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  answer.body = output.substr(end + 4);
  return answer;
}

class ClientRegisterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.made);
    Setting(ConfigurationTypeNative, "ZuzederidoZaziza", "GlobalOptions", "ComputerId", "4711");
    ClientSetting("UDPMessagePort", "52320");
    InitializeRelayRegistrationDatabase(TestSupport::Loc(files_ / "registrationlist.db"));
    registrations_ =
        std::make_unique<RelayRegistrationList>(TestSupport::Loc(files_ / "registrationlist.db"));
    requester_ = std::make_unique<RelayHTTPRequester>(throttle_, tls12_, stop_);
  }
  void TearDown() override { Stop(); }

  static void Setting(ConfigurationType type, const char* application, const char* section, const char* name,
                      const std::string& value) {
    ASSERT_TRUE(
        RegistryImplementation::WriteString(type, Ref(application), Ref(section), Ref(name), Ref(value)));
  }
  static void ClientSetting(const char* name, const std::string& value) {
    Setting(ConfigurationTypeClient, "Razedaredu Riraro", "ClientRegister", name, value);
  }
  static std::string ReadSetting(ConfigurationType type, const char* application, const char* section,
                                 const char* name) {
    CopiedUString<UTF8> text;
    if (!RegistryImplementation::ReadString(type, Ref(application), Ref(section), Ref(name), text))
      return "<none>";
    return EncodingCast<std::string>(text.Ref());
  }
  void AgentParent(const std::string& url) {
    Setting(ConfigurationTypeClientExtended, "Relay", "Control", "Server1", url);
  }

  // Serves the endpoint, over TLS when asked, on 127.0.0.1.
  void Start(bool tls = false, bool authenticating = false) {
    configuration_.SetDefaults();
    configuration_.ServeFiles = false;
    configuration_.HttpLogDirectoryPath = TestSupport::Loc(logs_.Path());
    configuration_.UseKeepAlive = true;
    if (tls) {
      configuration_.UseSSLFlag = true;
      configuration_.SSLCertificateFilePath = TestSupport::Loc(pki_.serverCertificate);
      configuration_.SSLPrivateKeyFilePath = TestSupport::Loc(pki_.serverKey);
    }
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    RegistrationMastheadSource masthead;
    masthead.GatherURL = [this] {
      std::lock_guard<std::mutex> lock(mastheadMutex_);
      return URL(Ref(gatherURL_));
    };
    masthead.SerialNumber = [] { return 77u; };
    masthead.Parameters = [this] {
      std::lock_guard<std::mutex> lock(mastheadMutex_);
      MastheadParams params;
      params.minimumSupportedRelayLevel = Ref(minimumRelayLevel_);
      return params;
    };
    RegisterClientRegisterPlugIn(registry_, *registrations_, *requester_, persistent_, Notifications(),
                                 std::move(masthead), authenticating);
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, serverStop_, &sockets_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void Stop() {
    serverStop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
  }
  // What the endpoint reaches of the notification queues; here none (notify's tests give the queues).
  virtual std::unique_ptr<RegistrationNotifications> Notifications() {
    return std::make_unique<NoNotifications>();
  }
  void MinimumRelayLevel(const std::string& level) {
    std::lock_guard<std::mutex> lock(mastheadMutex_);
    minimumRelayLevel_ = level;
  }

  // curl from the source address; extra holds further options (headers, -X POST ...).
  Answer Get(const std::string& query, const char* from = "127.0.0.1", const std::string& extra = "",
             const std::string& path = "/ClientRegister", bool tls = false) const {
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path + query;
    return ParseCurl(RunCommand("curl -s -k -i --max-time 30 --interface " + std::string(from) + " " + extra +
                                " '" + url + "' 2>/dev/null")
                         .output);
  }
  // The lines starting with the prefix once there are as many as expected, or after ten seconds (on an idle
  // machine, longer on a loaded one). A failed
  // request's critical line may come after the reset that the client saw: the interface ends the connection
  // while Run unwinds, before the framework logs.
  std::size_t Critical(const std::string& prefix, std::size_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(10));
    std::size_t count = logger_.Starting("critical", prefix);
    while (count < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      count = logger_.Starting("critical", prefix);
    }
    return count;
  }
  std::size_t Uncaught(const std::string& client) const {
    return Critical("Uncaught exception in plugin ClientRegister with client " + client + ": ", 1);
  }
  std::string Node() const { return "r:4711(" + HostName() + ")"; }
  static std::string HostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
  }

  const TestSupport::DeploymentCertificates& pki_ = TestSupport::DeploymentCertificates::The();
  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir files_;
  TestSupport::TempDir logs_;
  TestSupport::InstalledServerLogger logger_;
  Throttle throttle_;
  FixedTLS12Requirement tls12_{true};
  UnixPlatform::Event stop_;
  std::unique_ptr<RelayRegistrationList> registrations_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  Eligibility persistent_;
  std::mutex mastheadMutex_;
  std::string gatherURL_ = "http://root.example:52311/cgi-bin/kventerprise/gather.exe?id=1";
  std::string minimumRelayLevel_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  EventMaster serverStop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

} // namespace ClientRegisterTesting
