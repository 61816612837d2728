/*
 * Works out the next moment to try from the times of the last attempt and the last success.
 * Comparing those two tells failing from succeeding, so there is no separate flag to keep in step;
 * the constructor, the marks and the repairs choose the delay formula by it. The formulas take
 * their random part from Skew, which turns to a seeded C generator when the secure one throws. The
 * timer holds no lock, so an owner sharing it between threads must serialise the calls.
 */
#include "crypto/RetryTimer.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "crypto/SecureRandom.h"

namespace {

unsigned int FallbackSeed() {
  timeval now{};
  gettimeofday(&now, nullptr);
  const uint64_t us = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
  return static_cast<unsigned int>(us % 32767u) ^ static_cast<unsigned int>(getpid());
}

} // namespace

RetryTimer::RetryTimer(TimeInterval firstFailureDelay, TimeInterval maximumDelay, TimeInterval successDelay,
                       Instant lastAttempt, Instant lastSuccess)
    : firstFailureDelay_(firstFailureDelay), maximumDelay_(maximumDelay), successDelay_(successDelay),
      lastAttempt_(lastAttempt), lastSuccess_(lastSuccess), nextTry_(Instant::Earliest()) {
  nextTry_ = IsFailing() ? lastAttempt_ + DelayAfterFirstFailure() : lastSuccess_ + DelayAfterSuccess();
}

void RetryTimer::MarkFailure(Instant t) {
  if (t < lastAttempt_)
    return;
  // The delay is worked out before lastAttempt_ moves to t: both IsFailing() and the time since
  // the previous failure need the old value.
  const TimeInterval delay =
      IsFailing() ? DelayAfterSubsequentFailure(t - lastAttempt_) : DelayAfterFirstFailure();
  nextTry_ = t + delay;
  lastAttempt_ = t;
}

void RetryTimer::MarkSuccess(Instant t) {
  if (t > lastSuccess_)
    lastSuccess_ = t;
  // A success reported late, behind a newer attempt, still advances lastSuccess_ but leaves the
  // schedule to that newer attempt.
  if (!(t < lastAttempt_)) {
    nextTry_ = lastSuccess_ + DelayAfterSuccess();
    lastAttempt_ = t;
  }
}

void RetryTimer::BumpNextTryToFuture(Instant now) {
  if (nextTry_ < now)
    nextTry_ = now + Skew(firstFailureDelay_);
}

void RetryTimer::ValidateNextTry() {
  const Instant now = Instant::Now();
  // A time ahead of the clock means the clock went back. Setting both to the earliest instant
  // makes them equal, so the timer counts as not failing.
  if (lastAttempt_ > now || lastSuccess_ > now)
    lastAttempt_ = lastSuccess_ = Instant::Earliest();
  if (!(nextTry_ > now + firstFailureDelay_))
    return;
  if (!IsFailing()) {
    if (lastSuccess_ <= nextTry_ && nextTry_ <= lastSuccess_ + successDelay_)
      return;
    nextTry_ = lastSuccess_ + DelayAfterSuccess();
  } else {
    if (lastAttempt_ + firstFailureDelay_ <= nextTry_ && nextTry_ <= lastAttempt_ + maximumDelay_)
      return;
    nextTry_ = lastAttempt_ + DelayAfterFirstFailure();
  }
  BumpNextTryToFuture(now);
}

void RetryTimer::SetRetryTimes(TimeInterval firstFailureDelay, TimeInterval maximumDelay,
                               TimeInterval successDelay) {
  firstFailureDelay_ = firstFailureDelay;
  maximumDelay_ = maximumDelay;
  successDelay_ = successDelay;
  if (IsFailing()) {
    if (!(lastAttempt_ + firstFailureDelay_ <= nextTry_ && nextTry_ <= lastAttempt_ + maximumDelay_))
      nextTry_ = lastAttempt_ + DelayAfterFirstFailure();
  } else if (!(nextTry_ <= lastSuccess_ + successDelay_)) {
    nextTry_ = lastSuccess_ + DelayAfterSuccess();
  }
}

TimeInterval RetryTimer::DelayAfterSuccess() const {
  // Jitter shortens this delay, so it does not pass successDelay_, the upper bound ValidateNextTry
  // and SetRetryTimes test against.
  return successDelay_ - Skew(TimeInterval(successDelay_.Microseconds() / 16));
}

TimeInterval RetryTimer::DelayAfterFirstFailure() const {
  const int64_t f = firstFailureDelay_.Microseconds();
  const int64_t m = maximumDelay_.Microseconds();
  // With a first delay of 60 s and a maximum of 80 s, 60 + 30 passes the maximum, so the spread
  // shrinks to 20 s.
  int64_t spread = f / 2;
  if (f + f / 2 > m)
    spread = m - f;
  return firstFailureDelay_ + Skew(TimeInterval(spread));
}

// The wait is 1.25 to 1.75 times the last gap, then clamped. With a first delay of 60 s and a
// maximum of 1000 s, a gap of 100 s gives 125 to 175 s; a gap of 40 s gives 50 to 70 s, and the
// low end is lifted to 60 s.
TimeInterval RetryTimer::DelayAfterSubsequentFailure(TimeInterval sincePreviousFailure) const {
  const int64_t e = sincePreviousFailure.Microseconds();
  const int64_t f = firstFailureDelay_.Microseconds();
  const int64_t m = maximumDelay_.Microseconds();
  int64_t low = e + e / 4;
  int64_t high = low + e / 2;
  if (low < f) {
    low = f;
    if (high < f)
      high = f;
  }
  if (high > m) {
    high = m;
    if (low > m)
      low = m;
  }
  return TimeInterval(low) + Skew(TimeInterval(high - low));
}

TimeInterval RetryTimer::Skew(TimeInterval x) {
  const double span = static_cast<double>(x.Microseconds());
  try {
    const uint32_t r = SecureRandom32();
    return TimeInterval(static_cast<int64_t>((r / 4294967296.0) * span));
  } catch (...) {
    // Jitter is not a secret: a weaker draw serves when the generator fails. The seed is taken once from
    // the clock's microseconds and the process id and then carried on, so that draws within one second
    // (the resolution of Instant) and of relays that failed together still differ.
    thread_local unsigned int seed = FallbackSeed();
    // Kept to 15 bits as the scale assumes; this C library draws 31.
    const int r = rand_r(&seed) % 32768;
    return TimeInterval(static_cast<int64_t>((r / 32768.0) * span));
  }
}
