/*
 * Checks which files in the client's key storage make up client credentials, what a damaged file
 * does, and when the cache reads the files again. The fixture creates an empty storage directory
 * for each test and writes its path to the settings, which is how the loads find it. Tests then
 * copy certificates and keys there under the fixed file names and call the loads or the cache. The
 * plain loads throw on a file that does not parse, while the usable load and the cache log it and
 * return null.
 */
#include "trust/ClientAuthCredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Files.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "support/CertificateChainSupport.h"
#include "support/TextTestSupport.h"
#include "trust/CertificateFields.h"
#include "trust/MastheadTestSupport.h"

namespace {

using TestSupport::DeploymentCertificates;
using TestSupport::Ref;

// Builds the string from start and length, so the name needs no terminating zero.
std::string CommonNameText(X509* certificate) {
  const ConstData name = FirstCommonName(certificate);
  return std::string(reinterpret_cast<const char*>(name.Start()), name.Length());
}

class ClientAuthCredentialsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(DeploymentCertificates::The().made);
    const std::string storage = settings_.Path() + "/client";
    // One mkdir call creates one level only, so the storage directory comes before KeyStorage
    // inside it.
    ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((storage + "/KeyStorage").c_str(), 0700), 0);
    keys_ = storage + "/KeyStorage/";
    // Stores the parent directory, not KeyStorage itself; the loads look for the files one level
    // further down.
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("ZuzederidoZaziza"),
                                                    U8("GlobalOptions"), U8("StoragePath"), Ref(storage)));
  }

  // Overwrites a file of the same name, which tests use both to repair a damaged file and to swap
  // a certificate.
  void Put(const std::string& name, const std::string& source) {
    ASSERT_EQ(TestSupport::RunCommand("cp " + source + " " + keys_ + name).status, 0);
  }
  // Maps each fixed file name to the matching certificate or key of the shared deployment. A name
  // outside these five is passed over without a failure, so a new file needs its own branch.
  void PutAll(const std::vector<std::string>& names) {
    const DeploymentCertificates& c = DeploymentCertificates::The();
    for (const std::string& name : names) {
      if (name == "__ClientCertificate.crt")
        Put(name, c.clientCertificate);
      else if (name == "__ClientCACertificate.crt")
        Put(name, c.clientCA);
      else if (name == "__ClientKey.pvk")
        Put(name, c.clientKey);
      else if (name == "__ClientCertLegacy.crt")
        Put(name, c.legacyCertificate);
      else if (name == "__ClientCACertLegacy.crt")
        Put(name, c.legacyCA);
    }
  }

  TestSupport::SettingsRoot settings_;
  std::string keys_;
};

TEST_F(ClientAuthCredentialsTest, WhichFilesMakeWhichCredentials) {
  struct Case {
    std::vector<std::string> files;
    const char* current; // CN of the current load's certificate, "" for none
    const char* legacy;  // CN of the legacy load's certificate, "" for none
  };
  const std::string cert = "__ClientCertificate.crt", ca = "__ClientCACertificate.crt",
                    key = "__ClientKey.pvk", oldCert = "__ClientCertLegacy.crt",
                    oldCA = "__ClientCACertLegacy.crt";
  // The current load needs certificate, CA and key together. The legacy load takes the legacy pair
  // only when both halves exist and otherwise falls back to the current pair, so adding oldCert
  // alone still yields "current".
  const Case cases[] = {
      {{}, "", ""},
      {{cert, ca}, "", ""},
      {{cert, key}, "", ""},
      {{cert, ca, key}, "current", "current"},
      {{cert, ca, key, oldCert}, "current", "current"},
      {{cert, ca, key, oldCA}, "current", "current"},
      {{cert, ca, key, oldCert, oldCA}, "current", "legacy"},
      // The legacy pair needs the current key all the same.
      {{oldCert, oldCA, key}, "", "legacy"},
      {{oldCert, oldCA}, "", ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& f : c.files)
      trace += f + " ";
    SCOPED_TRACE(trace);
    // Clears what the last case left, since each row lists its complete set of files.
    TestSupport::RunCommand("rm -f " + keys_ + "*");
    PutAll(c.files);
    const auto current = LoadClientAuthCredentials();
    const auto legacy = LoadLegacyClientAuthCredentials();
    EXPECT_EQ(current ? CommonNameText(current->certificate.Get()) : "", c.current);
    EXPECT_EQ(legacy ? CommonNameText(legacy->certificate.Get()) : "", c.legacy);
    if (legacy) {
      // The CA has to come from the same pair as the certificate: "legacy" goes with LegacyCA, and
      // the fallback "current" with ClientCA.
      const std::string expectedCA = std::string(c.legacy) == "legacy" ? "LegacyCA" : "ClientCA";
      EXPECT_EQ(CommonNameText(legacy->caCertificate.Get()), expectedCA);
      EXPECT_NE(legacy->privateKey.Get(), nullptr);
    }
  }
}

