#pragma once

// Turning a relative wait time into the absolute deadline that timed
// condition waits take.

#include <time.h>

#include "core/Time.h"

namespace UnixPlatform {

// The clock of wait deadlines. Elapsed time is measured on the monotonic clock
// so that stepping the wall clock neither cuts a wait short nor stretches it;
// condition variables that take these deadlines must be set to the same clock
// (pthread_condattr_setclock).
constexpr clockid_t WaitDeadlineClock = CLOCK_MONOTONIC;

// deadline := now on the given clock + timeout. A negative timeout counts as 0.
// The clock reading's result (0, or the errno of a failed reading) is passed to
// check, which throws the caller's error when it is not 0. The seconds are kept
// below 0x7fffffff, so that a "no limit" time-out still gives a valid deadline.
void ConvertToTimeout(TimeInterval timeout, void (*check)(int), timespec& deadline,
                      clockid_t clock = WaitDeadlineClock);

// The same, returning the deadline.
timespec ConvertToTimeout(TimeInterval timeout, void (*check)(int), clockid_t clock = WaitDeadlineClock);

} // namespace UnixPlatform
