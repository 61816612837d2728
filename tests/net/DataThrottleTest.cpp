/*
 * Checks the bandwidth arithmetic and the throttle that turns time debts into burst sizes and
 * waiting times, on a simulated clock so that no test has to sleep. A policy names the debt of a
 * burst when RecordBurst is called; the throttle adds it to what is still owed, lets passing time
 * pay it off, and answers through SizeOfBurst and TimeForBurst. A sender asks for the size, waits
 * until the time given and then records what the socket took, which is the order Burst follows.
 * Clock and policy must outlive the throttle that uses them.
 */
#include "net/DataThrottle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "net/DynamicTransferThrottle.h"

namespace {

constexpr TimeInterval Ms(int64_t ms) {
  return TimeInterval(ms * 1000);
}
constexpr TimeInterval Us(int64_t us) {
  return TimeInterval(us);
}

// A policy whose debts the test chooses, one per burst.
class ScriptedPolicy : public TimeDebtPolicy {
public:
  // Ignores its arguments; next stays in force until the test changes it, so one value can serve a
  // run of bursts.
  TimeDebt DebtIncurred(TimeMark, uint32_t, uint32_t) override { return next; }
  void StartDebt() override { ++starts; }
  void EndDebt() override { ++ends; }
  TimeDebt next;
  int starts = 0;
  int ends = 0;
};

// A clock that moves only when a test sets now. The function from Clock() holds a pointer to this
// object, which therefore must not move or die while a throttle uses it.
struct SimulatedClock {
  TimeMark now = TimeMark(1000000000);
  ThrottleClock Clock() {
    return [this] { return now; };
  }
};

// Builds a throttle with the constants of DynamicTransferThrottle, given as pairs of smallest and
// largest. The tests below see them as bursts of 2048 to 1048576 bytes and delays of 50 ms to 10
// s.
TimeDebtDataThrottle MakeThrottle(SimulatedClock& clock) {
  return TimeDebtDataThrottle(
      DynamicTransferThrottle::kDebtFactor, DynamicTransferThrottle::kHalfLife,
      {DynamicTransferThrottle::kMinimumBurstSize, DynamicTransferThrottle::kMaximumBurstSize},
      {DynamicTransferThrottle::kMinimumDelay, DynamicTransferThrottle::kMaximumDelay}, clock.Clock());
}

// A started throttle on the simulated clock whose debts the test scripts.
class ScriptedTimeDebtThrottle : public ::testing::Test {
protected:
  void SetUp() override {
    t.SetPolicy(&policy);
    t.StartThrottle();
  }