TEST_F(ClientAuthCredentialsTest, AFileThatDoesNotParseRaises) {
  const DeploymentCertificates& c = DeploymentCertificates::The();
  PutAll({"__ClientCertificate.crt", "__ClientCACertificate.crt", "__ClientKey.pvk"});
  // Writes a valid certificate in DER form over the PEM copy, so the encoding alone makes the read
  // fail.
  ASSERT_EQ(TestSupport::RunCommand("openssl x509 -in " + c.clientCertificate + " -outform DER -out " +
                                    keys_ + "__ClientCertificate.crt")
                .status,
            0);
  EXPECT_THROW(LoadClientAuthCredentials(), PEMReadX509Failed);
  // A key file that holds a certificate.
  Put("__ClientCertificate.crt", c.clientCertificate);
  // The certificate was restored just above, which leaves the key as the only bad file. The class
  // of the exception is left open here.
  Put("__ClientKey.pvk", c.clientCA);
  EXPECT_ANY_THROW(LoadClientAuthCredentials());
}

// The requester's load and the cache must not end the start or a request over a damaged file: one critical
// line names the file and the reason, and there are no credentials; the cache reads it again only once it
// changed.
TEST_F(ClientAuthCredentialsTest, UsableLoadsLogADamagedFileAndCountItAsNone) {
  const DeploymentCertificates& c = DeploymentCertificates::The();
  const struct {
    const char* file;
    const char* source; // "" for text that is no PEM at all
    const char* line;
  } cases[] = {
      {"__ClientCertificate.crt", "", "critical:Error reading client certificate file "},
      {"__ClientCACertificate.crt", "", "critical:Error reading client CA certificate file "},
      // A key file that holds a certificate.
      {"__ClientKey.pvk", "ca", "critical:Error reading client private key file "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    PutAll({"__ClientCertificate.crt", "__ClientCACertificate.crt", "__ClientKey.pvk"});
    if (std::string(k.source) == "ca")
      Put(k.file, c.clientCA);
    else
      ASSERT_EQ(TestSupport::RunCommand("echo 'not base64 at all' > " + keys_ + k.file).status, 0);
    // Records critical lines only, so lines of other levels cannot upset the count below.
    TestSupport::RecordingLogWriter writer({"critical"});
    LogManager::The().AddWriter(&writer);
    // A fresh cache for each case, so its first read meets the damaged file and logs it.
    ClientAuthCredentialsCache cache;
    {
      // Lives only for this block, so it is gone before the writer is removed and its lines are
      // counted.
      LogWriterThread running;
      EXPECT_EQ(LoadUsableClientAuthCredentials(), nullptr);
      EXPECT_EQ(cache.Current(), nullptr);
      EXPECT_EQ(cache.Current(), nullptr);
    }
    // The manager holds a pointer to a local object. Removing it before the fatal assertion below
    // means that an early return cannot leave the pointer behind.
    LogManager::The().RemoveWriter(&writer);
    const std::vector<std::string> lines = writer.Lines();
    // The load's line and the cache's first, not one per call.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      // A search from the end that is limited to position 0 tests for a prefix: the message, the
      // full path, then a colon and a space.
      EXPECT_EQ(line.rfind(k.line + keys_ + k.file + ": ", 0), 0u) << line;
      // The 2 stands for that colon and space, so a longer line proves that a reason follows.
      EXPECT_GT(line.size(), std::string(k.line).size() + keys_.size() + std::string(k.file).size() + 2);
    }
    PutAll({k.file});
    // The same cache recovers once the file is replaced, so a remembered failure lasts only as
    // long as the file stays unchanged.
    EXPECT_NE(cache.Current(), nullptr);
    EXPECT_NE(LoadUsableClientAuthCredentials(), nullptr);
  }
}

