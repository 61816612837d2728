/*
 * Checks that a guarded value is reachable by one thread at a time, for as long as the pointer
 * from Acquire lives, and that the owning thread may acquire it again.
 */
#include "platform/MutexGuarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MutexGuardedTest, AcquireWaitsForOtherThreadsPointer) {
  MutexGuarded<int> guarded;
  std::atomic<int> stage{0};
  std::thread other;
  {
    ExclusivePointer<int> held = guarded.Acquire();
    *held = 1;
    other = std::thread([&] {
      stage = 1;
      ExclusivePointer<int> mine = guarded.Acquire();
      *mine += 10;
      stage = 2;
    });
    while (stage == 0)
      std::this_thread::yield();
    // Stage 1 is set just before the other thread's Acquire, so these yields give it time to get
    // in wrongly.
    for (int i = 0; i < 1000; ++i)
      std::this_thread::yield();
    EXPECT_EQ(stage, 1); // still held here
    EXPECT_EQ(*held, 1);
  }
  other.join();
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(*guarded.Acquire(), 11);
}

TEST(MutexGuardedTest, SameThreadMayAcquireAgain) {
  const MutexGuarded<std::string> guarded(std::in_place, "text");
  ExclusivePointer<const std::string> outer = guarded.Acquire();
  // Would deadlock here if the lock were not recursive.
  ExclusivePointer<const std::string> inner = guarded.Acquire();
  EXPECT_EQ(*inner, "text");
  EXPECT_EQ(inner->size(), 4u);
}

TEST(MutexGuardedTest, CountersUnderContention) {
  MutexGuarded<int> guarded;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        ++*guarded.Acquire();
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(*guarded.Acquire(), 8000);
}

} // namespace
