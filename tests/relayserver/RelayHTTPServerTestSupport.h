#pragma once

// The fixture of RelayHTTPServerTest: a small deployment (the test masthead signed by an action-site owner,
// computer certificates "ComputerID:{n}" under that owner, a server-signing certificate, an expired one, one
// without a computer ID and one under a foreign CA; another owner's, a root CA's and a client CA's leaves), a
// registration list with descendants (5, clients 42 and 43 with a persistent subnet, child relay 77), the
// table of kept-open connections and the relay's server on loopback with endpoints of every access answer.
// curl is the client, and a python3 TLS client that keeps its connection; 127.0.0.2 is a peer from elsewhere.
// Kept apart so that the test file opens with its tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "crypto/CryptoTestSetUp.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/LoopbackListenSupport.h"
#include "notify/PersistentConnectionTable.h"
#include "registration/RelayRegistrationList.h"
#include "relay/QRNRelayEpoch.h"
#include "relayserver/RelayHTTPServer.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/ThreadTestSupport.h"
#include "trust/MastheadTestSupport.h"

namespace RelayServerTesting {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::RunCommand;

// An endpoint with chosen access answers that names itself.
class AccessPlugIn : public HTTPPlugIn {
public:
  AccessPlugIn(const char* path, bool validCertificate, bool descendant, bool httpsOnly)
      : HTTPPlugIn(Ref(path), ThreadPerRequest), name_(path), validCertificate_(validCertificate),
        descendant_(descendant), httpsOnly_(httpsOnly) {}
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override {
    StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(Ref(name_.c_str())));
  }
  bool RequireValidClientCertificate() const override { return validCertificate_; }
  bool RequireDescendant() const override { return descendant_; }
  bool AcceptOnlyHttpsConnections() const override { return httpsOnly_; }

private:
  std::string name_;
  bool validCertificate_, descendant_, httpsOnly_;
};

// Made once per test executable.
struct Deployment {
  TestSupport::TempDir dir;
  TestSupport::MastheadFixtures make{dir.Path()};
  TestSupport::TestCertificates server;
  std::string masthead;

  Deployment() {
    make.Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x4567");
    const std::string content = TestSupport::MastheadFixtures::Content(
        "x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/actionsite\r\n"
        "x-vendik-site-name: ActionSite\r\n",
        {{"Content-Type: text/plain\r\n", "The deployment."}});
    masthead = make.Write("ActionSite.avdm", make.Sign(content, "owner", {"registrar"}));
    make.Leaf("owner", "computer5", "/CN=computer 5/name=ComputerID:5");
    make.Leaf("owner", "computer6", "/CN=computer 6/name=ComputerID:6");
    make.Leaf("owner", "computer42", "/CN=computer 42/name=ComputerID:42");
    make.Leaf("owner", "relay77", "/CN=relay 77/name=ComputerID:77");
    make.Leaf("owner", "signing", "/CN=ServerSigningCertificate 1");
    make.Leaf("owner", "noid", "/CN=no computer");
    make.Issue("owner", "expired", "/CN=old computer/name=ComputerID:5", "", "-1");
    const std::string key = TestSupport::PooledRSAKey(TestSupport::NextPoolName("foreignca"));
    TestSupport::MastheadFixtures::Run("cp " + key + " " + dir / "foreignca.key" +
                                       " && openssl req -x509 -key " + dir / "foreignca.key" +
                                       " -subj /CN=Foreign -days 2 -addext basicConstraints=critical,CA:TRUE "
                                       "-addext keyUsage=critical,keyCertSign -out " +
                                       dir / "foreignca.pem");
    make.Leaf("foreignca", "foreign", "/CN=foreign/name=ComputerID:5");
    // Another deployment under the same registrar, a CA straight under the root, and a client CA there too;
    // leaves made WithIssuer present their issuer in the handshake, so that only the check of the chain's
    // certificates keeps them out.
    make.Issue("registrar", "otherowner", "/CN=Other Owner/O=Elsewhere/name=Server:other.example");
    WithIssuer("otherowner", "othercomputer5", "/CN=computer 5 elsewhere/name=ComputerID:5");
    WithIssuer("otherowner", "othersigning", "/CN=ServerSigningCertificate 2");
    make.Issue("root", "rootca", "/CN=CA under the root");
    WithIssuer("rootca", "rootcomputer5", "/CN=computer 5 under the root/name=ComputerID:5");
    make.Issue("root", "clientca", "/CN=Client CA");
    make.Leaf("clientca", "clientcomputer5", "/CN=computer 5 of the client CA/name=ComputerID:5");
    WithIssuer("clientca", "clientsigning", "/CN=ServerSigningCertificate 3/name=ComputerID:6");
  }
  // A leaf whose .pem holds its issuer after it.
  void WithIssuer(const std::string& issuer, const std::string& base, const std::string& subject) {
    make.Leaf(issuer, base, subject);
    TestSupport::MastheadFixtures::Run("cat " + dir / (issuer + ".pem") + " >> " + dir / (base + ".pem"));
  }
  static Deployment& The() {
    // Destroyed at exit, so that its folders go with the test process.
    static Deployment deployment;
    return deployment;
  }
};

class RelayServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
    (void)Deployment::The();
  }

  void SetUp() override {
    ASSERT_TRUE(Deployment::The().server.made);
    ::setenv("QRNClientActionMastheadPath", Deployment::The().masthead.c_str(), 1);
    refreshes = 0;
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = Loc(logs_.Path());
    configuration_.AllowSSLMixedMode = true;
    configuration_.GeneratedCredentialsFilePath =
        HTTPServerTesting::PooledGeneratedCredentials(credentials_.Path());
    configuration_.UseKeepAlive = true;
    TestSupport::WriteFileBytes(root_ / "file.txt", "a file");
    TestSupport::WriteFileBytes(root_ / "big.bin", std::string(200000, 'b'));
    registry_.Register(std::make_unique<AccessPlugIn>("strict", true, true, false));
    registry_.Register(std::make_unique<AccessPlugIn>("nocert", false, true, false));
    registry_.Register(std::make_unique<AccessPlugIn>("nodesc", true, false, false));
    registry_.Register(std::make_unique<AccessPlugIn>("OpenPersistentConnection", true, true, true));
    // Computers 5, 42, 43 and the child relay 77 are registered below this relay, computer 6 is not; 42 and
    // 43 reported a persistent subnet.
    const std::string db = data_ / "registrationlist.db";
    InitializeRelayRegistrationDatabase(Loc(db));
    const std::string now = std::to_string(::time(nullptr));
    const auto status = RunCommand(
        "sqlite3 " + db +
        " \"insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, IsProxyDevice, "
        "IsWakeOnLANForwarder, IPAddress, PersistentIPAddress, PersistentSubnet, RegistrationTime) values "
        "(5, 0, 0, 0, 0, '127.0.0.2', null, null, " +
        now + "), (42, 0, 0, 0, 0, '127.0.0.2', '127.0.0.2', '127.0.0.0/8', " + now +
        "), (43, 0, 0, 0, 0, '127.0.0.1', '127.0.0.1', '127.0.0.0/8', " + now +
        "), (77, 0, 1, 0, 0, '127.0.0.2', null, null, " + now + ");\"");
    ASSERT_EQ(status.status, 0) << status.output;
    registrations_ = std::make_unique<RelayRegistrationList>(Loc(db), TimeInterval(86400ll * 1000000));
    ASSERT_TRUE(registrations_->IsDescendant(5));
  }

  void TearDown() override {
    Stop();
    if (logging_) {
      logging_.reset();
      LogManager::The().RemoveWriter(&debug_);
    }
    ::unsetenv("QRNClientActionMastheadPath");
  }

  static void Refresh() { ++refreshes; }

  // The line came to the debug log (eventually: the log's thread writes it).
  bool DebugLogged(const std::string& line) const {
    return TestSupport::Eventually([&] {
      for (const std::string& l : debug_.Lines())
        if (l == "debug:" + line)
          return true;
      return false;
    });
  }

  // Kept-open connections switched on (read when the table is built, in Start), and the debug log read: the
  // table writes its lines only while someone reads that log.
  void EnablePersistentConnections() {
    LogManager::The().AddWriter(&debug_);
    logging_.emplace();
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"),
                                                    U8("PersistentConnection"), U8("Enabled"), U8("1")));
  }

  void Start(bool authenticating, bool openParent, X509* clientCA = nullptr) {
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    table_ = std::make_unique<PersistentConnectionTable>(*registrations_, false);
    server_ = std::make_unique<RelayHTTPServer>(configuration_, registry_, stop_, sockets_, *registrations_,
                                                *table_, &Refresh, authenticating, openParent, clientCA);
    const TestSupport::TestCertificates& tls = Deployment::The().server;
    server_->SetSSLContext(CreateSSLContext(Loc(tls.certificate), Loc(tls.key), false));
    if (server_->RequireClientCertificate())
      server_->RequestClientCertificate();
    thread_ = std::thread([this] {
      try {
        server_->Run();
      } catch (...) {
        failed_ = true;
      }
    });
  }
  void Stop() {
    stop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    // Closes the kept connections: their clients end.
    table_.reset();
    clients_.clear();
  }

  // A python3 TLS client asking to keep its connection (kept_connection_client.py), from the address, with
  // the client certificate of the deployment base (none when empty); killed with the fixture at the latest.
  class KeptClient {
  public:
    KeptClient(uint16_t port, const std::string& out, const char* from, const std::string& certificate,
               const std::vector<std::string>& headers, const std::string& then)
        : out_(out) {
      std::vector<std::string> arguments = {"python3", TestSupport::SupportFile("kept_connection_client.py"),
                                            std::to_string(port), from, out};
      if (!certificate.empty()) {
        const Deployment& d = Deployment::The();
        arguments.insert(arguments.end(),
                         {"--cert", d.dir / (certificate + ".pem"), "--key", d.dir / (certificate + ".key")});
      }
      if (!then.empty())
        arguments.insert(arguments.end(), {"--then", then});
      arguments.insert(arguments.end(), headers.begin(), headers.end());
      std::vector<char*> argv;
      for (std::string& a : arguments)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    }
    ~KeptClient() {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      ::unlink(out_.c_str());
      ::unlink((out_ + ".end").c_str());
    }
    KeptClient(const KeptClient&) = delete;
    KeptClient& operator=(const KeptClient&) = delete;

    // What the relay wrote so far, through TLS.
    std::string Received() const { return ReadIfThere(out_); }
    // The connection ended (closed or failed).
    bool Ended() const { return !ReadIfThere(out_ + ".end").empty(); }
    // Waits for the answer head, or the end; the status line ("" when none came).
    std::string WaitForHead() const {
      (void)TestSupport::Eventually(
          [this] { return Received().find("\r\n\r\n") != std::string::npos || Ended(); });
      const std::string r = Received();
      return r.substr(0, r.find("\r\n"));
    }

  private:
    static std::string ReadIfThere(const std::string& path) {
      return ::access(path.c_str(), F_OK) == 0 ? TestSupport::ReadFileBytes(path) : std::string();
    }
    std::string out_;
    pid_t pid_ = -1;
  };
  KeptClient& Keep(const char* from, const std::string& certificate, const std::vector<std::string>& headers,
                   const std::string& then = "") {
    clients_.push_back(std::make_unique<KeptClient>(port_, data_ / ("kept" + std::to_string(clients_.size())),
                                                    from, certificate, headers, then));
    return *clients_.back();
  }

  // curl's status code ("000" when no answer came) and body, for path over the scheme, from the source
  // address, with the client certificate of the deployment base (none when empty).
  struct Answer {
    std::string code;
    std::string body;
  };
  Answer Get(const std::string& scheme, const std::string& path, const char* from = "127.0.0.1",
             const std::string& certificate = "", const std::string& extra = "") {
    std::string command =
        "curl -s -k --max-time 20 --interface " + std::string(from) + " -w '\\n%{http_code}' " + extra + " ";
    if (!certificate.empty()) {
      const Deployment& d = Deployment::The();
      command +=
          "--cert " + d.dir / (certificate + ".pem") + " --key " + d.dir / (certificate + ".key") + " ";
    }
    command += scheme + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
    const std::string out = RunCommand(command).output;
    const std::size_t line = out.rfind('\n');
    return {out.substr(line + 1), out.substr(0, line)};
  }

  // The epochs as the agent's and the relay's configuration files hold them.
  void SetEpochs(const std::string& deployment, const std::string& relay) {
    WriteEpoch("/var/opt/QRNClient/qrnclient.config", "ZuzederidoZaziza", deployment);
    WriteEpoch("/var/opt/QRNRelay/qrnrelay.config", "QRNRelay", relay);
  }
  void WriteEpoch(const std::string& file, const std::string& application, const std::string& epoch) {
    const std::string path = settings_.Path() + file;
    TestSupport::WriteFileBytes(path, "[Software\\Kelvar\\" + application +
                                          "\\GlobalOptions]\nActionSiteEpoch = " + epoch + "\n");
    // A time of its own, so that the store reads the file afresh.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  static inline std::atomic<int> refreshes{0};
  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir root_;
  TestSupport::TempDir logs_;
  TestSupport::TempDir data_;
  TestSupport::TempDir credentials_;
  TestSupport::NamedLogCapture log_;
  TestSupport::RecordingLogWriter debug_{{"debug"}};
  std::optional<LogWriterThread> logging_;
  HTTPServerTesting::RecordingLogger logger_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  EventMaster stop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<RelayRegistrationList> registrations_;
  std::unique_ptr<PersistentConnectionTable> table_;
  std::unique_ptr<RelayHTTPServer> server_;
  std::vector<std::unique_ptr<KeptClient>> clients_;
  std::thread thread_;
  std::atomic<bool> failed_{false};
  uint16_t port_ = 0;
  int tick_ = 0;
};

} // namespace RelayServerTesting
