#include "httpserver/GeneratedServerCredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "crypto/ASN1Values.h"
#include "crypto/Digest.h"
#include "crypto/Keys.h"
#include "crypto/PEMText.h"
#include "crypto/X509Certificate.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

std::string CertificateText(const EncryptionCredentials& credentials) {
  return PEMWriteX509String(credentials.certificate.Get());
}

uint32_t Mode(const std::string& path) {
  return static_cast<uint32_t>(TestSupport::ModeOf(path));
}

// A self-signed pair valid from `from` to `to` seconds from now.
std::string PairText(long from, long to) {
  AutoEVP_PKEY key = CreatePrivateKey(2048);
  AutoX509 certificate = CreateX509();
  AutoASN1UTCTime notBefore = NewASN1UTCTime(from);
  SetNotBefore(certificate, notBefore);
  AutoASN1UTCTime notAfter = NewASN1UTCTime(to);
  SetNotAfter(certificate, notAfter);
  SetPublicKey(certificate, key);
  Sign(certificate, key, SHA256());
  return WritePrivateKeyString(key.Get()) + PEMWriteX509String(certificate.Get());
}

class GeneratedServerCredentialsTest : public ::testing::Test {
protected:
  EncryptionCredentials Get(bool& made) {
    return StoredGeneratedCredentials(FileLocation(TestSupport::Ref(file_)), ConstData("Kelvar Server"),
                                      made);
  }

  TestSupport::TempDir dir_;
  std::string file_ = dir_ / "generated.pem";
};

// Only the first start makes the pair; the file is the server's alone.
TEST_F(GeneratedServerCredentialsTest, TheFirstCallMakesAndStoresThePairTheNextReadsIt) {
  // Whatever the mask: the key must not become readable by others.
  const mode_t saved = ::umask(0);
  bool made = false;
  const EncryptionCredentials first = Get(made);
  ::umask(saved);
  EXPECT_TRUE(made);
  ASSERT_NE(first.privateKey.Get(), nullptr);
  EXPECT_EQ(Mode(file_), 0600u);
  const EncryptionCredentials second = Get(made);
  EXPECT_FALSE(made);
  EXPECT_EQ(CertificateText(second), CertificateText(first));
  EXPECT_TRUE(CertificateMatchesPrivateKey(second.certificate.Get(), second.privateKey.Get()));
  // No temporary file stays beside it.
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), std::vector<std::string>{"generated.pem"});
}

// A file that cannot be used is replaced by a new pair, which the next call then reads.
TEST_F(GeneratedServerCredentialsTest, AFileThatCannotBeUsedIsMadeAgain) {
  const std::string valid = PairText(-60, 3600);
  const std::string other = PairText(-60, 3600);
  const auto keyOf = [](const std::string& pair) {
    return pair.substr(0, pair.find("-----BEGIN CERTIFICATE"));
  };
  const auto certificateOf = [](const std::string& pair) {
    return pair.substr(pair.find("-----BEGIN CERTIFICATE"));
  };
  const struct {
    const char* what;
    std::string bytes;
    uint32_t mode;
  } cases[] = {
      {"not PEM", "no key here\n", 0600},
      {"a key without its certificate", keyOf(valid), 0600},
      {"the certificate of another key", keyOf(other) + certificateOf(valid), 0600},
      {"expired", PairText(-7200, -3600), 0600},
      {"not yet valid", PairText(3600, 7200), 0600},
      {"readable by the group", valid, 0640},
      {"writable by others", valid, 0602},
  };
  // The valid pair itself is used as it is.
  TestSupport::WriteFileBytes(file_, valid);
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  bool made = true;
  EXPECT_EQ(CertificateText(Get(made)), certificateOf(valid));
  EXPECT_FALSE(made);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::WriteFileBytes(file_, c.bytes);
    ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    made = false;
    const EncryptionCredentials replaced = Get(made);
    EXPECT_TRUE(made);
    EXPECT_EQ(Mode(file_), 0600u);
    EXPECT_NE(TestSupport::ReadFileBytes(file_), c.bytes);
    const EncryptionCredentials again = Get(made);
    EXPECT_FALSE(made);
    EXPECT_EQ(CertificateText(again), CertificateText(replaced));
  }
}

// Without a location, or where nothing can be written, the pair is made and used all the same.
TEST_F(GeneratedServerCredentialsTest, WithoutAFileThePairIsMadeEachTime) {
  bool made = false;
  const EncryptionCredentials first =
      StoredGeneratedCredentials(FileLocation(), ConstData("Kelvar Server"), made);
  EXPECT_TRUE(made);
  ASSERT_NE(first.certificate.Get(), nullptr);
  file_ = dir_ / "missing/generated.pem";
  made = false;
  EXPECT_NE(Get(made).privateKey.Get(), nullptr);
  EXPECT_TRUE(made);
  EXPECT_FALSE(TestSupport::Exists(dir_ / "missing"));
}

// A stop asked for while the pair is made ends the call; nothing is stored, and the next call makes the pair.
TEST_F(GeneratedServerCredentialsTest, AStopWhileThePairIsMadeStoresNothing) {
  bool made = false;
  EXPECT_THROW(StoredGeneratedCredentials(FileLocation(TestSupport::Ref(file_)), ConstData("Kelvar Server"),
                                          made, [] { return false; }),
               CreatePrivateKeyStopped);
  EXPECT_TRUE(TestSupport::Entries(dir_.Path()).empty());
  EXPECT_NE(Get(made).privateKey.Get(), nullptr);
  EXPECT_TRUE(made);
}

} // namespace
