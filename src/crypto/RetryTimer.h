#pragma once
// When to try again an operation that is repeated and can fail (forwarding collected data to the parent,
// for one): about the success delay after a success, the first-failure delay plus up to half of it after a
// first failure, then a wait that grows with the time since the previous failure, between the first-failure
// and the maximum delay. Every delay carries random jitter so that relays that failed together do not retry
// together. The jitter comes from the secure generator, which is why the timer sits with it; should that
// fail, a weaker seed from the clock serves, since jitter is not a secret. The owner marks each outcome
// and compares the clock with NextTry() itself.
#include "core/Time.h"

class RetryTimer {
public:
  RetryTimer(TimeInterval firstFailureDelay, TimeInterval maximumDelay, TimeInterval successDelay,
             Instant lastAttempt, Instant lastSuccess);

  Instant NextTry() const { return nextTry_; }
  Instant LastAttempt() const { return lastAttempt_; }
  Instant LastSuccess() const { return lastSuccess_; }
  // Failing while the last attempt is later than the last success.
  bool IsFailing() const { return lastAttempt_ > lastSuccess_; }

  // An outcome earlier than the last attempt is ignored.
  void MarkFailure(Instant t);
  void MarkSuccess(Instant t);
  // A next try in the past moves to now plus a random part of the first-failure delay.
  void BumpNextTryToFuture(Instant now);
  // Repairs the timer after the clock was set back or the delays changed.
  void ValidateNextTry();
  void SetRetryTimes(TimeInterval firstFailureDelay, TimeInterval maximumDelay, TimeInterval successDelay);

  TimeInterval DelayAfterSuccess() const;
  TimeInterval DelayAfterFirstFailure() const;
  TimeInterval DelayAfterSubsequentFailure(TimeInterval sincePreviousFailure) const;
  // A random part of x: 0 <= result < x for a positive x.
  static TimeInterval Skew(TimeInterval x);

private:
  TimeInterval firstFailureDelay_;
  TimeInterval maximumDelay_;
  TimeInterval successDelay_;
  Instant lastAttempt_;
  Instant lastSuccess_;
  Instant nextTry_;
};
