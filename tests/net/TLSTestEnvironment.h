#pragma once

// Process set-up for tests that run TLS servers on loopback: writes to a gone peer are errors rather than the
// end of the process (as in the daemon), the crypto library is loaded, and one set of openssl-made test
// certificates serves the whole executable. Register once per executable:
// ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

#include <gtest/gtest.h>
#include <signal.h>

#include "crypto/CryptoTestSetUp.h"
#include "support/ServerTestSupport.h"

namespace TestSupport {

class TLSTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    CryptoSetUp().SetUp();
    Certificates() = new TestCertificates;
    ASSERT_TRUE(Certificates()->made) << "openssl could not make the test certificates";
  }
  void TearDown() override {
    delete Certificates();
    Certificates() = nullptr;
  }

  // The executable's test certificates; null outside the environment.
  static TestCertificates*& Certificates() {
    static TestCertificates* certificates = nullptr;
    return certificates;
  }
};

} // namespace TestSupport
