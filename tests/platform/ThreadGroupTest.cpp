/*
 * Tests thread groups, the interruptors that turn a stop request into a StopRequest exception, and
 * a receiver that checks for one before passing a call on. Jobs are mostly lambdas that capture
 * the test's locals by reference, so JoinAll or the group's destructor has to end them before the
 * results are read. Jobs that must stay running wait on an event without a limit, so the test has
 * to set that event before it joins. Results shared with running jobs are atomics, and waits that
 * depend on scheduling poll up to a deadline.
 */
#include "platform/ThreadGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "text/Exceptions.h"

namespace {

using UnixPlatform::Event;

constexpr TimeInterval kForever = TimeInterval::NoLimit();

bool Stress() {
  const char* value = std::getenv("QRN_STRESS");
  // Unset, empty or starting with '0' means off: "0" and "01" both give false, "1" and "yes" give
  // true.
  return value != nullptr && *value != '\0' && *value != '0';
}

// Polls (generously) until the group has no running thread left.
bool AwaitNoActiveThreads(ThreadGroup& group) {
  // The steady clock is not moved by changes to the system time. The limit only turns a hang into
  // a failure; a normal run leaves the loop much earlier.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (group.NumberOfActiveThreads() != 0) {
    if (std::chrono::steady_clock::now() > limit)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ThreadGroup, StartingAJobFirstReapsTheEndedOnes) {
  ThreadGroup group;
  Event release;
  std::atomic<int> quickRuns{0};
  CreateThread(group, [&] { UnixPlatform::WaitForSingleEvent(release, kForever); });
  for (int i = 0; i < 5; ++i)
    CreateThread(group, [&] { ++quickRuns; });
  // One blocked job plus five quick ones makes 6 at most. It is an upper bound because a quick job
  // may already have ended and been reaped by a later CreateThread.
  EXPECT_LE(group.NumberOfThreads(), 6u);
  // Every new job reaps the quick ones that have ended, so the group shrinks
  // to the blocked job plus the newest one.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The body runs at least once, so at least 5 + 1 = 6 quick jobs are started, which the last
  // check relies on. The count should settle at exactly 2, as the blocked job cannot end before
  // its event is set.
  do {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CreateThread(group, [&] { ++quickRuns; });
  } while (group.NumberOfThreads() > 2);
  EXPECT_EQ(group.NumberOfThreads(), 2u);
  // Must come before JoinAll: the blocked job waits without a limit, so joining first would never
  // return.
  UnixPlatform::SetEvent(release);
  group.JoinAll();
  EXPECT_EQ(group.NumberOfThreads(), 0u);
  EXPECT_GE(quickRuns.load(), 6);
}

TEST(ThreadGroup, JoinAllWaitsForTheStopEvent) {
  ThreadGroup group;
  Event stop;
  std::atomic<bool> stopSet{false};
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i)
    CreateThread(group, [&] {
      UnixPlatform::WaitForSingleEvent(stop, kForever);
      ++ended;
    });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stored before the event is set, so a JoinAll that really waited for the four jobs must find
    // it true. One that returned early would most likely find it false and fewer than 4 jobs
    // ended.
    stopSet = true;
    UnixPlatform::SetEvent(stop);
  });
  group.JoinAll();
  EXPECT_TRUE(stopSet);
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(group.NumberOfThreads(), 0u);
  // A std::thread that is still joinable when destroyed terminates the process, so it is joined
  // even though its work is done.
  stopper.join();
}

TEST(ThreadGroup, JoinAllOnAnEmptyGroupReturnsAtOnce) {
  ThreadGroup group;
  group.JoinAll();
  EXPECT_EQ(group.NumberOfThreads(), 0u);
  EXPECT_EQ(group.NumberOfActiveThreads(), 0u);
}

TEST(ThreadGroup, ThrowingJobsDoNotEndTheProcessAndAreReaped) {
  ThreadGroup group;
  std::atomic<int> started{0};
  CreateThread(group, [&] {
    ++started;
    throw std::runtime_error("job failed");
  });
  // An int is not a std::exception, so this job shows that the group does not depend on the type
  // thrown.
  CreateThread(group, [&] {
    ++started;
    throw 7;
  });
  CreateThread(group, std::function<void()>()); // empty: its bad call is dropped too
  // Waits by polling instead of JoinAll, so the later count of 0 threads shows that ended jobs are
  // removed without a join by the caller.
  EXPECT_TRUE(AwaitNoActiveThreads(group));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(group.NumberOfThreads(), 0u);
}

