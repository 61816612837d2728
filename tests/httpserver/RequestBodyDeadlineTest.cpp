#include "httpserver/RequestBodyDeadline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TimeInterval Ms(int64_t ms) {
  return TimeInterval(ms * 1000);
}

TEST(RequestBodyDeadline, LimitAndMinimumRateAfterTheGrace) {
  const struct {
    int64_t waitedMs;
    uint64_t bytes;
    TimeInterval limit;
    bool passed;
  } cases[] = {
      // Nothing at all within the first 10 s passes.
      {9990, 0, Ms(60000), false},
      {10000, 0, Ms(60000), false},
      {10010, 0, Ms(60000), true},
      // After them 1 KiB for every second waited, on average.
      {10500, 10752, Ms(60000), false},
      {10500, 10751, Ms(60000), true},
      {59000, 59 * 1024, Ms(60000), false},
      {30000, 29 * 1024, Ms(60000), true},
      // The limit holds however fast the bytes came.
      {60000, 1 << 30, Ms(60000), false},
      {60010, 1 << 30, Ms(60000), true},
      {1000, 1 << 20, Ms(500), true},
      // 0 sets no limit, the rate still holds; so does the largest limit.
      {100000, 100 * 1024, TimeInterval::Zero(), false},
      {100000, 1024, TimeInterval::Zero(), true},
      {3600000, 3600 * 1024, TimeInterval::NoLimit(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.waitedMs) + " ms, " + std::to_string(c.bytes) + " bytes, limit " +
                 std::to_string(c.limit.Microseconds()));
    RequestBodyDeadline deadline;
    // In the interface's steps: waits of 10 ms, the bytes between them.
    for (int64_t ms = 0; ms < c.waitedMs; ms += 10) {
      deadline.Waited(Ms(10));
      deadline.Received(ms == 0 ? c.bytes : 0);
    }
    EXPECT_EQ(deadline.WaitedFor(), Ms(c.waitedMs));
    EXPECT_EQ(deadline.Passed(c.limit), c.passed);
  }
}

} // namespace
