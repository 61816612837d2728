/*
 * Exercises events that stay set until ResetEvent, and the waits on one, two or three of them. A
 * wait that has to sleep links itself to its events and unlinks before it returns, and LinkCount
 * makes this visible. The threaded tests therefore follow one order: start the waiter, hold back
 * with AwaitLinks until it is linked, set the event, join. Nearly all of them end by checking that
 * no link is left behind.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using UnixPlatform::Event;
using UnixPlatform::ResetEvent;
using UnixPlatform::SetEvent;
using UnixPlatform::WaitForSingleEvent;
using UnixPlatform::WaitForThreeEvents;
using UnixPlatform::WaitForTwoEvents;

constexpr TimeInterval kForever = TimeInterval::NoLimit();
// TimeInterval counts microseconds, so 60 ms becomes 60000.
constexpr TimeInterval Milliseconds(int64_t ms) {
  return TimeInterval(ms * 1000);
}

// Blocks until count waits are linked to the event (the waiters are inside
// their wait); generous limit so that a stuck test fails instead of hanging.
void AwaitLinks(const Event& event, std::size_t count, int seconds = 30) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Waits for the exact count, so a surplus link also ends in the time limit.
  while (event.LinkCount() != count) {
    // The assertion leaves only this helper; the calling test records the failure and goes on.
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "waiters never linked";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Gives 1 for the full-size stress run, else 0. An unset or empty variable and any value starting
// with '0' leave it off.
int StressScale() {
  const char* value = std::getenv("QRN_STRESS");
  return value != nullptr && *value != '\0' && *value != '0' ? 1 : 0;
}

TEST(Event, SetEventIsFoundWhateverTheTimeOut) {
  Event e;
  SetEvent(e);
  // A set event is reported even for a zero or negative time-out, because its state is tested
  // before the time matters.
  for (TimeInterval t :
       {TimeInterval::Zero(), TimeInterval(-1), Milliseconds(1), Milliseconds(60000), kForever})
    EXPECT_TRUE(WaitForSingleEvent(e, t)) << t.Microseconds();
  EXPECT_EQ(e.LinkCount(), 0u);
}

// A waiter that sleeps in something else hears of every set of a linked event, from the setting thread,
// and of nothing once its link is gone.
TEST(Event, ASignalsNotifyRunsOnEveryFireWhileLinked) {
  Event e;
  std::atomic<int> notified{0};
  // The counter is atomic because the callback runs in whichever thread calls SetEvent.
  UnixPlatform::EventSignal signal([&] { ++notified; });
  {
    UnixPlatform::EventLink link(signal, e);
    std::thread setter([&] { SetEvent(e); });
    // Once the setter has been joined its SetEvent has returned, so the count below shows that the
    // callback ran inside that call.
    setter.join();
    EXPECT_EQ(notified.load(), 1);
    EXPECT_EQ(signal.WaitOnSignal(TimeInterval::Zero()), &e);
    // The event is still set from before, yet setting it again notifies the linked signal a second
    // time.
    SetEvent(e);
    EXPECT_EQ(notified.load(), 2);
  }
  // Clears the event so that the next SetEvent is a real change from clear to set; the count stays
  // at 2 because the link ended with its scope.
  ResetEvent(e);
  SetEvent(e);
  EXPECT_EQ(notified.load(), 2);
  EXPECT_EQ(e.LinkCount(), 0u);
}

TEST(Event, ZeroOrNegativeTimeOutOnAClearEventOnlyTests) {
  Event e;
  EXPECT_FALSE(WaitForSingleEvent(e, TimeInterval::Zero()));
  EXPECT_FALSE(WaitForSingleEvent(e, TimeInterval(-1000000)));
  // The same event may be given twice; the test finds neither clear and leaves no links.
  EXPECT_EQ(WaitForTwoEvents(e, e, TimeInterval::Zero()), nullptr);
  EXPECT_EQ(e.LinkCount(), 0u);
}

TEST(Event, TimedWaitOnAClearEventLastsAtLeastItsTimeOut) {
  Event e;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForSingleEvent(e, Milliseconds(60)));
  // Only the lower bound is checked, since a loaded machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(e.LinkCount(), 0u);
}

TEST(Event, UnlimitedWaitReturnsWhenAnotherThreadSetsTheEvent) {
  // Besides no limit at all, this tries 4294967295 ms, about 49.7 days, and one hour. None of them
  // can run out during the test, so only SetEvent ends the wait.
  for (TimeInterval t : {kForever, TimeInterval(0xFFFFFFFFLL * 1000), Milliseconds(3600 * 1000)}) {
    Event e;
    std::atomic<bool> result{false};
    std::thread waiter([&] { result = WaitForSingleEvent(e, t); });
    // Without this the event could be set before the wait begins, and the test would not cover
    // waking a sleeping thread.
    AwaitLinks(e, 1);
    SetEvent(e);
    waiter.join();
    EXPECT_TRUE(result) << t.Microseconds();
    EXPECT_EQ(e.LinkCount(), 0u);
  }
}

TEST(Event, ResetMakesNewWaitsBlockAgain) {
  Event e;
  SetEvent(e);
  SetEvent(e); // setting a set event changes nothing
  EXPECT_TRUE(WaitForSingleEvent(e, TimeInterval::Zero()));
  EXPECT_TRUE(e.IsSet());
  ResetEvent(e);
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(WaitForSingleEvent(e, TimeInterval::Zero()));
  EXPECT_FALSE(WaitForSingleEvent(e, Milliseconds(20)));
  // For a clear event GetEvent gives a null pointer.
  EXPECT_EQ(UnixPlatform::GetEvent(e), nullptr);
}

TEST(Event, TwoEventsReportTheFirstSetInArgumentOrder) {
  struct Case {
    bool setA, setB;
    int expected; // 0 none, 1 a, 2 b
  };
  for (const Case c :
       {Case{true, true, 1}, Case{false, true, 2}, Case{true, false, 1}, Case{false, false, 0}}) {
    Event a, b;
    if (c.setA)
      SetEvent(a);
    if (c.setB)
      SetEvent(b);
    const Event* r = WaitForTwoEvents(a, b, Milliseconds(20));
    // Results are compared by address: the wait returns a pointer to the caller's own event, or
    // null once the 20 ms run out.
    const Event* expected = c.expected == 1 ? &a : c.expected == 2 ? &b : nullptr;
    EXPECT_EQ(r, expected) << c.setA << c.setB;
    EXPECT_EQ(a.LinkCount(), 0u);
    EXPECT_EQ(b.LinkCount(), 0u);
  }
}

TEST(Event, ThreeEventsReportTheFirstSetInArgumentOrder) {
  Event a, b, c;
  EXPECT_EQ(WaitForThreeEvents(a, b, c, TimeInterval::Zero()), nullptr);
  // Events are set from last to first and none is reset, so each step adds one that stands ahead
  // of the previous answer.
  SetEvent(c);
  EXPECT_EQ(WaitForThreeEvents(a, b, c, kForever), &c);
  SetEvent(b);
  EXPECT_EQ(WaitForThreeEvents(a, b, c, kForever), &b);
  SetEvent(a);
  EXPECT_EQ(WaitForThreeEvents(a, b, c, kForever), &a);
  for (const Event* e : {&a, &b, &c})
    EXPECT_EQ(e->LinkCount(), 0u);
}

TEST(Event, TheEventSetDuringTheWaitWakesTheWaiter) {
  for (int which = 0; which < 3; ++which) {
    Event a, b, c;
    Event* events[] = {&a, &b, &c};
    std::atomic<const Event*> result{nullptr};
    std::thread waiter([&] {
      // The two-event wait covers a and b; c is only an argument of the three-event wait, which is
      // used when which is 2.
      result = which == 2 ? WaitForThreeEvents(a, b, c, kForever) : WaitForTwoEvents(a, b, kForever);
    });
    AwaitLinks(*events[which], 1);
    SetEvent(*events[which]);
    waiter.join();
    EXPECT_EQ(result.load(), events[which]);
    for (const Event* e : events)
      EXPECT_EQ(e->LinkCount(), 0u);
  }
}

TEST(Event, SettingWakesEveryWaiter) {
  constexpr int kWaiters = 16;
  Event e;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleEvent(e, kForever))
        ++woken;
    });
  // All 16 waits are linked before the single SetEvent, so one call has to wake every one of them.
  AwaitLinks(e, kWaiters);
  SetEvent(e);
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(e.LinkCount(), 0u);
}

TEST(Event, SetAndResetBeforeTheWaiterLinksIsNotSeen) {
  Event e;
  // No wait is linked during this set, so its only trace is the event's state, which the reset
  // wipes out. The wait then runs its full 30 ms.
  SetEvent(e);
  ResetEvent(e);
  EXPECT_FALSE(WaitForSingleEvent(e, Milliseconds(30)));
}

TEST(Event, ALinkedWaiterSeesASetEvenWhenResetAtOnce) {
  Event a, b;
  std::atomic<const Event*> single{nullptr};
  std::atomic<bool> singleResult{false};
  std::thread one([&] { singleResult = WaitForSingleEvent(a, kForever); });
  std::thread two([&] { single = WaitForTwoEvents(a, b, kForever); });
  // Both threads link to a, one through each kind of wait, hence two links.
  AwaitLinks(a, 2);
  SetEvent(a);
  // The waiters may run only after this reset and would then find the event clear. They still have
  // to report it, so the set must be remembered on the waiter's side.
  ResetEvent(a);
  one.join();
  two.join();
  EXPECT_TRUE(singleResult);
  EXPECT_EQ(single.load(), &a);
  EXPECT_EQ(a.LinkCount(), 0u);
  EXPECT_EQ(b.LinkCount(), 0u);
}

TEST(Event, WhenSeveralFireBeforeTheWaiterWakesOneOfThemIsReported) {
  Event a, b;
  std::atomic<const Event*> result{nullptr};
  std::thread waiter([&] { result = WaitForTwoEvents(a, b, kForever); });
  AwaitLinks(b, 1);
  SetEvent(b);
  SetEvent(a);
  waiter.join();
  // The waiter may wake between the two sets or after both, so either event is right but null is
  // not.
  EXPECT_TRUE(result.load() == &a || result.load() == &b);
}

TEST(Event, ExistingLinksStayInPlaceAroundOtherWaits) {
  Event e;
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = WaitForSingleEvent(e, kForever); });
  AwaitLinks(e, 1);
  // This second wait on the same event adds and removes its own link; the count of 1 afterwards
  // shows that the sleeping thread's link was left in place.
  EXPECT_FALSE(WaitForSingleEvent(e, Milliseconds(5)));
  EXPECT_EQ(e.LinkCount(), 1u);
  SetEvent(e);
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(e.LinkCount(), 0u);
}

// Many threads wait on shared events that a toggler sets and resets; at the
// end every one of them must wake for the stop event (no lost wake-up) and no
// link may be left behind. Full size with QRN_STRESS=1 (run under TSan).
TEST(EventStress, ManyWaitersOnSharedEvents) {
  // The normal run makes 16 * 500 = 8000 timed waits, the full one 64 * 10000 = 640000.
  const int threads = StressScale() ? 64 : 16;
  const int waits = StressScale() ? 10000 : 500;
  Event tick, stop, never, alsoNever;
  std::atomic<bool> toggling{true};
  std::atomic<long> ticks{0};
  std::thread toggler([&] {
    // Resets right after each set, so a waiter gets tick by being linked at that moment or by
    // testing in the short gap between the two calls.
    while (toggling) {
      SetEvent(tick);
      ResetEvent(tick);
      std::this_thread::yield();
    }
  });
  std::atomic<int> stopped{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < threads; ++i)
    waiters.emplace_back([&, i] {
      for (int n = 0; n < waits; ++n) {
        // Every fourth wait only tests; the others last at most 200 microseconds, so time-outs and
        // wake-ups keep meeting.
        const TimeInterval t = (n % 4 == 0) ? TimeInterval::Zero() : TimeInterval(200);
        // Even threads pass tick first and odd threads pass it last, which covers both wait
        // functions and both ends of the argument list.
        const Event* r =
            (i % 2 == 0) ? WaitForTwoEvents(tick, never, t) : WaitForThreeEvents(never, alsoNever, tick, t);
        if (r == &tick)
          ++ticks;
        ASSERT_TRUE(r == nullptr || r == &tick);
      }
      if (WaitForTwoEvents(never, stop, kForever) == &stop)
        ++stopped;
    });
  // Only the final waits link to stop: once all are linked, every loop is done.
  AwaitLinks(stop, static_cast<std::size_t>(threads), 900);
  toggling = false;
  toggler.join();
  // Set only after the links were counted, so each final wait is woken from its sleep and does not
  // find stop already set.
  SetEvent(stop);
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(stopped.load(), threads);
  EXPECT_EQ(tick.LinkCount(), 0u);
  EXPECT_EQ(stop.LinkCount(), 0u);
  EXPECT_EQ(never.LinkCount(), 0u);
  EXPECT_EQ(alsoNever.LinkCount(), 0u);
  // Recorded but not checked: how many waits catch a tick depends on scheduling.
  RecordProperty("tick_wakeups", static_cast<int>(ticks.load()));
}

} // namespace
