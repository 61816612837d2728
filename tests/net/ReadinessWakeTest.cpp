#include "net/ReadinessWake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

bool Ready(const ReadinessWake& wake, int milliseconds) {
  pollfd p{wake.Descriptor(), POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// The eventfd's counter: how many writes reached the descriptor since the last read. Takes it back.
uint64_t Writes(const ReadinessWake& wake) {
  uint64_t count = 0;
  return ::read(wake.Descriptor(), &count, sizeof count) == sizeof count ? count : 0;
}

TEST(ReadinessWake, SignalsBeforeADrainWriteOnceAndASignalAfterItWritesAgain) {
  ReadinessWake wake;
  EXPECT_FALSE(Ready(wake, 0));
  for (int n = 0; n < 3; ++n)
    wake.Signal();
  EXPECT_TRUE(Ready(wake, 0));
  EXPECT_EQ(Writes(wake), 1u);

  wake.Signal();
  wake.Drain();
  EXPECT_FALSE(Ready(wake, 0));
  // The drain cleared what was pending: the next signal must reach the descriptor again.
  wake.Signal();
  EXPECT_TRUE(Ready(wake, 0));
  wake.Drain();
  EXPECT_FALSE(Ready(wake, 0));
}

// Threads signal after their work while the waiter drains and looks: every piece of work is seen after a
// drain that follows a readiness, so no signal is lost to one that was pending.
TEST(ReadinessWake, NoSignalIsLostBetweenConcurrentSignallersAndTheDrainer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  ReadinessWake wake;
  std::vector<std::atomic<int>> done(kThreads);
  std::atomic<bool> abandoned{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 1; r <= kRounds; ++r) {
        done[t].store(r, std::memory_order_relaxed);
        wake.Signal();
        // The next round waits until the waiter has seen this one, as a worker waits for its next job.
        while (done[t].load(std::memory_order_relaxed) != -r) {
          if (abandoned.load())
            return;
          std::this_thread::yield();
        }
      }
    });
  std::vector<int> seen(kThreads, 0);
  int finished = 0;
  const int timeout = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TestSupport::Scaled(std::chrono::seconds(30)))
          .count());
  bool lost = false;
  while (finished < kThreads) {
    if (!Ready(wake, timeout)) {
      lost = true;
      break;
    }
    wake.Drain();
    for (int t = 0; t < kThreads; ++t) {
      const int r = done[t].load(std::memory_order_relaxed);
      if (r > 0) {
        seen[t] = r;
        finished += r == kRounds ? 1 : 0;
        done[t].store(-r, std::memory_order_relaxed);
      }
    }
  }
  abandoned.store(true);
  for (auto& thread : threads)
    thread.join();
  EXPECT_FALSE(lost) << "a thread's signal never made the descriptor ready";
  EXPECT_EQ(seen, std::vector<int>(kThreads, kRounds));
}

} // namespace
