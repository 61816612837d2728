#include "platform/BackgroundWorker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TestWorker : public BackgroundWorker {
public:
  // step gets the index of the call (0, 1, ...) and returns the wait.
  TestWorker(bool startPaused, std::function<uint32_t(int)> step)
      : BackgroundWorker(startPaused), step_(std::move(step)) {}

  uint32_t DoWork() override {
    // The step runs under the lock too, so that a step that ends the thread by
    // throwing is ordered before the test's next look at the calls.
    std::lock_guard<std::mutex> held(lock_);
    const int index = static_cast<int>(calls_.size());
    calls_.push_back(Clock::now());
    return step_(index);
  }
  void SetPausedFlag(bool paused) override {
    BackgroundWorker::SetPausedFlag(paused);
    std::lock_guard<std::mutex> held(lock_);
    pausedFlags_.push_back(paused);
  }
  void NotifyPauseRequested() override { pauseNotifiedOn_ = pthread_self(); }
  void NotifyShutdownRequested() override { shutdownNotifiedOn_ = pthread_self(); }

  int Calls() {
    std::lock_guard<std::mutex> held(lock_);
    return static_cast<int>(calls_.size());
  }
  std::vector<Clock::time_point> CallTimes() {
    std::lock_guard<std::mutex> held(lock_);
    return calls_;
  }
  std::vector<bool> PausedFlags() {
    std::lock_guard<std::mutex> held(lock_);
    return pausedFlags_;
  }
  // Waits (generously) until DoWork has been called at least n times.
  bool AwaitCalls(int n) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Calls() < n) {
      if (Clock::now() > limit)
        return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  pthread_t pauseNotifiedOn_{};
  pthread_t shutdownNotifiedOn_{};

private:
  std::function<uint32_t(int)> step_;
  std::mutex lock_;
  std::vector<Clock::time_point> calls_;
  std::vector<bool> pausedFlags_;
};

TEST(BackgroundWorker, WaitOfTwoHundredFiftyGivesThreeTicks) {
  TestWorker worker(false, [](int) { return 250u; });
  worker.Launch();
  ASSERT_TRUE(worker.AwaitCalls(4));
  ASSERT_TRUE(worker.Shutdown(10));
  const auto calls = worker.CallTimes();
  for (size_t i = 1; i < calls.size(); ++i) {
    // Three sleeps of 100 ms at least; the upper bound only catches a lost pacing.
    EXPECT_GE(calls[i] - calls[i - 1], milliseconds(295)) << i;
    EXPECT_LT(calls[i] - calls[i - 1], milliseconds(3000)) << i;
  }
}

TEST(BackgroundWorker, WaitsBelowOneTickGiveTheNextStepAfterOneTick) {
  for (uint32_t wait : {0u, 99u}) {
    TestWorker worker(false, [wait](int) { return wait; });
    worker.Launch();
    ASSERT_TRUE(worker.AwaitCalls(11));
    ASSERT_TRUE(worker.Shutdown(10));
    const auto calls = worker.CallTimes();
    auto shortest = milliseconds(1000000);
    for (size_t i = 1; i < calls.size(); ++i) {
      const auto gap = std::chrono::duration_cast<milliseconds>(calls[i] - calls[i - 1]);
      EXPECT_GE(gap, milliseconds(95)) << wait;
      shortest = std::min(shortest, gap);
    }
    // At least one step came after a single tick (one sleep, not three).
    EXPECT_LT(shortest, milliseconds(250)) << wait;
  }
}

TEST(BackgroundWorker, StartPausedCallsNoStepBeforeResume) {
  TestWorker worker(true, [](int) { return 0u; });
  worker.Launch();
  std::this_thread::sleep_for(milliseconds(450));
  EXPECT_EQ(worker.Calls(), 0);
  EXPECT_TRUE(worker.Resume(10));
  EXPECT_TRUE(worker.AwaitCalls(1));
  EXPECT_TRUE(worker.Shutdown(10));
  EXPECT_EQ(worker.PausedFlags(), (std::vector<bool>{true, false}));
}

TEST(BackgroundWorker, PauseStopsStepsUntilResume) {
  TestWorker worker(false, [](int) { return 0u; });
  worker.Launch();
  ASSERT_TRUE(worker.AwaitCalls(1));
  EXPECT_TRUE(worker.Pause(30));
  EXPECT_TRUE(pthread_equal(worker.pauseNotifiedOn_, pthread_self()));
  const int callsWhenPaused = worker.Calls();
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_EQ(worker.Calls(), callsWhenPaused);
  EXPECT_TRUE(worker.Resume(30));
  EXPECT_TRUE(worker.AwaitCalls(callsWhenPaused + 1));
  EXPECT_TRUE(worker.Shutdown(10));
  EXPECT_TRUE(pthread_equal(worker.shutdownNotifiedOn_, pthread_self()));
}

