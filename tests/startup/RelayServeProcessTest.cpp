// The QRNRelay program serving with its local client's certificates, in its private namespaces: the choice
// of the certificate pair, the chain it presents, authenticating mode with and without certificates, and
// the connectivity-test file. A signed deployment masthead lies where the program looks for it; peers come
// from 127.0.0.1 and, as a peer from elsewhere, 127.0.0.2.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Lines.h"
#include "startup/RelayProcessTestSupport.h"
#include "support/TestSupport.h"
#include "trust/MastheadTestSupport.h"

namespace {

using namespace RelayProcessTesting;

const char kLegacyLine[] =
    "Using legacy client and client CA certificates for authenticating relay HTTPS server.";
const char kMainLine[] = "Legacy client or client CA certificate does not exist, using main certificate for "
                         "authenticating relay HTTPS server.";
const char kCannotStart[] =
    "Cannot start in authenticating mode: the client certificates either do not exist or "
    "are not valid. The client must perform a successful key exchange before "
    "authenticating mode can be used.";
const char kKeys[] = "/var/opt/QRNClient/store/KeyStorage/";

// Start-up hands every test the same certificate directory, made once per suite, while Prepare
// lays out a fresh client store. A test then places key files, calls Configure, starts the program
// and judges it from outside by its log, its chain file and curl's status codes.
class RelayServeProcessTest : public RelayProcessTest {
protected:
  // The relay's own certificates, under the deployment's action-site owner.
  static void SetUpTestSuite() {
    // Both pointers are borrowed from the ProgramDeployment singleton; nothing here frees them.
    dir = &ProgramDeployment::The().dir;
    make = &ProgramDeployment::The().make;
    // The CA has to exist before the leaf and the legacy certificate, which are issued under it.
    make->Issue("owner", "relayca", "/CN=Relay CA");
    make->Leaf("relayca", "relay", "/CN=relay/name=ComputerID:77");
    // The legacy certificate is of the same key.
    TestSupport::MastheadFixtures::Script(
        "issue " + dir->Path() + " relayca legacy '/CN=legacy relay' 2048 '' 30 " + *dir / "relay.key");
    // Issued directly under the owner and not under the relay CA; the authenticating test presents
    // it as the peer's certificate.
    make->Leaf("owner", "signing", "/CN=ServerSigningCertificate 1");
  }

  void Prepare() override {
    privateNetwork_ = true;
    // Parents come before children because mkdir makes one level at a time.
    for (const char* d : {"opt/QRNClient", "opt/QRNClient/store", "opt/QRNClient/store/KeyStorage"})
      ASSERT_EQ(::mkdir((root_ / d).c_str(), 0755), 0) << d;
    // The file is written below the test root, but the StoragePath inside it is the path as the
    // program sees it.
    TestSupport::WriteFileBytes(root_ / "opt/QRNClient/qrnclient.config",
                                "[Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions]\nStoragePath = "
                                "/var/opt/QRNClient/store\n");
  }

  // A key storage file of the local client, from a certificate or key of the deployment directory.
  void Key(const std::string& name, const std::string& file) {
    TestSupport::WriteFileBytes(Host(kKeys) + name, TestSupport::ReadFileBytes(*dir / file));
  }
  // The key file serves both pairs, since the legacy certificate was issued on relay.key; a test
  // of the legacy pair adds just a certificate and a CA file.
  void MainPair() {
    Key("__ClientCertificate.crt", "relay.pem");
    Key("__ClientCACertificate.crt", "relayca.pem");
    Key("__ClientKey.pvk", "relay.key");
  }
  // The path below the test root of a path the program sees.
  std::string Host(const std::string& path) const {
    // The prefix is nine characters long, so "/var/opt/QRNClient/store" becomes
    // "opt/QRNClient/store" below the root.
    if (path.rfind("/var/opt/", 0) == 0)
      return root_ / ("opt/" + path.substr(9));
    // Other paths also lose nine characters, unchecked: "/var/tmp/x" becomes "tmp/x", and a path
    // shorter than nine characters makes substr throw.
    return root_ / ("tmp/" + path.substr(9));
  }

