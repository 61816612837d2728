// What the QRNRelay program does at its start and stop with the state it keeps on disk: the secrets of its
// configuration and password files, and the revocation lists. The program runs as in RelayProcessTest; the
// stored forms are read back in a child of this test that sees the program's key files through a system
// root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <list>

#include "config/PasswordFile.h"
#include "core/Base64.h"
#include "platform/FileOperations.h"
#include "startup/RelayProcessTestSupport.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyTestSupport.h"
#include "trust/TextObfuscator.h"

namespace {

using namespace RelayProcessTesting;

const std::string kKeyExchange = "kx-Clear-Pass-7f3a";
const std::string kDiagnostics = "diag-Clear-Pass-91c";
const std::string kKeyExchangeEntry = "QRNRelay_Comm_KeyExchangePassword";
const std::string kDiagnosticsEntry = "QRNRelay_Diagnostics_Password";

// The text after "=" of the first "value" line below the section, its quotes taken off; "<none>" when the
// section or its value is missing.
std::string IniValue(const std::string& text, const std::string& section) {
  const std::size_t at = text.find("[" + section + "]\n");
  if (at == std::string::npos)
    return "<none>";
  const std::size_t line = text.find("\nvalue", at);
  const std::size_t equals = line == std::string::npos ? line : text.find('=', line);
  if (equals == std::string::npos)
    return "<none>";
  const std::size_t end = std::min(text.find('\n', equals), text.size());
  const std::size_t start = std::min(text.find_first_not_of(' ', equals + 1), end);
  std::string value = text.substr(start, end - start);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

int64_t ModificationTime(const std::string& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0)
    return -1;
  return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
}

void SetOldModificationTime(const std::string& path) {
  const struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
}

// The files below the directory that hold the text.
std::vector<std::string> FilesHolding(const std::string& directory, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file())
      continue;
    if (TestSupport::ReadFileBytes(entry.path().string()).find(text) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

std::string DerLength(std::size_t n) {
  if (n < 0x80)
    return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n != 0; n >>= 8)
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  return std::string(1, static_cast<char>(0x80 + bytes.size())) + bytes;
}

class StoredStateProcessTest : public RelayProcessTest {
protected:
  void Prepare() override {
    // Each run gets a network of its own: the port is the machine's fixed one.
    privateNetwork_ = true;
    // The program's /var/opt, seen from this process through a system root.
    ASSERT_EQ(::mkdir((root_ / "sys").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ / "sys/var").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((root_ / "opt").c_str(), (root_ / "sys/var/opt").c_str()), 0);
  }

  std::string ObfuscatedFile() const { return root_ / "opt/QRNRelay/qrnrelay.obf"; }
  std::string ConfigurationFile() const { return root_ / "opt/QRNRelay/qrnrelay.config"; }
  std::string RevocationDirectory() const {
    return root_ / "opt/QRNRelay/store/Mirror Server/RevocationList";
  }
  std::string RevocationFile() const { return RevocationDirectory() + "/RevocationList.pem"; }

  // One run from the start until the server listens, then SIGTERM; the status must be 0.
  void RunAndStop(const std::string& tag) {
    ::unlink(LogPath().c_str());
    const pid_t pid = Start({"-noservice"}, tag);
    ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors(tag) << State(pid);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(WaitForEnd(pid), 0) << Join(Log()) << Errors(tag);
  }

  // The value of a stored form as the program on that host name reads it (the machine's name when null).
  std::string Unobfuscated(const char* hostName, const std::string& stored) {
    // Outside the program's tree, which is searched for clear texts.
    const std::string out = scratch_ / "unobfuscated";
    ::unlink(out.c_str());
    const FileLocation system(EncodingCast<UStringRef<UTF8>>(root_ / "sys"));
    const int status = TestSupport::RunChild(hostName, [&] {
      UnixPlatform::FileOperationsTesting::SetSystemRoot(system);
      const AutoUString<UTF8> value = textobfuscator::Unobfuscate(EncodingCast<UStringRef<UTF8>>(stored));
      TestSupport::WriteFileBytes(out, EncodingCast<std::string>(value.Ref()));
      return 0;
    });
    if (status != 0)
      return "<child status " + std::to_string(status) + ">";
    return TestSupport::ReadFileBytes(out);
  }

