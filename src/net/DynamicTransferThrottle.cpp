#include "net/DynamicTransferThrottle.h"

DynamicTransferThrottle::DynamicTransferThrottle(DataReceiver* log, ThrottleClock clock)
    : policy_(log, clock), backChannel_(policy_),
      throttle_(kDebtFactor, kHalfLife, Range<uint32_t>{kMinimumBurstSize, kMaximumBurstSize},
                Range<TimeInterval>{kMinimumDelay, kMaximumDelay}, clock) {
  throttle_.SetPolicy(&policy_);
}