  // Replaces extra_ instead of adding to it, so a loop that calls this for each case carries no
  // setting over from the case before.
  void Configure(const std::string& settings) {
    extra_ = ClientSetting("QRNRelay", "Log", "Verbose", "1") + settings;
    WriteConfiguration();
  }

  // Runs a command in the program's network.
  std::string InNetwork(pid_t pid, const std::string& command) {
    // The qualified name is needed because this member hides the free function. Standard error is
    // dropped, so the result holds the command's output alone.
    return Output(RelayProcessTesting::InNetwork(pid) + command + " 2>/dev/null");
  }
  // curl's status code for the path from the source, with the certificate of the deployment base (none
  // when empty); retried while nothing answers yet ("000"), up to a deadline that grows with the load.
  std::string Code(pid_t pid, const std::string& scheme, const std::string& path, const char* from,
                   const std::string& certificate = "") {
    const auto deadline = Clock::now() + TestSupport::Scaled(std::chrono::seconds(60));
    // The limit for one attempt in whole seconds: 20 at a time scale of 1, 50 at 2.5.
    const int each = static_cast<int>(20 * TestSupport::TimeScale());
    std::string command = "curl -s -k --max-time " + std::to_string(each) +
                          " -o /dev/null -w '%{http_code}' --interface " + std::string(from) + " ";
    if (!certificate.empty())
      command += "--cert " + *dir / (certificate + ".pem") + " --key " + *dir / (certificate + ".key") + " ";
    command += scheme + "://127.0.0.1:52311/" + path;
    for (;;) {
      const std::string code = InNetwork(pid, command);
      // The deadline is looked at after an attempt, so at least one request is made. When time
      // runs out "000" itself is returned, and the caller's comparison fails showing it.
      if (code != "000" || Clock::now() > deadline)
        return code;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // A missing listening line is recorded as a failure but does not end the test; the pid is
  // returned all the same, so the caller can still stop the program.
  pid_t StartServing() {
    const pid_t pid = Start({"-noservice"}, "serve");
    EXPECT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("serve") << State(pid);
    return pid;
  }
  void StopServing(pid_t pid) {
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
  }

  // The files below the temporary-files directory holding a certificate.
  std::vector<std::string> ChainFiles() const {
    // grep prints one path for each matching file, so a file with two certificates is one entry.
    return SplitLines(Output("grep -rl 'BEGIN CERTIFICATE' " + root_ / "tmp" + " 2>/dev/null"));
  }

  static TestSupport::TempDir* dir;
  static TestSupport::MastheadFixtures* make;
};

TestSupport::TempDir* RelayServeProcessTest::dir = nullptr;
TestSupport::MastheadFixtures* RelayServeProcessTest::make = nullptr;

TEST_F(RelayServeProcessTest, TheLegacyPairIsPresentedWithItsCAAndTheChainFileGoesAtTheStop) {
  // Both pairs are in place, so the legacy one is chosen by preference and not for lack of the
  // other.
  MainPair();
  Key("__ClientCertLegacy.crt", "legacy.pem");
  Key("__ClientCACertLegacy.crt", "relayca.pem");
  Configure("");
  const pid_t pid = StartServing();
  const auto texts = Log();
  EXPECT_EQ(Count(texts, kLegacyLine), 1u) << Join(texts);
  EXPECT_EQ(Count(texts, kMainLine), 0u);

  const std::vector<std::string> chains = ChainFiles();
  ASSERT_EQ(chains.size(), 1u) << Join(chains);
  const std::string expected =
      TestSupport::ReadFileBytes(*dir / "legacy.pem") + TestSupport::ReadFileBytes(*dir / "relayca.pem");
  EXPECT_EQ(TestSupport::ReadFileBytes(chains[0]), expected);

  // The handshake shows the relay's certificate, then its CA.
  const std::string shown = InNetwork(
      pid,
      "sh -c 'openssl s_client -connect 127.0.0.1:52311 -showcerts </dev/null | openssl crl2pkcs7 -nocrl "
      "-certfile /dev/stdin | openssl pkcs7 -print_certs -noout'");
  // find gives npos, the largest value, for a missing name. Without the check on ca, a chain
  // lacking the CA would pass the order comparison.
  const std::size_t leaf = shown.find("subject=CN = legacy relay");
  const std::size_t ca = shown.find("subject=CN = Relay CA");
  EXPECT_NE(leaf, std::string::npos) << shown;
  EXPECT_NE(ca, std::string::npos) << shown;
  EXPECT_LT(leaf, ca) << shown;
  // Without authenticating mode a peer from elsewhere gets an ordinary 404 for an unknown path,
  // not a refusal.
  EXPECT_EQ(Code(pid, "http", "nothing-here", "127.0.0.2"), "404");

  StopServing(pid);
  EXPECT_FALSE(TestSupport::Exists(chains[0]));
}

TEST_F(RelayServeProcessTest, MissingLegacyFilesOrADemandForTLS12ChooseTheMainPair) {
  const struct {
    const char* name;
    bool legacyCertificate;
    bool mainCA;
    bool tls12;
    const char* pairLine;
    const char* loaderLine; // a critical line that must follow, or null
  } cases[] = {
      {"legacy certificate missing", false, true, false, kMainLine, nullptr},
      {"TLS 1.2 demanded, main CA missing", true, false, true, kMainLine,
       "No client CA certificate exists at "},
  };
  // The cases share one test root. The last case's log has to go, or its lines would be counted
  // again, and so do its key files, which would change the choice of the pair.
  for (const auto& c : cases) {
    ::unlink(LogPath().c_str());
    Output("rm -f " + Host(kKeys) + "*");
    Key("__ClientCertificate.crt", "relay.pem");
    Key("__ClientKey.pvk", "relay.key");
    if (c.mainCA)
      Key("__ClientCACertificate.crt", "relayca.pem");
    if (c.legacyCertificate)
      Key("__ClientCertLegacy.crt", "legacy.pem");
    Key("__ClientCACertLegacy.crt", "relayca.pem");
    // The demand is put both in the masthead and in the client's setting, so this case does not
    // show which of the two the program follows.
    WriteMasthead(c.tls12 ? "x-qrn-require-tls12: 1\r\n" : "");
    Configure(c.tls12 ? ClientSetting("QRNRelay", "HTTPServer", "RequireTLS12", "1") : "");
    const pid_t pid = StartServing();
    const auto texts = Log();
    EXPECT_EQ(Count(texts, c.pairLine), 1u) << c.name << "\n" << Join(texts);
    EXPECT_EQ(Count(texts, kLegacyLine), 0u) << c.name;
    if (c.loaderLine != nullptr) {
      const std::size_t at = Find(texts, c.loaderLine);
      // Must be fatal: the next line uses the position as an index.
      ASSERT_NE(at, std::string::npos) << c.name << "\n" << Join(texts);
      EXPECT_EQ(texts[at], std::string(c.loaderLine) + kKeys + "__ClientCACertificate.crt");
      // Without a key the generated context stays: TLS still answers.
      EXPECT_TRUE(ChainFiles().empty()) << c.name;
    } else {
      const std::vector<std::string> chains = ChainFiles();
      ASSERT_EQ(chains.size(), 1u) << c.name;
      EXPECT_EQ(TestSupport::ReadFileBytes(chains[0]), TestSupport::ReadFileBytes(*dir / "relay.pem") +
                                                           TestSupport::ReadFileBytes(*dir / "relayca.pem"));
    }
    // curl runs with -k, so this shows that TLS answers, whichever certificate is presented.
    EXPECT_EQ(Code(pid, "https", "nothing-here", "127.0.0.1"), "404") << c.name;
    StopServing(pid);
  }
}

TEST_F(RelayServeProcessTest, AuthenticatingWithoutCertificatesNeverListens) {
  Configure(ClientSetting("QRNRelay", "Comm", "Authenticating", "1"));
  // Started directly, because StartServing would wait for a listening line that must not come.
  const pid_t pid = Start({"-noservice"}, "auth");
  EXPECT_EQ(WaitForEnd(pid), 1) << Join(Log()) << Errors("auth");
  const auto texts = Log();
  EXPECT_EQ(Count(texts, kCannotStart), 1u) << Join(texts);
  EXPECT_EQ(Find(texts, kListening), std::string::npos) << Join(texts);
  // The line names the file it looked for.
  const std::size_t missing = Find(
      texts, "No client certificate exists at /var/opt/QRNClient/store/KeyStorage/__ClientCertificate.crt");
  ASSERT_NE(missing, std::string::npos) << Join(texts);
  // Find has located the line; the comparison shows that nothing follows the file name.
  EXPECT_EQ(texts[missing],
            "No client certificate exists at /var/opt/QRNClient/store/KeyStorage/__ClientCertificate.crt");
  // The count above already proved the refusal line present; otherwise its npos would satisfy this
  // comparison.
  EXPECT_LT(missing, Find(texts, kCannotStart));
  EXPECT_NE(Find(texts, "QRN Relay shutting down"), std::string::npos) << Join(texts);
}

TEST_F(RelayServeProcessTest, AuthenticatingAdmitsAServerSigningCertificateFromElsewhere) {
  MainPair();
  Configure(ClientSetting("QRNRelay", "Comm", "Authenticating", "1"));
  WriteDocument("hello.txt", "hello");
  const pid_t pid = StartServing();
  // Plain HTTP can carry no client certificate, so a peer from elsewhere is refused.
  EXPECT_EQ(Code(pid, "http", "hello.txt", "127.0.0.2"), "403");
  // The status is 403 and not "000": the handshake succeeds without a certificate and the refusal
  // comes as an HTTP answer.
  EXPECT_EQ(Code(pid, "https", "hello.txt", "127.0.0.2"), "403");
  EXPECT_EQ(Code(pid, "https", "hello.txt", "127.0.0.2", "signing"), "200");
  // The local address is served without a certificate.
  EXPECT_EQ(Code(pid, "https", "hello.txt", "127.0.0.1"), "200");
  StopServing(pid);
}

TEST_F(RelayServeProcessTest, TheConnectivityTestFileIsMadeOnceAndNeverTouched) {
  const std::string downloads = root_ / "opt/QRNRelay/wwwrootqrn/kvmirror/downloads";
  const std::string file = downloads + "/ConnectivityTest";
  // Each function sets up the file before the program starts. An ASSERT inside one returns from
  // that function alone, and the case goes on.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"missing with its directories", [] {}},
      {"an existing file",
       [&] {
         TestSupport::WriteFileBytes(file, "x");
         ::chmod(file.c_str(), 0600);
       }},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("nowhere", file.c_str()), 0); }},
  };
  for (const auto& [name, prepare] : cases) {
    ::unlink(LogPath().c_str());
    Output("rm -rf " + root_ / "opt/QRNRelay/wwwrootqrn");
    // The first case leaves the directories out, so the program has to make them as well as the
    // file.
    if (std::string(name) != "missing with its directories")
      Output("mkdir -p " + downloads);
    prepare();
    Configure("");
    const pid_t pid = StartServing();
    // Served as any file below the document root.
    const std::string expected = std::string(name) == "a dangling link" ? "404" : "200";
    EXPECT_EQ(Code(pid, "http", "kvmirror/downloads/ConnectivityTest", "127.0.0.2"), expected) << name;
    StopServing(pid);
    struct stat status {};
    // lstat looks at the link itself; stat would follow it and fail, as its target does not exist.
    ASSERT_EQ(::lstat(file.c_str(), &status), 0) << name;
    if (std::string(name) == "a dangling link") {
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << name;
    } else if (std::string(name) == "an existing file") {
      // The mask drops the file type bits: 0100600 becomes 0600. Mode and content both differ from
      // those of a newly made file, so a replacement would show.
      EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(TestSupport::ReadFileBytes(file), "x") << name;
    } else {
      EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
      EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
      EXPECT_EQ(status.st_size, 0) << name;
    }
  }
}

} // namespace
