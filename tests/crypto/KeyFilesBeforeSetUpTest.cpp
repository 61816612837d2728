#include <gtest/gtest.h>

#include <string>

#include "crypto/CryptoToolSupport.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/PEMText.h"
#include "crypto/PrivateKeyFiles.h"
#include "platform/FileErrors.h"
#include "support/TestSupport.h"

namespace {

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

// This executable never sets the crypto library up: the checked operations refuse before touching anything.
TEST(KeyFilesBeforeSetUpTest, CheckedOperationsRefuse) {
  TestSupport::TempDir dir;
  const std::string key = dir / "key.pem";
  ASSERT_EQ(
      TestSupport::RunTool("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pass pass:P "
                           "-aes-256-cbc -out " +
                           key + " 2>/dev/null")
          .status,
      0);
  const std::string before = TestSupport::ReadWholeFile(key);
  const std::string text = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  const ConstData bytes(text.data(), static_cast<uint32_t>(text.size()));

  EXPECT_THROW(PEMWritePublicKeyString(nullptr), OpenSSLNotInitialized);
  EXPECT_THROW(PEMReadPublicKeyString(bytes), OpenSSLNotInitialized);
  EXPECT_THROW(PEMWriteX509String(nullptr), OpenSSLNotInitialized);
  EXPECT_THROW(PEMWriteX509WithTextString(static_cast<X509*>(nullptr)), OpenSSLNotInitialized);
  EXPECT_THROW(PEMWriteX509StackString(nullptr, {0, -1}), OpenSSLNotInitialized);
  EXPECT_THROW(PEMWriteX509WithTextString(static_cast<STACK_OF(X509)*>(nullptr), {0, -1}),
               OpenSSLNotInitialized);
  EXPECT_THROW(PEMReadMultipleX509FromString(bytes), OpenSSLNotInitialized);
  EXPECT_THROW(PEMReadX509String(bytes), OpenSSLNotInitialized);

  const UStringRef<UTF8> p = U8("P");
  EXPECT_THROW(ReadEVP_PKEY(Location(key), p), OpenSSLNotInitialized);
  EXPECT_THROW(WritePrivateKey(nullptr, Location(key), p), OpenSSLNotInitialized);
  EXPECT_THROW(OpenSSLUtility::IsValidPrivateKeyPassword(Location(key), p), OpenSSLNotInitialized);
  EXPECT_FALSE(OpenSSLUtility::TryIsValidPrivateKeyPassword(Location(key), p));
  EXPECT_THROW(OpenSSLUtility::ChangePrivateKeyPassword(Location(key), p, U8("N")), OpenSSLNotInitialized);
  EXPECT_THROW(ReadEncryptionCredentials(Location(key)), OpenSSLNotInitialized);
  EXPECT_THROW(WriteEncryptionCredentials(EncryptionCredentials(), Location(dir / "out.pvk")),
               OpenSSLNotInitialized);
  // The file is read before any crypto call.
  EXPECT_THROW(ReadSecurePrivateKey(Location(dir / "missing.pem"), false), FileNotFoundError);

  EXPECT_EQ(TestSupport::ReadWholeFile(key), before);
  EXPECT_EQ(TestSupport::Entries(dir.Path()), std::vector<std::string>{"key.pem"});
}

} // namespace
