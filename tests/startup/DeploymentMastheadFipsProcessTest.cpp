// The QRNRelay program with a signed deployment masthead: the masthead's FIPS requirement decides how the
// crypto library is set up, and the client setting overrides it. This machine has no FIPS provider, so a
// FIPS start fails. The masthead's character set of content files likewise comes before the client's, and
// its hash lists and TLS cipher list are what the started relay uses.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "startup/RelayProcessTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace RelayProcessTesting;

using DeploymentMastheadFipsProcessTest = RelayProcessTest;

// How many texts start with the prefix.
std::size_t Texts(const std::vector<std::string>& texts, const std::string& prefix) {
  std::size_t n = 0;
  for (std::size_t at = Find(texts, prefix); at != std::string::npos; at = Find(texts, prefix, at + 1))
    ++n;
  return n;
}

TEST_F(DeploymentMastheadFipsProcessTest, MastheadRequiringFipsEndsTheStart) {
  WriteMasthead("x-qrn-require-fips-cryptography: 1\r\n");
  const pid_t pid = Start({"-noservice"}, "fips");
  EXPECT_EQ(WaitForEnd(pid), 1) << Join(Log()) << Errors("fips");
  const auto texts = Log();
  EXPECT_NE(Find(texts, "Failed FIPS setup! Exiting."), std::string::npos) << Join(texts);
  EXPECT_EQ(Count(texts, "OpenSSL Initialized (Non-FIPS Mode)"), 0u) << Join(texts);
  EXPECT_EQ(Join(texts).find("MastheadServiceUnavailable"), std::string::npos) << Join(texts);
}

TEST_F(DeploymentMastheadFipsProcessTest, NonFipsStartServes) {
  const struct {
    const char* name;
    const char* fipsLine;
    bool settingNone;
  } cases[] = {
      {"header 1, setting none", "x-qrn-require-fips-cryptography: 1\r\n", true},
      {"header 0, no setting", "x-qrn-require-fips-cryptography: 0\r\n", false},
  };
  privateNetwork_ = true;
  WriteDocument("hello.txt", "hello from the relay\n");
  for (const auto& c : cases) {
    ::unlink(LogPath().c_str());
    WriteMasthead(c.fipsLine);
    extra_ = ClientSetting("QRNRelay", "Log", "Verbose", "1") +
             (c.settingNone ? ClientSetting("QRNClient", "Cryptography", "FipsMode", "none") : "");
    WriteConfiguration();
    const pid_t pid = Start({"-noservice"}, "plain");
    ASSERT_TRUE(WaitForLog(kServing)) << c.name << "\n" << Join(Log()) << Errors("plain") << State(pid);
    const std::string body = OutputOnceItIs(
        InNetwork(pid) + "curl -s --max-time 10 http://127.0.0.1:52311/hello.txt", "hello from the relay");
    EXPECT_EQ(body, "hello from the relay") << c.name << "\n" << Join(Log()) << Errors("plain");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << c.name << "\n" << Join(Log());
    const auto texts = Log();
    EXPECT_EQ(Count(texts, "OpenSSL Initialized (Non-FIPS Mode)"), 1u) << c.name << "\n" << Join(texts);
    EXPECT_EQ(Count(texts, "Failed FIPS setup! Exiting."), 0u) << c.name;
    EXPECT_EQ(Join(texts).find("MastheadServiceUnavailable"), std::string::npos) << c.name << "\n"
                                                                                 << Join(texts);
  }
}

// Each start logs the set it chose; the sets are compared by what the process reports, not by a name
// written here.
TEST_F(DeploymentMastheadFipsProcessTest, MastheadChoosesTheVdfCharacterSet) {
  const struct {
    const char* name;
    const char* headerLines;
    const char* vdfSetting; // the client's "VdfEncoding", none when null
  } cases[] = {
      {"header", "x-qrn-vdf-charset: windows-1252\r\n", nullptr},
      {"setting", "", "windows-1252"},
      {"neither", "", nullptr},
      {"other setting", "", "windows-1250"},
      {"header over other setting", "x-qrn-vdf-charset: windows-1252\r\n", "windows-1250"},
  };
  privateNetwork_ = true;
  std::map<std::string, std::string> seen;
  for (const auto& c : cases) {
    ::unlink(LogPath().c_str());
    WriteMasthead(c.headerLines);
    extra_ =
        ClientSetting("QRNRelay", "Log", "Verbose", "1") +
        (c.vdfSetting != nullptr ? ClientSetting("QRNClient", "VdfEncoding", "IANAName", c.vdfSetting) : "");
    WriteConfiguration();
    const pid_t pid = Start({"-noservice"}, "vdf");
    ASSERT_TRUE(WaitForLog(kServing)) << c.name << "\n" << Join(Log()) << Errors("vdf") << State(pid);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << c.name << "\n" << Join(Log());
    const auto texts = Log();
    const std::size_t at = Find(texts, "VDF character set is ");
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << Join(texts);
    EXPECT_EQ(Find(texts, "VDF character set is ", at + 1), std::string::npos) << c.name << "\n"
                                                                               << Join(texts);
    seen[c.name] = texts[at];
  }
  EXPECT_EQ(seen["neither"], "VDF character set is UTF-8");
  EXPECT_NE(seen["setting"], seen["neither"]);
  EXPECT_NE(seen["setting"], seen["other setting"]);
  EXPECT_EQ(seen["header"], seen["setting"]);
  EXPECT_EQ(seen["header over other setting"], seen["setting"]);
}

// The lines after the crypto set-up, in order, each once.
TEST_F(DeploymentMastheadFipsProcessTest, StartLogsTheListsTheMastheadLeftAsDefaults) {
  privateNetwork_ = true;
  const pid_t pid = Start({"-noservice"}, "lists");
  ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("lists") << State(pid);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
  const auto texts = Log();
  std::size_t at = Find(texts, kServing);
  ASSERT_NE(at, std::string::npos) << Join(texts);
  for (const char* line : {"Signature Algorithms: sha256, sha1", "Download Algorithms: sha256, sha1",
                           "TLS Cipher List: HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP"}) {
    at = Find(texts, line, at + 1);
    ASSERT_NE(at, std::string::npos) << line << "\n" << Join(texts);
    EXPECT_EQ(Texts(texts, line), 1u) << line << "\n" << Join(texts);
  }
}

// The server's TLS context is built from the masthead's list: a suite outside it is refused, one inside
// it is taken.
TEST_F(DeploymentMastheadFipsProcessTest, MastheadCipherListRestrictsTheServer) {
  privateNetwork_ = true;
  WriteMasthead("x-qrn-tls-ciphers: ECDHE-RSA-AES256-GCM-SHA384\r\n");
  const pid_t pid = Start({"-noservice"}, "ciphers");
  ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("ciphers") << State(pid);
  const auto handshake = [pid](const char* cipher) {
    return std::system(("echo | " + InNetwork(pid) +
                        "timeout 10 openssl s_client -connect 127.0.0.1:52311 -tls1_2 -cipher " + cipher +
                        " >/dev/null 2>&1")
                           .c_str());
  };
  EXPECT_NE(handshake("ECDHE-RSA-AES128-GCM-SHA256"), 0);
  EXPECT_EQ(handshake("ECDHE-RSA-AES256-GCM-SHA384"), 0);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
  const auto texts = Log();
  EXPECT_EQ(Count(texts, "TLS Cipher List: ECDHE-RSA-AES256-GCM-SHA384"), 1u) << Join(texts);
  EXPECT_EQ(Texts(texts, "TLS Cipher List: "), 1u) << Join(texts);
}

} // namespace
