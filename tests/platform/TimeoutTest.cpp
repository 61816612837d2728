#include "platform/Timeout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace {

using UnixPlatform::ConvertToTimeout;

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return Nanoseconds(t);
}

int g_checked = -1;
void RecordCheck(int result) {
  g_checked = result;
}

struct CheckFailed : std::runtime_error {
  explicit CheckFailed(int e) : std::runtime_error("check"), error(e) {}
  int error;
};
void ThrowingCheck(int result) {
  if (result != 0)
    throw CheckFailed(result);
}

struct OffsetCase {
  int64_t microseconds;
  int64_t expectedOffsetNanoseconds;
};

class ConvertToTimeoutOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(ConvertToTimeoutOffsets, DeadlineIsClockPlusInterval) {
  const OffsetCase c = GetParam();
  for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    g_checked = -1;
    const int64_t before = Now(clock);
    timespec deadline{};
    ConvertToTimeout(TimeInterval(c.microseconds), &RecordCheck, deadline, clock);
    const int64_t after = Now(clock);
    EXPECT_EQ(g_checked, 0);
    EXPECT_GE(deadline.tv_nsec, 0);
    EXPECT_LT(deadline.tv_nsec, 1000000000);
    EXPECT_GE(Nanoseconds(deadline), before + c.expectedOffsetNanoseconds);
    EXPECT_LE(Nanoseconds(deadline), after + c.expectedOffsetNanoseconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, ConvertToTimeoutOffsets,
                         ::testing::Values(OffsetCase{0, 0}, OffsetCase{-5000000, 0}, // negative counts as 0
                                           OffsetCase{999999, 999999000},             // carries nanoseconds
                                           OffsetCase{1500000, 1500000000},
                                           OffsetCase{3600LL * 1000000, 3600LL * 1000000000}));

TEST(ConvertToTimeout, NoLimitIntervalStaysBelowTheSecondsCeiling) {
  for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    const timespec deadline = ConvertToTimeout(TimeInterval::NoLimit(), &ThrowingCheck, clock);
    // 0x7ffffffe, plus at most one carried second.
    EXPECT_GE(deadline.tv_sec, 0x7ffffffe);
    EXPECT_LE(deadline.tv_sec, 0x7fffffff);
    EXPECT_LT(deadline.tv_nsec, 1000000000);
  }
}

TEST(ConvertToTimeout, DefaultsToTheMonotonicClock) {
  EXPECT_EQ(UnixPlatform::WaitDeadlineClock, CLOCK_MONOTONIC);
  const int64_t before = Now(CLOCK_MONOTONIC);
  const timespec deadline = ConvertToTimeout(TimeInterval(2000000), &ThrowingCheck);
  const int64_t after = Now(CLOCK_MONOTONIC);
  EXPECT_GE(Nanoseconds(deadline), before + 2000000000);
  EXPECT_LE(Nanoseconds(deadline), after + 2000000000);
}

TEST(ConvertToTimeout, AFailedClockReadingGoesToTheCheck) {
  try {
    ConvertToTimeout(TimeInterval(1000), &ThrowingCheck, static_cast<clockid_t>(4096));
    FAIL() << "an invalid clock was not reported";
  } catch (const CheckFailed& e) {
    EXPECT_EQ(e.error, EINVAL);
  }
}

} // namespace