  // Two CRLs by two signers, made with "openssl ca -gencrl", in DER, in the order of a DER SET OF.
  std::vector<std::string> MakeRevocationLists() {
    std::vector<std::string> lists;
    for (const char* name : {"one", "two"}) {
      const std::string dir = root_ / (std::string("ca-") + name);
      EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
      TestSupport::WriteFileBytes(dir + "/index.txt", "");
      TestSupport::WriteFileBytes(dir + "/crlnumber", "01\n");
      TestSupport::WriteFileBytes(dir + "/ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = " + dir +
                                                       "/index.txt\ncrlnumber = " + dir +
                                                       "/crlnumber\ndefault_md = sha256\n"
                                                       "default_crl_days = 30\ncertificate = " +
                                                       dir + "/ca.pem\nprivate_key = " + dir + "/ca.key\n");
      const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Revoker " +
                               std::string(name) + "' -keyout " + dir + "/ca.key -out " + dir +
                               "/ca.pem >/dev/null 2>&1 && openssl ca -batch -config " + dir +
                               "/ca.cnf -gencrl -out " + dir +
                               "/crl.pem >/dev/null 2>&1 && openssl crl -in " + dir +
                               "/crl.pem -outform DER -out " + dir + "/crl.der";
      EXPECT_EQ(std::system(make.c_str()), 0) << make;
      lists.push_back(TestSupport::ReadFileBytes(dir + "/crl.der"));
    }
    std::sort(lists.begin(), lists.end());
    return lists;
  }

  // The revocations file holding the lists, dated two hours back; its bytes.
  std::string WriteRevocationFile(const std::vector<std::string>& lists) {
    std::string body;
    for (const auto& l : lists)
      body += l;
    const std::string file = std::string(1, '\xA1') + DerLength(body.size()) + body;
    std::filesystem::create_directories(RevocationDirectory());
    TestSupport::WriteFileBytes(RevocationFile(), file);
    SetOldModificationTime(RevocationFile());
    return file;
  }

