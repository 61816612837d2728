#include "crypto/RetryTimer.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/SecureRandom.h"

namespace {

constexpr int64_t kSecond = 1000000;

TimeInterval Seconds(double s) {
  return TimeInterval(static_cast<int64_t>(s * kSecond));
}

// 60 s first failure, 3,600 s maximum, 600 s after success; last success at t0.
RetryTimer Succeeded(Instant t0, TimeInterval maximum = Seconds(3600)) {
  return RetryTimer(Seconds(60), maximum, Seconds(600), t0, t0);
}

const Instant t0(1700000000 * kSecond);

TEST(RetryTimerTest, DelaysStayInTheirRanges) {
  for (int draw = 0; draw < 500; ++draw) {
    RetryTimer timer = Succeeded(t0);
    EXPECT_GT(timer.NextTry(), t0 + Seconds(562.5));
    EXPECT_LE(timer.NextTry(), t0 + Seconds(600));

    const Instant first = t0 + Seconds(10);
    timer.MarkFailure(first);
    EXPECT_GE(timer.NextTry(), first + Seconds(60));
    EXPECT_LT(timer.NextTry(), first + Seconds(90));

    // 75 s later: between 1.25 and 1.75 times 75 s.
    const Instant second = first + Seconds(75);
    timer.MarkFailure(second);
    EXPECT_GE(timer.NextTry(), second + Seconds(93.75));
    EXPECT_LT(timer.NextTry(), second + Seconds(131.25));

    // Long after: capped at the maximum; soon after: raised to the first-failure delay.
    const Instant third = second + Seconds(3000);
    timer.MarkFailure(third);
    EXPECT_EQ(timer.NextTry(), third + Seconds(3600));
    const Instant fourth = third + Seconds(20);
    timer.MarkFailure(fourth);
    EXPECT_EQ(timer.NextTry(), fourth + Seconds(60));

    const Instant success = fourth + Seconds(5);
    timer.MarkSuccess(success);
    EXPECT_FALSE(timer.IsFailing());
    EXPECT_GT(timer.NextTry(), success + Seconds(562.5));
    EXPECT_LE(timer.NextTry(), success + Seconds(600));

    RetryTimer low = Succeeded(t0, Seconds(80));
    low.MarkFailure(first);
    EXPECT_GE(low.NextTry(), first + Seconds(60));
    EXPECT_LT(low.NextTry(), first + Seconds(80));
  }
}

TEST(RetryTimerTest, OutcomesOutOfOrder) {
  RetryTimer timer = Succeeded(t0);
  timer.MarkFailure(t0 + Seconds(100));
  const Instant next = timer.NextTry();
  timer.MarkFailure(t0 + Seconds(50)); // earlier than the last attempt: ignored
  EXPECT_EQ(timer.NextTry(), next);
  EXPECT_EQ(timer.LastAttempt(), t0 + Seconds(100));
  // A late-reported success still counts as the last success but leaves the next try alone.
  timer.MarkSuccess(t0 + Seconds(80));
  EXPECT_EQ(timer.LastSuccess(), t0 + Seconds(80));
  EXPECT_EQ(timer.NextTry(), next);
  EXPECT_TRUE(timer.IsFailing());
}

TEST(RetryTimerTest, ConstructedFailingAndRetimed) {
  RetryTimer failing(Seconds(60), Seconds(3600), Seconds(600), t0 + Seconds(5), t0);
  EXPECT_TRUE(failing.IsFailing());
  EXPECT_GE(failing.NextTry(), t0 + Seconds(65));
  EXPECT_LT(failing.NextTry(), t0 + Seconds(95));
  // New delays that the next try does not fit recompute it.
  failing.SetRetryTimes(Seconds(200), Seconds(3600), Seconds(600));
  EXPECT_GE(failing.NextTry(), t0 + Seconds(205));
  EXPECT_LT(failing.NextTry(), t0 + Seconds(305));
  const Instant kept = failing.NextTry();
  failing.SetRetryTimes(Seconds(200), Seconds(4000), Seconds(600));
  EXPECT_EQ(failing.NextTry(), kept);

  RetryTimer succeeding = Succeeded(t0);
  succeeding.SetRetryTimes(Seconds(60), Seconds(3600), Seconds(100));
  EXPECT_GT(succeeding.NextTry(), t0 + Seconds(93.75));
  EXPECT_LE(succeeding.NextTry(), t0 + Seconds(100));
}

TEST(RetryTimerTest, ValidateRepairsTimesFromTheFuture) {
  const Instant now = Instant::Now();
  // Stored times a day ahead, as after the clock was set back: they are dropped and the next try comes
  // within the first-failure spread from now.
  RetryTimer timer(Seconds(60), Seconds(3600), Seconds(600), now + Seconds(86400), now + Seconds(86400));
  timer.ValidateNextTry();
  EXPECT_EQ(timer.LastAttempt(), Instant::Earliest());
  EXPECT_EQ(timer.LastSuccess(), Instant::Earliest());
  EXPECT_GE(timer.NextTry(), now);
  EXPECT_LT(timer.NextTry(), Instant::Now() + Seconds(60));

  // A next try that fits is kept.
  RetryTimer fine = Succeeded(now);
  const Instant next = fine.NextTry();
  fine.ValidateNextTry();
  EXPECT_EQ(fine.NextTry(), next);

  RetryTimer past = Succeeded(now - Seconds(7200));
  past.BumpNextTryToFuture(now);
  EXPECT_GE(past.NextTry(), now);
  EXPECT_LT(past.NextTry(), now + Seconds(60));
}

TEST(RetryTimerTest, AFailingGeneratorStillGivesVaryingJitter) {
  SecureRandomTesting::SetByteSource([](unsigned char*, int) { return 0; });
  EXPECT_THROW(SecureRandom32(), RAND_bytesFailed);
  std::set<int64_t> skews;
  for (int i = 0; i < 50; ++i) {
    const TimeInterval skew = RetryTimer::Skew(Seconds(60));
    EXPECT_GE(skew, TimeInterval(0));
    EXPECT_LT(skew, Seconds(60));
    skews.insert(skew.Microseconds());
  }
  SecureRandomTesting::SetByteSource(nullptr);
  EXPECT_GT(skews.size(), 10u);
}

TEST(RetryTimerTest, SkewIsBelowItsSpan) {
  SecureRandomTesting::SetByteSource([](unsigned char* out, int n) {
    for (int i = 0; i < n; ++i)
      out[i] = 0xFF;
    return 1;
  });
  EXPECT_EQ(RetryTimer::Skew(Seconds(1)), TimeInterval(999999));
  EXPECT_EQ(RetryTimer::Skew(TimeInterval(0)), TimeInterval(0));
  SecureRandomTesting::SetByteSource([](unsigned char* out, int n) {
    for (int i = 0; i < n; ++i)
      out[i] = 0;
    return 1;
  });
  EXPECT_EQ(RetryTimer::Skew(Seconds(1)), TimeInterval(0));
  SecureRandomTesting::SetByteSource(nullptr);
}

} // namespace