TEST(BackgroundWorker, ASecondPauseWaitsUntilTheWorkerPausedAgain) {
  TestWorker worker(false, [](int) { return 0u; });
  worker.Launch();
  ASSERT_TRUE(worker.Pause(30));
  ASSERT_TRUE(worker.Resume(30));
  ASSERT_TRUE(worker.Pause(30));
  // The second pause was taken by the worker before Pause returned.
  EXPECT_EQ(worker.PausedFlags(), (std::vector<bool>{false, true, false, true}));
  const int calls = worker.Calls();
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_EQ(worker.Calls(), calls);
  EXPECT_TRUE(worker.Shutdown(10));
}

TEST(BackgroundWorker, ZeroSecondRequestsDoNotWait) {
  // The worker is held inside its step, so it cannot take a request before the
  // zero-second calls have looked at their acknowledgements.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  TestWorker worker(false, [&](int) {
    entered = true;
    while (!release)
      std::this_thread::sleep_for(milliseconds(1));
    return 0u;
  });
  worker.Launch();
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!entered) {
    ASSERT_LT(Clock::now(), limit);
    std::this_thread::sleep_for(milliseconds(1));
  }
  const auto start = Clock::now();
  EXPECT_FALSE(worker.Pause(0));
  EXPECT_FALSE(worker.Shutdown(0));
  EXPECT_LT(Clock::now() - start, milliseconds(900));
  release = true;
  // The thread still ends at its next tick.
  EXPECT_TRUE(worker.Shutdown(10));
}

TEST(BackgroundWorker, PauseAndResumeTogetherPauseFirst) {
  TestWorker worker(false, [](int) { return 0u; });
  worker.Launch();
  ASSERT_TRUE(worker.AwaitCalls(1));
  // Both requests are usually pending at the same tick; should the worker take
  // the pause first on its own, the outcome is the same.
  worker.Pause(0);
  EXPECT_TRUE(worker.Resume(30));
  EXPECT_EQ(worker.PausedFlags(), (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(worker.Shutdown(10));
}

TEST(BackgroundWorker, InterruptedStepIsSkipped) {
  TestWorker worker(false, [](int index) -> uint32_t {
    if (index == 1)
      throw InterruptWorkException();
    return 0;
  });
  worker.Launch();
  EXPECT_TRUE(worker.AwaitCalls(4));
  EXPECT_TRUE(worker.Shutdown(10));
}

TEST(BackgroundWorker, AnyOtherFailureEndsTheThreadWithoutShutdown) {
  TestWorker worker(false, [](int) -> uint32_t { throw std::runtime_error("step failed"); });
  worker.Launch();
  ASSERT_TRUE(worker.AwaitCalls(1));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(worker.Calls(), 1);
  EXPECT_FALSE(worker.Shutdown(1));
}

// A worker with an hour to its next step still takes requests at once, and a wake-up brings the step forward;
// one given while paused waits for the resume.
TEST(BackgroundWorker, ALongWaitYieldsToRequestsAndToAWakeUp) {
  TestWorker worker(false, [](int) { return 3600u * 1000u; });
  worker.Launch();
  ASSERT_TRUE(worker.AwaitCalls(1));
  worker.WakeUp();
  ASSERT_TRUE(worker.AwaitCalls(2));
  ASSERT_TRUE(worker.Pause(30));
  worker.WakeUp();
  EXPECT_EQ(worker.Calls(), 2);
  ASSERT_TRUE(worker.Resume(30));
  EXPECT_TRUE(worker.AwaitCalls(3));
  EXPECT_EQ(worker.PausedFlags(), (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(worker.Shutdown(30));
}

TEST(PauseBackgroundWorker, ScopePausesAndResumes) {
  TestWorker worker(false, [](int) { return 0u; });
  worker.Launch();
  ASSERT_TRUE(worker.AwaitCalls(1));
  {
    PauseBackgroundWorker pause(worker, 30);
    EXPECT_EQ(worker.PausedFlags(), (std::vector<bool>{false, true}));
    const int calls = worker.Calls();
    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_EQ(worker.Calls(), calls);
  }
  EXPECT_EQ(worker.PausedFlags(), (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(worker.Shutdown(10));
}

} // namespace