  TestSupport::TempDir scratch_;
};

TEST_F(StoredStateProcessTest, PlainPasswordsMoveIntoThePasswordFileAndASecondStartChangesNothing) {
  extra_ += ClientSetting("QRNRelay", "Comm", "KeyExchangePassword", kKeyExchange) +
            ClientSetting("QRNRelay", "Diagnostics", "Password", kDiagnostics);
  WriteConfiguration();
  RunAndStop("first");
  const std::string obfuscated = TestSupport::ReadFileBytes(ObfuscatedFile());
  const std::string configuration = TestSupport::ReadFileBytes(ConfigurationFile());
  for (const auto& [entry, clear] :
       {std::pair{kKeyExchangeEntry, kKeyExchange}, {kDiagnosticsEntry, kDiagnostics}}) {
    SCOPED_TRACE(entry);
    const std::string stored = IniValue(obfuscated, entry);
    EXPECT_EQ(stored.rfind("{aes,1}", 0), 0u) << obfuscated;
    EXPECT_EQ(Unobfuscated(nullptr, stored), clear);
    // The setting stays, emptied.
    EXPECT_EQ(IniValue(configuration, "Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_" + entry), "")
        << configuration;
    // Neither in a file of the program nor in its log or output.
    EXPECT_EQ(FilesHolding(root_.Path(), clear), std::vector<std::string>());
  }

  RunAndStop("second");
  EXPECT_EQ(TestSupport::ReadFileBytes(ObfuscatedFile()), obfuscated);
  EXPECT_EQ(TestSupport::ReadFileBytes(ConfigurationFile()), configuration);
}

// A new host name: the value stored under the old one is encrypted again under the new one, a value of the
// older form is brought to the current one, and only then is the old name dropped from the history.
TEST_F(StoredStateProcessTest, StoredFormsAreUpgradedAndReencryptedBeforeTheOldHostNameIsPurged) {
  hostName_ = "relay-host-a";
  extra_ += ClientSetting("QRNRelay", "Comm", "KeyExchangePassword", kKeyExchange);
  WriteConfiguration();
  RunAndStop("a");
  const std::string underA = IniValue(TestSupport::ReadFileBytes(ObfuscatedFile()), kKeyExchangeEntry);
  ASSERT_EQ(underA.rfind("{aes,1}", 0), 0u) << underA;
  const std::string older =
      "{obf}" + Base64Encode(ConstData(kDiagnostics.data(), static_cast<uint32_t>(kDiagnostics.size())));
  TestSupport::WriteFileBytes(ObfuscatedFile(), TestSupport::ReadFileBytes(ObfuscatedFile()) + "\n[" +
                                                    kDiagnosticsEntry + "]\nvalue = " + older + "\n");

  hostName_ = "relay-host-b";
  RunAndStop("b");
  const std::string obfuscated = TestSupport::ReadFileBytes(ObfuscatedFile());
  const std::string underB = IniValue(obfuscated, kKeyExchangeEntry);
  const std::string upgraded = IniValue(obfuscated, kDiagnosticsEntry);
  EXPECT_NE(underB, underA);
  EXPECT_EQ(underB.rfind("{aes,1}", 0), 0u) << obfuscated;
  EXPECT_EQ(upgraded.rfind("{aes,1}", 0), 0u) << obfuscated;

  // The relay's component is left under its current host name only.
  std::list<IVHistory> history;
  IVHistory::LoadIVs(FileLocation(EncodingCast<UStringRef<UTF8>>(root_ / "opt/QRNCommon/QRNHostname.id")),
                     history);
  std::vector<std::string> relayHosts;
  for (const IVHistory& entry : history)
    for (const auto& component : entry.components)
      if (EncodingCast<std::string>(component.Ref()) == "Relay")
        relayHosts.push_back(EncodingCast<std::string>(entry.hostName.Ref()));
  EXPECT_EQ(relayHosts, std::vector<std::string>{"relay-host-b"});

  // Values already current are left as they are.
  RunAndStop("b-again");
  EXPECT_EQ(TestSupport::ReadFileBytes(ObfuscatedFile()), obfuscated);

  EXPECT_EQ(Unobfuscated("relay-host-b", underB), kKeyExchange);
  EXPECT_EQ(Unobfuscated("relay-host-b", upgraded), kDiagnostics);
}

TEST_F(StoredStateProcessTest, RevocationsAreLoadedAtTheStartAndStoredBackAtTheStop) {
  const std::vector<std::string> lists = MakeRevocationLists();
  for (const bool withFile : {true, false}) {
    SCOPED_TRACE(withFile ? "with a file" : "without");
    std::filesystem::remove_all(RevocationDirectory());
    const std::string written = withFile ? WriteRevocationFile(lists) : "";
    const int64_t before = ModificationTime(RevocationFile());
    ::unlink(LogPath().c_str());
    const pid_t pid = Start({"-noservice"}, "revocations");
    ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("revocations") << State(pid);
    // Read, not written, by the start.
    EXPECT_EQ(ModificationTime(RevocationFile()), before);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(WaitForEnd(pid), 0) << Join(Log());
    EXPECT_EQ(Log().back(), "QRN Relay shutting down") << Join(Log());
    EXPECT_FALSE(TestSupport::Exists(RevocationFile() + ".tmp"));
    if (!withFile) {
      EXPECT_FALSE(TestSupport::Exists(RevocationFile()));
      continue;
    }
    // Written again at the stop, with both lists as they were.
    EXPECT_GT(ModificationTime(RevocationFile()), before);
    EXPECT_EQ(TestSupport::ReadFileBytes(RevocationFile()), written);
    const std::string parsed =
        Output("openssl asn1parse -inform DER -in '" + RevocationFile() + "' 2>&1; echo rc=$?");
    EXPECT_NE(parsed.find("Revoker one"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Revoker two"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
  }
}

// The lists are stored before the last line: a store that fails ends the run with the error instead.
TEST_F(StoredStateProcessTest, AStoreFailingAtTheStopIsLoggedInsteadOfTheLastLine) {
  const std::string written = WriteRevocationFile(MakeRevocationLists());
  // The temporary cannot be made where a directory stands.
  ASSERT_EQ(::mkdir((RevocationFile() + ".tmp").c_str(), 0755), 0);
  const pid_t pid = Start({"-noservice"}, "store");
  ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("store") << State(pid);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 1) << Join(Log());
  const auto texts = Log();
  EXPECT_EQ(Count(texts, "QRN Relay shutting down"), 0u) << Join(texts);
  EXPECT_EQ(Find(texts, "Error detected during RelayRun() :"), texts.size() - 1) << Join(texts);
  EXPECT_EQ(TestSupport::ReadFileBytes(RevocationFile()), written);
}

TEST_F(StoredStateProcessTest, ASecondInstanceLeavesPasswordsAndRevocationsAlone) {
  WriteRevocationFile(MakeRevocationLists());
  extra_ += ClientSetting("QRNRelay", "Comm", "KeyExchangePassword", kKeyExchange);
  WriteConfiguration();
  const pid_t first = Start({"-noservice"}, "first");
  ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("first");
  const std::string obfuscated = TestSupport::ReadFileBytes(ObfuscatedFile());
  const int64_t obfuscatedTime = ModificationTime(ObfuscatedFile());
  const int64_t revocationsTime = ModificationTime(RevocationFile());
  // A plain password the second would move if it got that far.
  extra_ += ClientSetting("QRNRelay", "Diagnostics", "Password", kDiagnostics);
  WriteConfiguration();

  const pid_t second = Start({"-noservice"}, "second");
  EXPECT_EQ(WaitForEnd(second), 0) << Join(Log());
  EXPECT_EQ(Count(Log(), "Another instance of QRNRelay is already running! Exiting."), 1u) << Join(Log());
  // Only the first relay got as far as the masthead.
  EXPECT_EQ(Count(Log(), "Signature Algorithms: sha256, sha1"), 1u) << Join(Log());
  EXPECT_EQ(ModificationTime(ObfuscatedFile()), obfuscatedTime);
  EXPECT_EQ(TestSupport::ReadFileBytes(ObfuscatedFile()), obfuscated);
  EXPECT_EQ(ModificationTime(RevocationFile()), revocationsTime);
  EXPECT_EQ(IniValue(TestSupport::ReadFileBytes(ConfigurationFile()),
                     "Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_" + kDiagnosticsEntry),
            kDiagnostics);

  ::kill(first, SIGTERM);
  EXPECT_EQ(WaitForEnd(first), 0) << Join(Log());
  EXPECT_EQ(Count(Log(), "QRN Relay shutting down"), 1u) << Join(Log());
}

// The server cannot make its TLS context from a damaged certificate: the start ends after the revocations
// were loaded, and the stop's steps do not run.
TEST_F(StoredStateProcessTest, AStartFailingAfterTheRevocationsLeavesThemUnwrittenAndEndsAtOnce) {
  const std::string written = WriteRevocationFile(MakeRevocationLists());
  const int64_t before = ModificationTime(RevocationFile());
  TestSupport::WriteFileBytes(root_ / "opt/QRNRelay/broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  extra_ += ClientSetting("QRNRelay", "HTTPServer", "UseSSLFlag", "1") +
            ClientSetting("QRNRelay", "HTTPServer", "SSLCertificateFilePath", "/var/opt/QRNRelay/broken.pem");
  WriteConfiguration();
  const pid_t pid = Start({"-noservice"}, "broken");
  ASSERT_TRUE(WaitForLog("Error detected during RelayRun() :")) << Join(Log()) << Errors("broken");
  EXPECT_EQ(WaitForEnd(pid, std::chrono::seconds(2)), 1) << Join(Log()) << State(pid);
  const auto texts = Log();
  EXPECT_NE(Find(texts, "Cannot create the SSL context. "), std::string::npos) << Join(texts);
  EXPECT_EQ(Count(texts, "QRN Relay shutting down"), 0u) << Join(texts);
  EXPECT_EQ(ModificationTime(RevocationFile()), before);
  EXPECT_EQ(TestSupport::ReadFileBytes(RevocationFile()), written);
  EXPECT_FALSE(TestSupport::Exists(RevocationFile() + ".tmp"));
}

// A masthead that verified at the last start no longer does: the start ends after the revocations were
// loaded, and the stop's steps do not run.
TEST_F(StoredStateProcessTest, AMastheadThatNoLongerVerifiesEndsTheStart) {
  const pid_t first = Start({"-noservice"}, "good");
  ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("good");
  ::kill(first, SIGTERM);
  ASSERT_EQ(WaitForEnd(first), 0) << Join(Log());

  const std::string written = WriteRevocationFile(MakeRevocationLists());
  const int64_t before = ModificationTime(RevocationFile());
  std::string masthead = TestDeploymentMasthead("x-vendik-site-serial-number: 1\r\n");
  const std::size_t at = masthead.find("serial-number: 1");
  ASSERT_NE(at, std::string::npos);
  masthead[at + 15] = '2';
  TestSupport::WriteFileBytes(root_ / "opt/QRNRelay/ActionSite.avdm", masthead);
  ::unlink(LogPath().c_str());
  const pid_t pid = Start({"-noservice"}, "bad");
  ASSERT_TRUE(WaitForLog("Error detected during RelayRun() :")) << Join(Log()) << Errors("bad");
  EXPECT_EQ(WaitForEnd(pid, std::chrono::seconds(2)), 1) << Join(Log()) << State(pid);
  const auto texts = Log();
  EXPECT_EQ(Count(texts, "QRN Relay shutting down"), 0u) << Join(texts);
  EXPECT_EQ(Find(texts, "Signature Algorithms: "), std::string::npos) << Join(texts);
  EXPECT_EQ(ModificationTime(RevocationFile()), before);
  EXPECT_EQ(TestSupport::ReadFileBytes(RevocationFile()), written);
  EXPECT_FALSE(TestSupport::Exists(RevocationFile() + ".tmp"));
}

} // namespace
