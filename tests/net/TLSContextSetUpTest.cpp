#include <gtest/gtest.h>

#include "crypto/CryptoTestSetUp.h"
#include "crypto/OpenSSLInitialization.h"
#include "net/TLSContext.h"

namespace {

// This executable never marks the crypto set-up as done before this test.
TEST(CreateSSLContext, RefusesToBuildBeforeTheCryptoSetUp) {
  ASSERT_FALSE(IsOpenSSLInitialized());
  EXPECT_THROW(CreateSSLContext(false), OpenSSLNotInitialized);
  EXPECT_THROW(CreateBroadSSLContext(true), OpenSSLNotInitialized);
  TestSupport::CryptoSetUp().SetUp();
  AutoSSL_CTX context = CreateSSLContext(false);
  EXPECT_NE(context.Get(), nullptr);
}

} // namespace
