#pragma once

// Crypto set-up for test executables that call into the crypto library: it is opened from the build tree's
// links to the system libcrypto. Every test program of the crypto library and above runs it once, from its
// main (CryptoTestMain.cpp); the few programs that keep GoogleTest's main call it where they need it.

#include <gtest/gtest.h>

#include "crypto/OpenSSLInitialization.h"

namespace TestSupport {

class CryptoSetUp : public ::testing::Environment {
public:
  void SetUp() override {
    const FileLocation directory(U8(QRN_TEST_CRYPTO_LIB_DIR));
    InitializeOpenSSL(false, &directory);
  }
};

} // namespace TestSupport
