/*
 * Turns time debt into the time and size of each next burst. After a write, RecordBurst credits
 * the time gone by, adds what the policy charges, takes the wait from DebtPayment and adapts the
 * burst size, then stores what TimeForBurst and SizeOfBurst hand out. StartThrottle comes first,
 * as it sets the mark the first credit is measured from. The bandwidth operators convert between
 * bytes and microseconds and clamp results that would not fit.
 */
#include "net/DataThrottle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The unsigned 32-bit conversion of a wait: values from 2^31 up stay unsigned, larger ones saturate.
TimeInterval UnsignedMicroseconds32(double v) noexcept {
  // The negated test sends a NaN to 0 as well.
  if (!(v > 0.0))
    return TimeInterval(0);
  if (v >= 4294967295.0)
    return TimeInterval(4294967295LL);
  return TimeInterval(static_cast<int64_t>(static_cast<uint32_t>(v)));
}

} // namespace

TimeMark ReadThrottleClock(const ThrottleClock& clock) {
  return clock ? clock() : TimeMark::Now();
}

Bandwidth::Bandwidth(uint64_t bytes, TimeInterval interval) noexcept {
  const int64_t us = interval.Microseconds() == 0 ? 1 : interval.Microseconds();
  rate_ = static_cast<double>(bytes) / static_cast<double>(us);
}

