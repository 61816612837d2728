#pragma once

// What every test of a requester to the parent sets up: SIGPIPE ignored (a peer that closes early must fail
// the write, not end the executable), the crypto library loaded, and the throttle settings the requester is
// made with, as the gather options would give them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>

#include "crypto/CryptoTestSetUp.h"
#include "relay/ThrottleTestSupport.h"
#include "support/TextTestSupport.h"

namespace ParentRequestTesting {

class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
  }
};

using Throttle = TestSupport::ThrottleSettings;

} // namespace ParentRequestTesting