  SimulatedClock clock;
  ScriptedPolicy policy;
  // Must stay the last member: its initializer needs clock, and it has to be destroyed before the
  // clock and policy it refers to.
  TimeDebtDataThrottle t = MakeThrottle(clock);
};

TEST(Bandwidth, ValuesAndConversions) {
  // An interval of zero counts as one microsecond, so there is no division by zero.
  EXPECT_EQ(Bandwidth(1024, TimeInterval(0)).BytesPerMicrosecond(), 1024.0);
  EXPECT_EQ(Bandwidth(1000, TimeInterval::Second()).BytesPerMicrosecond(), 0.001);
  EXPECT_EQ(Bandwidth(18446744073709551615ULL, Us(1)).BytesPerMicrosecond(), 18446744073709551615.0);
  EXPECT_LT(Bandwidth(1, Us(2)), Bandwidth(1, Us(1)));

  struct Case {
    uint64_t bytes;
    Bandwidth b;
    int64_t us;
  };
  const Case cases[] = {
      {1000, Bandwidth::BytesPerSecond(1000), 1000000},
      {7, Bandwidth(2, Us(1)), 3}, // truncated toward zero
      {0, Bandwidth(0.0), TimeInterval::NoLimit().Microseconds()},
      {123456, Bandwidth(0.0), TimeInterval::NoLimit().Microseconds()},
      {18446744073709551615ULL, Bandwidth(1e-9), TimeInterval::NoLimit().Microseconds()}, // saturates
  };
  for (const Case& c : cases)
    EXPECT_EQ((c.bytes / c.b).Microseconds(), c.us) << c.bytes << " / " << c.b.BytesPerMicrosecond();

  // Bandwidth times an interval gives whole bytes: fractions are dropped, a negative interval
  // gives 0, and a product too large for 64 bits stops at the largest value.
  EXPECT_EQ(Bandwidth::BytesPerSecond(1000) * TimeInterval::Second(), 1000u);
  EXPECT_EQ(Bandwidth(3, Us(2)) * Us(3), 4u); // 4.5 truncated
  EXPECT_EQ(Bandwidth(1.0) * Us(-5), 0u);
  EXPECT_EQ(Bandwidth(1e300) * TimeInterval::Second(), 18446744073709551615ULL);
}

TEST(TimeDebtPolicy, TheBaseChargesTwentyMilliseconds) {
  struct Base : TimeDebtPolicy {};
  Base b;
  EXPECT_EQ(b.DebtIncurred(TimeMark(0), 10, 10), (TimeDebt{Ms(20), Us(0)}));
}

TEST(DynamicTransferThrottle, AFreshThrottleAllowsTheSmallestBurstNow) {
  SimulatedClock clock;
  DynamicTransferThrottle t(nullptr, clock.Clock());
  t.Throttle().StartThrottle();
  t.BackChannel().Start();
  EXPECT_EQ(t.Throttle().SizeOfBurst(), 2048u);
  EXPECT_EQ(t.Throttle().TimeForBurst(), clock.now);
  EXPECT_EQ(t.TimeDebtThrottle().MaximumDecayingDebt(), Us(19476383));
  EXPECT_TRUE(t.TimeDebtThrottle().DecayingDebtPaid());
  EXPECT_EQ(t.TimeDebtThrottle().MinimumBandwidth(), Bandwidth(0.0));
}

TEST_F(ScriptedTimeDebtThrottle, StartAndStopReachThePolicy) {
  t.StopThrottle();
  // The one start was made by SetUp.
  EXPECT_EQ(policy.starts, 1);
  EXPECT_EQ(policy.ends, 1);
}

TEST(TimeDebtDataThrottle, DebtsAreCutAndNeverNegative) {
  SimulatedClock clock;
  TimeDebtDataThrottle t = MakeThrottle(clock);
  struct Step {
    TimeDebt add;
    TimeDebt after;
  };
  // The rows run on one throttle, each from the debt the row before left. In the last, paying 5 s
  // against 1 s leaves 4 s, more than the 2 s of decaying debt just added, so both parts end at 0.
  const Step steps[] = {
      {{Ms(20000), Us(0)}, {Ms(10000), Us(0)}},        // immediate cut at the largest delay
      {{Us(0), Ms(30000)}, {Ms(10000), Us(19476383)}}, // decaying cut at its maximum
      {{Ms(-10000), Us(0)}, {Us(0), Us(19476383)}},    // paid immediate, nothing more
      {{Ms(-3000), Us(0)}, {Us(0), Us(16476383)}},     // beyond it, decaying debt is paid
      {{Ms(1000), Ms(-20000)}, {Ms(1000), Us(0)}},     // decaying floors at 0
      {{Ms(-5000), Ms(2000)}, {Us(0), Us(0)}},         // the rest of the payment is lost
  };
  for (const Step& s : steps) {
    t.AddDebt(s.add);
    EXPECT_EQ(t.Debt(), s.after) << s.add.immediate.Microseconds() << " " << s.add.decaying.Microseconds();
  }
}

// The wait p solves p = a + b (1 - 2^(-p / half-life)), to within the iteration's 10 microsecond step.
TEST(TimeDebtDataThrottle, DebtPaymentSolvesTheDecayEquation) {
  SimulatedClock clock;
  const double halfLife = 15e6;
  struct Case {
    int64_t a, b;
  };
  const Case cases[] = {
      {1000000, 0}, {1000000, 5000000}, {50000, 19476383}, {10000000, 19476383}, {1, 19476383}, {0, 19476383},
      {0, 0},       {2500000, 1}};
  for (const Case& c : cases) {
    // A fresh throttle for each case, since debts add up.
    TimeDebtDataThrottle t = MakeThrottle(clock);
    t.AddDebt({Us(c.a), Us(c.b)});
    const double p = static_cast<double>(t.DebtPayment().Microseconds());
    const double rhs = c.a + c.b * (1.0 - std::pow(2.0, -p / halfLife));
    EXPECT_NEAR(p, rhs, 100.0) << c.a << " " << c.b;
    EXPECT_LE(p, static_cast<double>(c.a + c.b));
    EXPECT_GE(p, static_cast<double>(c.a));
    // With a = 0, p = 0 solves the equation. It is the only solution from 0 up while b stays below
    // half-life / ln 2, about 21640425 microseconds, and the cut at 19476383 keeps it there.
    if (c.a == 0) {
      EXPECT_EQ(p, 0.0);
    }
    // Switched off, the decaying part never lengthens the wait.
    t.SetDecayingDebtPaid(false);
    EXPECT_EQ(t.DebtPayment(), Us(c.a));
  }
}

// Sends one burst: the socket takes min(size, take).
uint32_t Burst(TimeDebtDataThrottle& t, SimulatedClock& clock, uint32_t take) {
  // Read before RecordBurst, which changes it.
  const uint32_t size = t.SizeOfBurst();
  const uint32_t sent = std::min(size, take);
  // The clock moves only if there is something to wait for, so bursts without debt all happen at
  // the same instant.
  if (clock.now < t.TimeForBurst())
    clock.now = t.TimeForBurst();
  t.RecordBurst(clock.now, sent, size);
  return sent;
}

TEST_F(ScriptedTimeDebtThrottle, TwentyFastFullBurstsDoubleTheBurstUpToTheMaximum) {
  for (int i = 0; i < 19; ++i)
    Burst(t, clock, 0xFFFFFFFFu);
  EXPECT_EQ(t.BurstSize(), 2048u);
  // A slow burst between them neither counts nor resets the count.
  policy.next = {Ms(100), Us(0)};
  Burst(t, clock, 0xFFFFFFFFu);
  EXPECT_EQ(t.BurstSize(), 2048u);
  // Burst first waits out the 100 ms, so just these 49 ms remain afterwards. That still counts as
  // fast and makes this the twentieth fast burst.
  policy.next = {Ms(49), Us(0)};
  clock.now = t.TimeForBurst();
  Burst(t, clock, 0xFFFFFFFFu);
  EXPECT_EQ(t.BurstSize(), 4096u);
  EXPECT_EQ(t.SizeOfBurst(), 4096u);
  policy.next = {};
  // Eight doublings, or 160 bursts, lead from 4096 to 1048576; the other 80 show that growth stops
  // there.
  for (int i = 0; i < 20 * 12; ++i)
    Burst(t, clock, 0xFFFFFFFFu);
  EXPECT_EQ(t.BurstSize(), 1048576u);
  EXPECT_EQ(t.SizeOfBurst(), 1048576u);
}

TEST_F(ScriptedTimeDebtThrottle, TwentyShortWritesOfTheLargestAmountHalveTheBurstForGood) {
  // The socket never takes more than 5000 bytes at once: bursts of 2048 and 4096 go whole.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(Burst(t, clock, 5000), i < 20 ? 2048u : 4096u);
  ASSERT_EQ(t.BurstSize(), 8192u);
  ASSERT_EQ(t.SizeOfBurst(), 8192u);
  // It takes 5000 of every 8192 offered; the rest goes in a second write.
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(Burst(t, clock, 5000), 5000u);
    // SizeOfBurst is what remains of the current burst, 8192 - 5000 = 3192, while BurstSize stays
    // the full size.
    EXPECT_EQ(t.SizeOfBurst(), 3192u);
    EXPECT_EQ(Burst(t, clock, 5000), 3192u);
  }
  EXPECT_EQ(t.BurstSize(), 8192u);
  // The twentieth short write of 5000 bytes. The maximum falls along with the burst size, or the
  // full bursts below would double it again and the short writes would return.
  Burst(t, clock, 5000);
  EXPECT_EQ(t.BurstSize(), 4096u);
  EXPECT_EQ(t.MaximumBurstSize(), 4096u);
  // Sends what is left of the interrupted burst, so that the loop starts with a whole one.
  Burst(t, clock, 5000);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(Burst(t, clock, 5000), 4096u);
  EXPECT_EQ(t.BurstSize(), 4096u);
}

