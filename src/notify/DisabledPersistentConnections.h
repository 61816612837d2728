#pragma once

// The persistent-connection table of a relay on which persistent connections are switched off ("Enabled"
// 0, the default): nothing is kept open, so every message goes by UDP only and every computer is told that
// the feature is disabled.

#include "net/PersistentRelayConnections.h"

class DisabledPersistentConnections : public PersistentRelayConnections {
public:
  static constexpr int32_t kDisabled = 1;

  bool IsEnabled() override { return false; }
  bool SendMessage(const BufferOfSize<512>&, const IPAddressUnified&, uint32_t, uint64_t) override {
    return false;
  }
  int32_t CheckPersistentConnectionEligibility(uint64_t, const IPAddressUnified&, bool) override {
    return kDisabled;
  }
};
