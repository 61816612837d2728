#pragma once

// What every test of a requester to the parent sets up: SIGPIPE ignored (a peer that closes early must fail
// the write, not end the executable), the crypto library loaded, and the throttle settings the requester is
// made with, as the gather options would give them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>

#include "crypto/CryptoTestSetUp.h"
#include "relay/ParentRequestSettings.h"
#include "support/TextTestSupport.h"

namespace ParentRequestTesting {

class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
  }
};

// What the gather options would answer. Like them it is read again only when the settings changed: a test
// that changes it writes a setting too (SettingsChanged).
class Throttle : public ThrottleSettingsSource {
public:
  uint32_t GetDownloadLimitBytesPerSecond() const override { return limit; }
  AutoUString<UTF8> GetThrottleGroup() const override { return MakeUString(TestSupport::Ref(group)); }
  bool GetDynamicThrottleEnabled() const override { return dynamic; }
  uint32_t GetDynamicThrottleMaxBytesPerSecond() const override { return maximum; }
  uint32_t GetDynamicThrottleMinBytesPerSecond() const override { return minimum; }
  uint32_t GetDynamicThrottlePercentage() const override { return percentage; }

  uint32_t limit = 0;
  std::string group = "ipaddress";
  bool dynamic = false;
  uint32_t maximum = 4294967295u;
  uint32_t minimum = 0;
  uint32_t percentage = 0;
};

} // namespace ParentRequestTesting
