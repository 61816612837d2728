#pragma once

// The dynamic throttle of one writing connection: the back-channel parser feeds the model-based policy,
// which charges the time-debt throttle for each burst. The owner drives it through the throttle and the
// back-channel sink and sets its limits on the policy and the throttle.

#include "core/Streams.h"
#include "net/ArrivalTime.h"
#include "net/DataThrottle.h"
#include "net/DynamicThrottlePolicy.h"

class DynamicTransferThrottle {
public:
  static constexpr double kDebtFactor = 10.0;
  static constexpr TimeInterval kHalfLife = TimeInterval(15000000);
  static constexpr uint32_t kMinimumBurstSize = 2048;
  static constexpr uint32_t kMaximumBurstSize = 1048576;
  static constexpr TimeInterval kMinimumDelay = TimeInterval(50000);
  static constexpr TimeInterval kMaximumDelay = TimeInterval(10000000);

  // log: the throttle log's sink, not owned, may be null.
  explicit DynamicTransferThrottle(DataReceiver* log, ThrottleClock clock = {});
  DynamicTransferThrottle(const DynamicTransferThrottle&) = delete;
  DynamicTransferThrottle& operator=(const DynamicTransferThrottle&) = delete;

  // Where the client's back-channel bytes go.
  DataReceiver& BackChannel() noexcept { return backChannel_; }
  DataThrottle& Throttle() noexcept { return throttle_; }
  DynamicThrottlePolicy& Policy() noexcept { return policy_; }
  const DynamicThrottlePolicy& Policy() const noexcept { return policy_; }
  TimeDebtDataThrottle& TimeDebtThrottle() noexcept { return throttle_; }
  const TimeDebtDataThrottle& TimeDebtThrottle() const noexcept { return throttle_; }

private:
  // The policy is built first: the back-channel parser feeds it.
  DynamicThrottlePolicy policy_;
  ArrivalTimeMaker backChannel_;
  TimeDebtDataThrottle throttle_;
};
