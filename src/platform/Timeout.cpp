#include "platform/Timeout.h"

#include <cerrno>
#include <cstdint>

namespace UnixPlatform {

namespace {
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kSecondsCeiling = 0x7fffffff;
} // namespace

void ConvertToTimeout(TimeInterval timeout, void (*check)(int), timespec& deadline, clockid_t clock) {
  int64_t microseconds = timeout.Microseconds();
  if (microseconds < 0)
    microseconds = 0;

  timespec now{};
  const int result = clock_gettime(clock, &now);
  check(result == 0 ? 0 : errno);

  // Neither sum can overflow: the interval's seconds are below 2^44.
  int64_t seconds = static_cast<int64_t>(now.tv_sec) + microseconds / kMicrosecondsPerSecond;
  if (seconds >= kSecondsCeiling)
    seconds = kSecondsCeiling - 1;
  int64_t nanoseconds = static_cast<int64_t>(now.tv_nsec) + (microseconds % kMicrosecondsPerSecond) * 1000;
  seconds += nanoseconds / kNanosecondsPerSecond;
  nanoseconds %= kNanosecondsPerSecond;

  deadline.tv_sec = static_cast<time_t>(seconds);
  deadline.tv_nsec = static_cast<long>(nanoseconds);
}

timespec ConvertToTimeout(TimeInterval timeout, void (*check)(int), clockid_t clock) {
  timespec deadline{};
  ConvertToTimeout(timeout, check, deadline, clock);
  return deadline;
}

} // namespace UnixPlatform
