#include <gtest/gtest.h>

#include "crypto/Digest.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/SecureRandom.h"

namespace {

// This executable never sets the crypto library up.
TEST(DigestBeforeSetUpTest, RegistryAndTokensRefuse) {
  EXPECT_THROW(EVPInitializer::The(), OpenSSLNotInitialized);
  EXPECT_THROW(SHA1Base64(ConstData("abc")), OpenSSLNotInitialized);
  EXPECT_THROW(GetEVP_MD(672L), OpenSSLNotInitialized);
}

} // namespace