TEST_F(ClientAuthCredentialsTest, TheCacheReadsAgainOnlyWhenAFileChanged) {
  const DeploymentCertificates& c = DeploymentCertificates::The();
  ClientAuthCredentialsCache cache;
  // An empty directory gives null, and the files put there afterwards are noticed at the next
  // call.
  EXPECT_EQ(cache.Current(), nullptr);
  PutAll({"__ClientCertificate.crt", "__ClientCACertificate.crt", "__ClientKey.pvk"});
  const auto first = cache.Current();
  ASSERT_NE(first, nullptr);
  // Compares the pointers: with unchanged files the cache hands out the very same loaded set.
  EXPECT_EQ(cache.Current(), first);
  EXPECT_EQ(CommonNameText(cache.Legacy()->certificate.Get()), "current");

  // Another certificate in place of the current one: a new load, and the old set stays whole for its holder.
  Put("__ClientCertificate.crt", c.legacyCertificate);
  // The first set is still held here, so the new one cannot reuse its address and the comparison
  // of pointers is sound.
  const auto second = cache.Current();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(CommonNameText(second->certificate.Get()), "legacy");
  EXPECT_EQ(CommonNameText(first->certificate.Get()), "current");

  // Both legacy files appearing change the legacy choice; removing the key ends both.
  PutAll({"__ClientCertLegacy.crt", "__ClientCACertLegacy.crt"});
  EXPECT_EQ(CommonNameText(cache.Legacy()->caCertificate.Get()), "LegacyCA");
  // Both choices share this one key, so removing it leaves neither with credentials even though
  // all four certificates remain.
  ASSERT_EQ(::unlink((keys_ + "__ClientKey.pvk").c_str()), 0);
  EXPECT_EQ(cache.Current(), nullptr);
  EXPECT_EQ(cache.Legacy(), nullptr);
}

// What the end-to-end runner installs as the agent's files is what the relay loads as its credentials, and
// its certificates carry the fields the relay reads.
TEST_F(ClientAuthCredentialsTest, TheTestDeploymentsAgentFilesAreTheRelaysCredentials) {
  TestSupport::TempDir dir;
  TestSupport::MastheadFixtures make(dir.Path());
  // Creates the agent's files in the temporary directory, so it must run before they are copied.
  make.Agent();
  Put("__ClientCertificate.crt", dir / "computer.pem");
  Put("__ClientCACertificate.crt", dir / "clientca.pem");
  Put("__ClientKey.pvk", dir / "computer.key");
  const auto credentials = LoadClientAuthCredentials();
  ASSERT_NE(credentials, nullptr);
  ASSERT_NE(credentials->privateKey.Get(), nullptr);
  EXPECT_EQ(CommonNameText(credentials->certificate.Get()), "QRN Test Computer");
  EXPECT_EQ(CommonNameText(credentials->caCertificate.Get()), "QRN Test Client CA");
  // The result is the value after the head, "4711" from "ComputerID:4711".
  const ConstData id = FirstNameWithHead(credentials->certificate.Get(), ConstData("ComputerID:"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.Start()), id.Length()), "4711");
  EXPECT_FALSE(IsServerSigningCertificate(credentials->certificate.Get()));
  // The temporary certificate lives until the end of the full expression, so the raw pointer stays
  // valid during the check.
  EXPECT_TRUE(IsServerSigningCertificate(ReadX509File(FileLocation(Ref(dir / "signing.pem"))).Get()));
  EXPECT_FALSE(IsServerSigningCertificate(ReadX509File(FileLocation(Ref(dir / "parent.pem"))).Get()));
}

} // namespace