TEST(ThreadGroup, OwnedBodiesLiveUntilTheirThreadIsJoined) {
  // Counts its own destruction in a counter that outlives the group, so the test can still read it
  // after the bodies are gone.
  struct Body : Callable<void()> {
    explicit Body(std::atomic<int>& d) : destroyed(d) {}
    ~Body() override { ++destroyed; }
    void operator()() override {}
    std::atomic<int>& destroyed;
  };
  std::atomic<int> destroyed{0};
  {
    ThreadGroup group;
    group.CreateThread(std::make_unique<Body>(destroyed));
    group.CreateThread(std::make_unique<Body>(destroyed));
    EXPECT_EQ(group.NumberOfThreads(), 2u);
  } // the destructor joins all and frees the bodies
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(ThreadGroup, DestructorJoinsRunningThreads) {
  std::atomic<bool> done{false};
  {
    ThreadGroup group;
    CreateThread(group, [&] {
      // The delay makes it likely that the group's destructor is reached while the job still runs;
      // a destructor that did not wait would leave done false.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

// Thousands of jobs with the owner keeping the group bounded, as the HTTP
// server does; every job runs and the group never grows past the bound plus
// the one being added. Full size with QRN_STRESS=1.
TEST(ThreadGroupStress, ManyJobsInABoundedGroup) {
  const int jobs = Stress() ? 10000 : 1000;
  constexpr unsigned kBound = 16;
  ThreadGroup group;
  std::atomic<int> runs{0};
  unsigned largest = 0;
  for (int i = 0; i < jobs; ++i) {
    // Only this thread adds jobs, so between this check and the CreateThread below the number of
    // running ones can only fall.
    while (group.NumberOfActiveThreads() >= kBound)
      std::this_thread::yield();
    CreateThread(group, [&] { ++runs; });
    // Sampled right after each addition, the moment at which the group is largest. With a bound of
    // 16 the highest value accepted is 17.
    largest = std::max(largest, group.NumberOfThreads());
  }
  group.JoinAll();
  EXPECT_EQ(runs.load(), jobs);
  EXPECT_LE(largest, kBound + 1);
  EXPECT_EQ(group.NumberOfThreads(), 0u);
}

TEST(Interruptor, BaseNeverThrows) {
  Interruptor never;
  EXPECT_NO_THROW(never.ThrowOnStopRequest());
  const Interruptor& asBase = never;
  EXPECT_NO_THROW(asBase.ThrowOnStopRequest());
}

TEST(EventInterruptor, ThrowsExactlyWhileTheEventIsSet) {
  Event stop;
  EventInterruptor interruptor(stop);
  const Interruptor& asBase = interruptor;
  EXPECT_NO_THROW(asBase.ThrowOnStopRequest());
  UnixPlatform::SetEvent(stop);
  // Written out instead of EXPECT_THROW so that the text of the exception can be checked. FAIL
  // returns from the test and throws nothing, so the catch below cannot hide it.
  try {
    asBase.ThrowOnStopRequest();
    FAIL() << "no stop request";
  } catch (const StopRequest& e) {
    EXPECT_STREQ(e.what(), "StopRequest");
  }
  UnixPlatform::ResetEvent(stop);
  EXPECT_NO_THROW(asBase.ThrowOnStopRequest());
  EXPECT_EQ(stop.LinkCount(), 0u);
}

TEST(EventInterruptor, StopRequestUnwindsWorkOnAnotherThread) {
  Event stop;
  std::atomic<bool> stopped{false};
  std::atomic<long> steps{0};
  ThreadGroup group;
  // The interruptor lives on the worker's own stack; the event is what both threads share. The
  // loop has no exit but the exception, so JoinAll returns only if the request is noticed.
  CreateThread(group, [&] {
    EventInterruptor interruptor(stop);
    try {
      for (;;) {
        interruptor.ThrowOnStopRequest();
        ++steps;
        std::this_thread::yield();
      }
    } catch (const StopRequest&) {
      stopped = true;
    }
  });
  // Ten completed steps prove that the worker was past its first checks before the stop, so the
  // exception interrupts work in progress.
  while (steps < 10)
    std::this_thread::yield();
  UnixPlatform::SetEvent(stop);
  group.JoinAll();
  EXPECT_TRUE(stopped);
}

// The owner's flag, not an event: set, cleared and set again, each seen by the next check.
TEST(ThreadInterruptor, ThrowsExactlyWhileItsFlagIsSet) {
  ThreadInterruptor interruptor;
  const Interruptor& asBase = interruptor;
  EXPECT_FALSE(interruptor.IsStopRequested());
  EXPECT_NO_THROW(asBase.ThrowOnStopRequest());
  // Checking twice while the flag is set shows that throwing does not clear it; the second round
  // shows that a cleared interruptor can be set again.
  for (int round = 0; round < 2; ++round) {
    interruptor.SetStopRequest(true);
    EXPECT_TRUE(interruptor.IsStopRequested());
    EXPECT_THROW(asBase.ThrowOnStopRequest(), StopRequest);
    EXPECT_THROW(asBase.ThrowOnStopRequest(), StopRequest);
    interruptor.SetStopRequest(false);
    EXPECT_NO_THROW(asBase.ThrowOnStopRequest());
  }
}

// Several workers poll one interruptor: setting the flag stops every one of them; once it is cleared, new
// work runs again through the same interruptor.
TEST(ThreadInterruptor, StopsEveryWorkerPollingItAndClearsForTheNext) {
  ThreadInterruptor interruptor;
  constexpr int kWorkers = 4;
  std::atomic<int> running{0};
  std::atomic<int> stopped{0};
  ThreadGroup group;
  for (int i = 0; i < kWorkers; ++i)
    CreateThread(group, [&] {
      bool counted = false;
      try {
        for (;;) {
          interruptor.ThrowOnStopRequest();
          // Each worker adds to running once, after its first check that did not throw. So running
          // reaches 4 only when four different workers are in their loops.
          if (!counted) {
            counted = true;
            ++running;
          }
          std::this_thread::yield();
        }
      } catch (const StopRequest&) {
        ++stopped;
      }
    });
  while (running < kWorkers)
    std::this_thread::yield();
  interruptor.SetStopRequest(true);
  group.JoinAll();
  EXPECT_EQ(stopped.load(), kWorkers);
  interruptor.SetStopRequest(false);
  std::atomic<bool> finished{false};
  CreateThread(group, [&] {
    try {
      for (int i = 0; i < 1000; ++i)
        interruptor.ThrowOnStopRequest();
      finished = true;
    } catch (const StopRequest&) {
    }
  });
  group.JoinAll();
  EXPECT_TRUE(finished);
}

TEST(StopRequest, CarriedToAnotherThreadItIsThrownAgainAsAStopRequest) {
  Event stop;
  UnixPlatform::SetEvent(stop);
  // Declared before the group so that it outlives the thread that fills it. The group's destructor
  // joins that thread at the end of the block, so the copy is read below without a lock.
  AutoPtr<CaughtException> copy;
  {
    ThreadGroup group;
    CreateThread(group, [&] {
      try {
        EventInterruptor(stop).ThrowOnStopRequest();
      } catch (...) {
        // The exception is current only inside the handler, so the copy has to be made here.
        copy = CopyCurrentException();
      }
    });
  }
  try {
    ConsumeAndThrowACopy(copy);
    FAIL() << "nothing was thrown";
  } catch (const StopRequest& e) {
    EXPECT_STREQ(e.what(), "StopRequest");
  }
}

// Writes calls and data into one string, so a single comparison checks content and order: Start,
// "ab", "c" and ReceiveEnd give "SabcE".
class RecordingReceiver : public DataReceiver {
public:
  void Start() override { calls += "S"; }
  void Receive(ConstData data) override {
    // Built from pointer and length, so the data needs no terminating null.
    calls += std::string(reinterpret_cast<const char*>(data.begin()), data.Length());
  }
  void ReceiveEnd() override { calls += "E"; }
  std::string calls;
};

TEST(InterruptibleReceiver, PassesEveryCallOnWhileNoStopIsRequested) {
  Event stop;
  EventInterruptor interruptor(stop);
  RecordingReceiver target;
  InterruptibleReceiver receiver;
  // Binding returns a DataReceiver reference, so the calls below go through the interface as a
  // sender would make them.
  DataReceiver& bound = receiver(interruptor, target);
  bound.Start();
  bound.Receive(ConstData("ab", 2));
  bound << ConstData("c", 1);
  bound.ReceiveEnd();
  EXPECT_EQ(target.calls, "SabcE");
}

TEST(InterruptibleReceiver, AStopRequestComesBeforeTheTargetSeesTheCall) {
  Event stop;
  EventInterruptor interruptor(stop);
  RecordingReceiver target;
  InterruptibleReceiver receiver;
  receiver(interruptor, target).Start();
  UnixPlatform::SetEvent(stop);
  // Called on the receiver itself, which still holds the interruptor and target bound above. The
  // target's record stays at "S", so the check must come before the call is passed on.
  EXPECT_THROW(receiver.Receive(ConstData("x", 1)), StopRequest);
  EXPECT_THROW(receiver.ReceiveEnd(), StopRequest);
  EXPECT_EQ(target.calls, "S");

  RecordingReceiver fresh;
  // Binds the same receiver to a new target while the event is still set: even the first call is
  // stopped, and the new target records nothing.
  EXPECT_THROW(receiver(interruptor, fresh).Start(), StopRequest);
  EXPECT_EQ(fresh.calls, "");
}

} // namespace
