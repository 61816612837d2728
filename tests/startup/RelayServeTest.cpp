// The loader of the local client's certificate, key and CA certificate: the holders change only when all
// three were read (the process tests read the critical lines that name a missing file).

#include "startup/RelayServe.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/CryptoTestSetUp.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Loc;

TEST(LoadClientCertificatesTest, EachFileMissingOrUnreadableIsNamedAndNothingIsHandedOut) {
  TestSupport::CryptoSetUp().SetUp();
  const TestSupport::TestCertificates pki;
  ASSERT_TRUE(pki.made);
  TestSupport::TempDir dir;
  const std::string garbage = dir / "garbage";
  TestSupport::WriteFileBytes(garbage, "not a certificate\n");
  const std::string missing = dir / "missing";
  const struct {
    const char* name;
    std::string certificate, key, ca;
    std::string line; // what the critical line starts with; empty when all are read
  } cases[] = {
      {"all there", pki.certificate, pki.key, pki.certificate, ""},
      {"certificate missing", missing, pki.key, pki.certificate,
       "No client certificate exists at " + missing},
      {"key missing", pki.certificate, missing, pki.certificate,
       "No client private key exists at " + missing},
      {"CA missing", pki.certificate, pki.key, missing, "No client CA certificate exists at " + missing},
      // An empty location: the setting that would hold the folder names none.
      {"none configured", "", pki.key, pki.certificate, "No client certificate exists at (none configured)"},
      {"certificate unreadable", garbage, pki.key, pki.certificate,
       "Error reading client certificate file: "},
      {"key unreadable", pki.certificate, garbage, pki.certificate,
       "Error reading client private key file: "},
      {"CA unreadable", pki.certificate, pki.key, garbage, "Error reading client CA certificate file: "},
  };
  for (const auto& c : cases) {
    AutoX509 certificate, ca;
    AutoEVP_PKEY key;
    TestSupport::RecordingLogWriter critical({"critical"});
    LogManager::The().AddWriter(&critical);
    bool read = false;
    {
      LogWriterThread logging;
      read = LoadClientCertificates(Loc(c.certificate), Loc(c.key), Loc(c.ca), certificate, key, ca);
    }
    LogManager::The().RemoveWriter(&critical);
    const std::vector<std::string> lines = critical.Lines();
    EXPECT_EQ(lines.size(), c.line.empty() ? 0u : 1u) << c.name;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].rfind("critical:" + c.line, 0), 0u) << c.name << ": " << lines[0];
    }
    EXPECT_EQ(read, c.line.empty()) << c.name;
    EXPECT_EQ(certificate.Get() != nullptr, read) << c.name;
    EXPECT_EQ(key.Get() != nullptr, read) << c.name;
    EXPECT_EQ(ca.Get() != nullptr, read) << c.name;
  }
}

} // namespace