TEST_F(ScriptedTimeDebtThrottle, TheNextBurstWaitsForTheDebt) {
  const TimeMark start = clock.now;

  policy.next = {Ms(100), Us(0)};
  t.RecordBurst(start, 2048, 2048);
  EXPECT_EQ(t.TimeForBurst(), start + Ms(100));
  EXPECT_EQ(t.SizeOfBurst(), 2048u);

  // 30 ms later the debt left is 70 ms; a short write waits at least the smallest delay...
  policy.next = {Us(0), Us(0)};
  t.RecordBurst(start + Ms(30), 48, 2048);
  EXPECT_EQ(t.TimeForBurst(), start + Ms(30) + Ms(70));
  EXPECT_EQ(t.SizeOfBurst(), 2000u);
  // Of the 100 ms only 10 are left at this point, but a short write waits at least 50 ms: the next
  // one may go at 140 ms.
  t.RecordBurst(start + Ms(90), 1000, 2000);
  EXPECT_EQ(t.TimeForBurst(), start + Ms(90) + Ms(50));
  EXPECT_EQ(t.SizeOfBurst(), 1000u);

  // ...and a completed burst waits no longer than the minimum bandwidth allows.
  t.SetMinimumBandwidth(Bandwidth::BytesPerSecond(100000));
  policy.next = {Ms(500), Us(0)};
  // The earlier debt has run out by 200 ms. The new one asks for 500 ms, but 1000 bytes at 100000
  // bytes per second allow only 10 ms. The burst is now complete, so a full 2048 is offered again.
  t.RecordBurst(start + Ms(200), 1000, 1000);
  EXPECT_EQ(t.TimeForBurst(), start + Ms(200) + Ms(10));
  EXPECT_EQ(t.SizeOfBurst(), 2048u);
}

TEST_F(ScriptedTimeDebtThrottle, DecayingDebtLengthensOnlyAWaitTheImmediateDebtStarts) {
  policy.next = {Us(0), Ms(5000)};
  t.RecordBurst(clock.now, 2048, 2048);
  EXPECT_EQ(t.TimeForBurst(), clock.now);
  policy.next = {Ms(100), Us(0)};
  t.RecordBurst(clock.now, 2048, 2048);
  // The clock has not moved, so the 5 s of decaying debt still stand. They stretch the 100 ms to
  // about 130 ms: 100 + 5000 (1 - 2^(-130 / 15000)) is roughly 130.
  const TimeInterval lengthened = t.TimeForBurst() - clock.now;
  EXPECT_GT(lengthened, Ms(100));
  EXPECT_LT(lengthened, Ms(200));
  t.SetDecayingDebtPaid(false);
  policy.next = {Us(0), Us(0)};
  // Adds no debt and no time has passed, so the wait falls back to the immediate 100 ms.
  t.RecordBurst(clock.now, 2048, 2048);
  EXPECT_EQ(t.TimeForBurst() - clock.now, Ms(100));
}

} // namespace