uint64_t operator*(Bandwidth b, TimeInterval t) noexcept {
  const double v = b.BytesPerMicrosecond() * static_cast<double>(t.Microseconds());
  if (!(v > 0.0))
    return 0;
  if (v >= 18446744073709551615.0)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

TimeInterval operator/(uint64_t bytes, Bandwidth b) noexcept {
  // Tested before dividing, so 0 bytes at zero bandwidth gives NoLimit too, not a NaN.
  if (b.BytesPerMicrosecond() == 0.0)
    return TimeInterval::NoLimit();
  const double v = static_cast<double>(bytes) / b.BytesPerMicrosecond();
  if (std::isnan(v))
    return TimeInterval(0);
  if (v >= 9223372036854775807.0)
    return TimeInterval::NoLimit();
  if (v <= -9223372036854775807.0)
    return TimeInterval(std::numeric_limits<int64_t>::min());
  return TimeInterval(static_cast<int64_t>(v));
}

DataThrottle::~DataThrottle() = default;
void DataThrottle::StartThrottle() {}
void DataThrottle::RecordBurst(TimeMark, uint32_t, uint32_t) {}
void DataThrottle::StopThrottle() {}

TimeDebtPolicy::~TimeDebtPolicy() = default;
void TimeDebtPolicy::StartDebt() {}
TimeDebt TimeDebtPolicy::DebtIncurred(TimeMark, uint32_t, uint32_t) {
  return TimeDebt{TimeInterval(20000), TimeInterval(0)};
}
void TimeDebtPolicy::EndDebt() {}

// The decay rate is negative and must be initialized before the debt cap that uses it. The cap
// keeps debt times decay speed at or below 1 - 1/debtFactor, so DebtPayment converges: factor 2
// and a half-life of 1000000 give about 721347 microseconds.
TimeDebtDataThrottle::TimeDebtDataThrottle(double debtFactor, TimeInterval halfLife,
                                           Range<uint32_t> burstSizes, Range<TimeInterval> delays,
                                           ThrottleClock clock)
    : clock_(std::move(clock)), decayRate_(-std::log(2.0) / static_cast<double>(halfLife.Microseconds())),
      maximumDecayingDebt_(UnsignedMicroseconds32((1.0 - 1.0 / debtFactor) / -decayRate_)),
      minimumBurstSize_(burstSizes.first), maximumBurstSize_(burstSizes.last), minimumDelay_(delays.first),
      maximumDelay_(delays.last), shortWriteDelay_(delays.first), burstSize_(burstSizes.first),
      nextBurstSize_(burstSizes.first) {}

// Credit beyond the immediate debt pays decaying debt, and what is still left over is dropped.
// With 5000 immediate and 8000 decaying, adding -9000 leaves 0 and 4000.
void TimeDebtDataThrottle::AddDebt(TimeDebt d) noexcept {
  debt_ += d;
  if (debt_.immediate < TimeInterval(0)) {
    debt_.decaying += debt_.immediate;
    debt_.immediate = TimeInterval(0);
  }
  if (debt_.immediate > maximumDelay_)
    debt_.immediate = maximumDelay_;
  if (debt_.decaying > maximumDecayingDebt_)
    debt_.decaying = maximumDecayingDebt_;
  if (debt_.decaying < TimeInterval(0))
    debt_.decaying = TimeInterval(0);
}

void TimeDebtDataThrottle::IncreaseBurstSize() noexcept {
  // Widened to 64 bits so the doubling cannot wrap.
  if (static_cast<uint64_t>(burstSize_) * 2 <= maximumBurstSize_)
    burstSize_ *= 2;
}

void TimeDebtDataThrottle::DecreaseBurstSize() noexcept {
  if (burstSize_ / 2 >= minimumBurstSize_)
    burstSize_ /= 2;
}

void TimeDebtDataThrottle::StartThrottle() {
  debt_ = TimeDebt{};
  burstSize_ = minimumBurstSize_;
  lastRecordTime_ = ReadThrottleClock(clock_);
  largestSent_ = 0;
  shortWriteCount_ = 0;
  fastBurstCount_ = 0;
  nextBurstTime_ = lastRecordTime_;
  nextBurstSize_ = burstSize_;
  if (policy_ != nullptr)
    policy_->StartDebt();
}

void TimeDebtDataThrottle::StopThrottle() {
  if (policy_ != nullptr)
    policy_->EndDebt();
}

TimeInterval TimeDebtDataThrottle::DebtPayment() const noexcept {
  const double a = static_cast<double>(debt_.immediate.Microseconds());
  const double b = static_cast<double>(debt_.decaying.Microseconds());
  double p = a;
  if (decayingDebtPaid_) {
    // Fixed point of p = a + b(1 - e^(rate p)): the wait during which the decaying debt that decays, plus
    // the immediate debt, equals the wait. The iteration rises monotonically to it.
    // The step shrinks geometrically (by at most 1 - 1/debt factor); the cap only guards against a NaN.
    for (int i = 0; i < 10000; ++i) {
      const double old = p;
      // With no immediate debt the first step is 0, so decaying debt alone never causes a wait.
      p = a + b - b * std::exp(decayRate_ * old);
      const double step = p - old;
      if (step < 10.0)
        break;
    }
    if (p > a + b)
      p = a + b;
  }
  return UnsignedMicroseconds32(p);
}

void TimeDebtDataThrottle::RecordBurst(TimeMark now, uint32_t sent, uint32_t size) {
  // Elapsed time goes in as negative debt before the new charge, so an idle spell pays old debt
  // only and cannot prepay this burst.
  AddDebt(TimeDebt{lastRecordTime_ - now, TimeInterval(0)});
  lastRecordTime_ = now;
  if (policy_ != nullptr)
    AddDebt(policy_->DebtIncurred(now, sent, size));
  const TimeInterval p = DebtPayment();

  if (sent > largestSent_) {
    largestSent_ = sent;
    shortWriteCount_ = 0;
  }
  // Counts writes that stop at the largest size yet taken. Twenty of them, not necessarily in a
  // row, halve the burst if the minimum allows and make the result the new maximum.
  if (sent < nextBurstSize_ && sent == largestSent_) {
    if (++shortWriteCount_ >= 20) {
      DecreaseBurstSize();
      maximumBurstSize_ = burstSize_;
      shortWriteCount_ = 0;
    }
  }
  if (p < minimumDelay_ && sent == burstSize_) {
    if (++fastBurstCount_ >= 20) {
      IncreaseBurstSize();
      fastBurstCount_ = 0;
    }
  }
  // A full burst that owes several minimum delays is too big for the rate: smaller bursts keep the flow
  // even (and the wait for the next one short), the way it grows while the path keeps up.
  if (p > 4 * minimumDelay_ && sent == burstSize_) {
    DecreaseBurstSize();
    fastBurstCount_ = 0;
  }
  // The rest of a burst keeps its own size: 5000 taken of 8192 leaves 3192, and a changed
  // burstSize_ applies only once that has gone.
  if (sent < nextBurstSize_) {
    nextBurstSize_ -= sent;
    nextBurstTime_ = now + std::max(shortWriteDelay_, p);
  } else {
    nextBurstSize_ = burstSize_;
    TimeInterval w = p;
    // Shortens a wait that would fall below the minimum rate: 1000 bytes at 0.01 per microsecond
    // cut 200000 to 100000. A zero minimum makes the product 0, so the division is not reached.
    if (sent < minimumBandwidth_ * p)
      w = static_cast<uint64_t>(sent) / minimumBandwidth_;
    nextBurstTime_ = now + w;
  }
}
