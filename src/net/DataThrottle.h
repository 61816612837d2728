#pragma once

// Bandwidth throttling by time debt. A writer asks its DataThrottle when the next burst may go and how big
// it may be, writes at most that, and reports what the socket took. The time-debt throttle asks a policy
// what each burst owes and pays the debt by waiting: the immediate part always, the decaying part by
// lengthening a wait the immediate part starts. Time is read through a ThrottleClock so the throttle and
// its policies run on simulated time in tests.

#include <cstdint>
#include <functional>

#include "core/Bytes.h"
#include "core/Time.h"

// Where a throttle or policy reads "now". Empty: TimeMark::Now().
using ThrottleClock = std::function<TimeMark()>;
TimeMark ReadThrottleClock(const ThrottleClock& clock);

// Bytes per microsecond.
class Bandwidth {
public:
  constexpr Bandwidth() noexcept = default;
  constexpr explicit Bandwidth(double bytesPerMicrosecond) noexcept : rate_(bytesPerMicrosecond) {}
  // An interval of 0 counts as 1 microsecond.
  Bandwidth(uint64_t bytes, TimeInterval interval) noexcept;

  static Bandwidth BytesPerSecond(uint64_t bytes) noexcept {
    return Bandwidth(bytes, TimeInterval::Second());
  }

  constexpr double BytesPerMicrosecond() const noexcept { return rate_; }
  constexpr double BytesPerSecondValue() const noexcept { return rate_ * 1e6; }
  constexpr auto operator<=>(const Bandwidth&) const noexcept = default;

private:
  double rate_ = 0.0;
};

// The bytes the bandwidth carries in the interval, truncated (0 for a negative product, saturating).
uint64_t operator*(Bandwidth b, TimeInterval t) noexcept;
// The time the bytes take, truncated toward zero; TimeInterval::NoLimit() for a bandwidth of exactly 0.0
// (and saturating there).
TimeInterval operator/(uint64_t bytes, Bandwidth b) noexcept;

struct TimeDebt {
  TimeInterval immediate;
  TimeInterval decaying;

  TimeDebt& operator+=(const TimeDebt& d) noexcept {
    immediate += d.immediate;
    decaying += d.decaying;
    return *this;
  }
  friend TimeDebt operator+(TimeDebt a, const TimeDebt& b) noexcept { return a += b; }
  friend bool operator==(const TimeDebt&, const TimeDebt&) = default;
};

class DataThrottle {
public:
  virtual ~DataThrottle();
  virtual void StartThrottle();
  virtual TimeMark TimeForBurst() = 0;
  virtual uint32_t SizeOfBurst() = 0;
  // One write attempt: size is what SizeOfBurst allowed, sent what the socket took.
  virtual void RecordBurst(TimeMark now, uint32_t sent, uint32_t size);
  virtual void StopThrottle();

protected:
  DataThrottle() = default;
};

class TimeDebtPolicy {
public:
  virtual ~TimeDebtPolicy();
  virtual void StartDebt();
  // Base: 20 ms immediate, nothing decaying.
  virtual TimeDebt DebtIncurred(TimeMark now, uint32_t sent, uint32_t size);
  virtual void EndDebt();

protected:
  TimeDebtPolicy() = default;
};

class TimeDebtDataThrottle : public DataThrottle {
public:
  TimeDebtDataThrottle(double debtFactor, TimeInterval halfLife, Range<uint32_t> burstSizes,
                       Range<TimeInterval> delays, ThrottleClock clock = {});

  void StartThrottle() override;
  TimeMark TimeForBurst() override { return nextBurstTime_; }
  uint32_t SizeOfBurst() override { return nextBurstSize_; }
  void RecordBurst(TimeMark now, uint32_t sent, uint32_t size) override;
  void StopThrottle() override;

  void AddDebt(TimeDebt d) noexcept;
  void IncreaseBurstSize() noexcept;
  void DecreaseBurstSize() noexcept;
  // The wait that pays the current debt.
  TimeInterval DebtPayment() const noexcept;

  // Not owned; set before StartThrottle.
  void SetPolicy(TimeDebtPolicy* policy) noexcept { policy_ = policy; }
  // Completed bursts keep at least this rate (0.0: no minimum).
  void SetMinimumBandwidth(Bandwidth b) noexcept { minimumBandwidth_ = b; }
  // The least wait after a write the socket did not take whole (the minimum delay unless set). A
  // connection that waits for the socket to be writable before each write needs none.
  void SetShortWriteDelay(TimeInterval d) noexcept { shortWriteDelay_ = d; }
  // When false the decaying debt never lengthens a wait.
  void SetDecayingDebtPaid(bool paid) noexcept { decayingDebtPaid_ = paid; }

  const TimeDebt& Debt() const noexcept { return debt_; }
  TimeInterval MaximumDecayingDebt() const noexcept { return maximumDecayingDebt_; }
  // What TimeForBurst and SizeOfBurst give, for a reader holding the throttle const.
  TimeMark NextBurstTime() const noexcept { return nextBurstTime_; }
  uint32_t NextBurstSize() const noexcept { return nextBurstSize_; }
  uint32_t BurstSize() const noexcept { return burstSize_; }
  uint32_t MaximumBurstSize() const noexcept { return maximumBurstSize_; }
  Bandwidth MinimumBandwidth() const noexcept { return minimumBandwidth_; }
  bool DecayingDebtPaid() const noexcept { return decayingDebtPaid_; }

private:
  ThrottleClock clock_;
  double decayRate_;
  TimeInterval maximumDecayingDebt_;
  uint32_t minimumBurstSize_;
  uint32_t maximumBurstSize_;
  TimeInterval minimumDelay_;
  TimeInterval maximumDelay_;
  TimeInterval shortWriteDelay_;
  Bandwidth minimumBandwidth_;
  bool decayingDebtPaid_ = true;
  TimeDebtPolicy* policy_ = nullptr;
  TimeDebt debt_;
  uint32_t burstSize_ = 0;
  TimeMark lastRecordTime_;
  TimeMark nextBurstTime_;
  uint32_t nextBurstSize_ = 0;
  uint32_t largestSent_ = 0;
  uint32_t shortWriteCount_ = 0;
  uint32_t fastBurstCount_ = 0;
};
