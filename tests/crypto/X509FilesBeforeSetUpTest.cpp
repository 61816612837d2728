/*
 * Makes a good certificate file and checks that, without the library set up, the readers throw
 * OpenSSLNotInitialized while the file test merely answers false.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/CryptoToolSupport.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/X509Files.h"
#include "support/TestSupport.h"

namespace {

// This executable never sets the crypto library up.
TEST(X509FilesBeforeSetUpTest, ReadersRefuseAndTheFileTestAnswersFalse) {
  TestSupport::TempDir dir;
  const std::string path = dir / "cert.pem";
  // The tool runs in a process of its own, so this one stays without set-up. As the file is sound,
  // the refusals cannot come from its contents.
  ASSERT_EQ(
      TestSupport::RunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                           (dir / "key.pem") + " -subj /CN=x -days 1 -out " + path + " 2>/dev/null")
          .status,
      0);
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  const FileLocation location(UStringRef<UTF8>(b, b + path.size()));
  EXPECT_FALSE(IsValidX509File(location));
  EXPECT_THROW(ReadX509File(location), OpenSSLNotInitialized);
  EXPECT_THROW(ReadMultipleX509FromFile(location), OpenSSLNotInitialized);
  EXPECT_THROW(ReadX509String(TestSupport::ReadWholeFile(path)), OpenSSLNotInitialized);
}

} // namespace
