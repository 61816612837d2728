#include "net/DynamicThrottlePolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "net/ArrivalTime.h"
#include "net/DynamicTransferThrottle.h"
#include "net/SimulatedLinkSupport.h"
#include "support/StreamTestSupport.h"

namespace {

constexpr TimeInterval Ms(int64_t ms) {
  return TimeInterval(ms * 1000);
}
constexpr TimeInterval Us(int64_t us) {
  return TimeInterval(us);
}

struct SimulatedClock {
  TimeMark now = TimeMark(5000000000LL);
  ThrottleClock Clock() {
    return [this] { return now; };
  }
};

using Collect = TestSupport::CollectingReceiver;

// A started policy on simulated time.
struct Started {
  explicit Started(DataReceiver* log = nullptr) : policy(log, clock.Clock()) {
    policy.StartDebt();
    policy.Start();
  }
  TimeMark At(TimeInterval t) const { return start + t; }
  SimulatedClock clock;
  TimeMark start = clock.now;
  DynamicThrottlePolicy policy;
};

// The ring behind the windows and the delivery history, against a deque under the same mixed pushes and
// pops from both ends, through its growth while it wraps around.
TEST(SampleRing, BehavesAsADeque) {
  std::mt19937 random(7);
  SampleRing<std::pair<int, int>> ring;
  std::deque<std::pair<int, int>> model;
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = random() % 10;
    if (op < 6 || model.empty()) {
      ring.push_back({step, -step});
      model.emplace_back(step, -step);
    } else if (op < 8) {
      ring.pop_front();
      model.pop_front();
    } else if (op < 9) {
      ring.pop_back();
      model.pop_back();
    } else if (step % 1000 == 999) {
      ring.clear();
      model.clear();
    }
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_EQ(ring.empty(), model.empty());
    if (!model.empty()) {
      ASSERT_EQ(ring.front(), model.front());
      ASSERT_EQ(ring.back(), model.back());
      const std::size_t i = random() % model.size();
      ASSERT_EQ(ring[i], model[i]);
    }
  }
}

TEST(DynamicThrottlePolicy, BeforeAnyRecordABurstOwesItsTimeAtTheMaximum) {
  Started s;
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000));
  EXPECT_EQ(s.policy.DebtIncurred(s.At(Ms(0)), 1000, 1000), (TimeDebt{TimeInterval::Second(), Us(0)}));
  // Many bytes in flight, no stalling and no lateness while nothing is known of the path.
  EXPECT_EQ(s.policy.DebtIncurred(s.At(Ms(7200000)), 500, 500), (TimeDebt{Ms(500), Us(0)}));
  EXPECT_EQ(s.policy.TargetBandwidth(), Bandwidth::BytesPerSecond(1000));
}

TEST(DynamicThrottlePolicy, LimitsAreBounded) {
  Started s;
  struct LoadCase {
    double in, out;
  };
  const LoadCase loads[] = {{5.0, 1.0}, {0.0, 0.001},    {-1.0, 0.001},  {0.5, 0.5},
                            {1.0, 1.0}, {0.0005, 0.001}, {0.001, 0.001}, {std::nan(""), 0.001}};
  for (const LoadCase& c : loads) {
    s.policy.SetTargetLoad(c.in);
    EXPECT_EQ(s.policy.TargetLoad(), c.out) << c.in;
  }
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(10));
  EXPECT_NEAR(s.policy.MaximumBandwidth().BytesPerSecondValue(), 102.4, 1e-9);
  s.policy.SetMaximumBandwidth(Bandwidth(0.0));
  EXPECT_NEAR(s.policy.MaximumBandwidth().BytesPerSecondValue(), 102.4, 1e-9);
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(200));
  EXPECT_NEAR(s.policy.MaximumBandwidth().BytesPerSecondValue(), 200.0, 1e-9);
  EXPECT_EQ(DynamicThrottlePolicy::LeastPlausibleBandwidth(), Bandwidth::BytesPerSecond(1024));
  EXPECT_EQ(DynamicThrottlePolicy::LargestPlausibleCapacity(), 1073741824u);
}

TEST(DynamicThrottlePolicy, ARecordOfSizeZeroOnlyMovesBytesArrived) {
  Started s;
  s.policy.DebtIncurred(s.At(Ms(0)), 1000, 1000);
  s.clock.now = s.At(Ms(100));
  s.policy.ReceiveArrivalTime(700, 0, Ms(60));
  EXPECT_EQ(s.policy.BytesArrived(), 700u);
  EXPECT_EQ(s.policy.BandwidthEstimate(), DynamicThrottlePolicy::LeastPlausibleBandwidth());
  EXPECT_EQ(s.policy.CapacityEstimate(), DynamicThrottlePolicy::LargestPlausibleCapacity());
  EXPECT_EQ(s.policy.RoundTripLatencyBound(), Ms(3600000));
  EXPECT_EQ(s.policy.BurstsRemembered(), 1u);
}

struct EstimateSnapshot {
  Bandwidth bandwidth;
  uint64_t capacity;
  TimeInterval latency;
  friend bool operator==(const EstimateSnapshot&, const EstimateSnapshot&) = default;
};
EstimateSnapshot Estimates(const DynamicThrottlePolicy& p) {
  return {p.BandwidthEstimate(), p.CapacityEstimate(), p.RoundTripLatencyBound()};
}

TEST(DynamicThrottlePolicy, ARecordNotInsideOneRememberedBurstChangesNoEstimate) {
  Started s;
  s.policy.DebtIncurred(s.At(Ms(0)), 1000, 1000);
  s.policy.DebtIncurred(s.At(Ms(10)), 1000, 1000);
  const EstimateSnapshot before = Estimates(s.policy);
  s.clock.now = s.At(Ms(200));
  s.policy.ReceiveArrivalTime(500, 1000, Ms(150)); // bytes 500 to 1499: across both bursts
  EXPECT_EQ(Estimates(s.policy), before);
  EXPECT_EQ(s.policy.BytesArrived(), 1500u);
  s.policy.ReceiveArrivalTime(1500, 1000, Ms(150)); // past the newest burst
  EXPECT_EQ(Estimates(s.policy), before);

  // Only 1024 bursts are kept: the first of 1030 is forgotten.
  Started t;
  for (int i = 0; i < 1030; ++i)
    t.policy.DebtIncurred(t.At(Ms(i)), 10, 10);
  EXPECT_EQ(t.policy.BurstsRemembered(), 1024u);
  const EstimateSnapshot kept = Estimates(t.policy);
  t.clock.now = t.At(Ms(2000));
  t.policy.ReceiveArrivalTime(0, 10, Ms(1500));
  EXPECT_EQ(Estimates(t.policy), kept);
  // A record inside a remembered burst does teach the policy.
  t.policy.ReceiveArrivalTime(60, 10, Ms(1500));
  EXPECT_NE(Estimates(t.policy), kept);
  EXPECT_LT(t.policy.RoundTripLatencyBound(), Ms(3600000));
}

// One burst of 100000 bytes at 0; the client (clock 1000 s ahead) reports it in ten records 10 ms apart,
// the first 60 ms after sending, each read 40 ms after it left: 1 MB/s through a 100 ms round trip.
void LearnOneMegabytePerSecond(Started& s, TimeInterval at = TimeInterval(0)) {
  const uint64_t from = s.policy.BodyBytesSent();
  s.policy.DebtIncurred(s.At(at), 100000, 100000);
  for (int i = 0; i < 10; ++i) {
    s.clock.now = s.At(at + Ms(100 + 10 * i));
    s.policy.ReceiveArrivalTime(from + 10000u * i, 10000, at + Ms(1000000 + 60 + 10 * i));
  }
}

TEST(DynamicThrottlePolicy, BandwidthIsTheSpreadOfABurstOnTheClientClock) {
  Started s;
  s.policy.DebtIncurred(s.At(Ms(0)), 100000, 100000);
  s.clock.now = s.At(Ms(100));
  s.policy.ReceiveArrivalTime(0, 10000, Ms(1000000 + 60));
  // One record: the round trip is known, the bandwidth not yet (the trip holds no news of it).
  EXPECT_EQ(s.policy.RoundTripLatencyBound(), Ms(100));
  EXPECT_FALSE(s.policy.PathKnown());
  EXPECT_EQ(s.policy.BandwidthEstimate(), DynamicThrottlePolicy::LeastPlausibleBandwidth());
  for (int i = 1; i < 9; ++i) {
    s.clock.now = s.At(Ms(100 + 10 * i));
    s.policy.ReceiveArrivalTime(10000u * i, 10000, Ms(1000000 + 60 + 10 * i));
  }
  EXPECT_FALSE(s.policy.PathKnown()) << "the burst's spread is taken when it is over";
  // Its last record holds only a tail, read well after the path fell idle: the spread to the one before
  // counts.
  s.clock.now = s.At(Ms(200));
  s.policy.ReceiveArrivalTime(90000, 10000, Ms(1000000 + 60 + 100));
  EXPECT_TRUE(s.policy.PathKnown());
  EXPECT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 1e6, 1e-3);
  EXPECT_EQ(s.policy.CapacityEstimate(), 100000u - 10000u);
  EXPECT_EQ(s.policy.BytesArrived(), 100000u);
}

// A client held up for the processor reads a burst's first record late and the rest at once: that burst
// spreads many times faster than the path, and only a rate that two of the last three bursts show counts.
TEST(DynamicThrottlePolicy, OneBurstReadAtOnceDoesNotRaiseTheEstimate) {
  Started s;
  LearnOneMegabytePerSecond(s);
  const auto burst = [&s](TimeInterval at, int64_t recordGapUs) {
    const uint64_t from = s.policy.BodyBytesSent();
    s.policy.DebtIncurred(s.At(at), 40000, 40000);
    for (int i = 0; i < 4; ++i) {
      s.clock.now = s.At(at + Ms(100) + Us(recordGapUs * i));
      s.policy.ReceiveArrivalTime(from + 10000u * i, 10000, at + Ms(1000060) + Us(recordGapUs * i));
    }
  };
  burst(Ms(300), 10000);
  burst(Ms(400), 1000); // 10 MB/s
  EXPECT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 1e6, 1e-3);
  burst(Ms(500), 10000);
  burst(Ms(600), 10000);
  burst(Ms(700), 1000);
  EXPECT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 1e6, 1e-3);
  // A path that is faster now shows it in burst after burst.
  burst(Ms(800), 2500);
  burst(Ms(900), 2500);
  EXPECT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 4e6, 1e-3);
}

TEST(DynamicThrottlePolicy, TheEstimateFollowsAPathThatSlowsDown) {
  Started s;
  LearnOneMegabytePerSecond(s);
  ASSERT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 1e6, 1e-3);
  // From 2 s on the same bursts spread at 250 kB/s: the old samples count for ten round trips (1 s).
  const auto slowBurst = [&s](TimeInterval at) {
    const uint64_t from = s.policy.BodyBytesSent();
    s.policy.DebtIncurred(s.At(at), 100000, 100000);
    for (int i = 0; i < 10; ++i) {
      s.clock.now = s.At(at + Ms(100 + 40 * i));
      s.policy.ReceiveArrivalTime(from + 10000u * i, 10000, at + Ms(1000000 + 60 + 40 * i));
    }
  };
  slowBurst(Ms(2000));
  EXPECT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 250000.0, 1.0)
      << "samples older than ten round trips give way";
  LearnOneMegabytePerSecond(s, Ms(4000));
  slowBurst(Ms(4500));
  EXPECT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 1e6, 1e-3) << "within the window";
}

TEST(DynamicThrottlePolicy, UnsentDataOwesOnlyWhenTheSocketStaysFull) {
  struct Case {
    uint64_t sent, unsent;
    TimeDebt debt;
  };
  const Case cases[] = {
      {10, 90, {Us(0), Ms(90)}}, // took 10 of 100: the rest decays
      {100, 100, {Us(0), Ms(100)}},
      {60, 40, {}},  // took more than half: the rest owes its own time when it goes
      {10, 250, {}}, // offered more than the largest burst
      {200, 50, {}}, // the largest burst itself
      {10, 0, {}},   // took it all
  };
  for (const Case& c : cases) {
    Started s;
    s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000)); // tb: 1 ms per byte
    s.policy.DebtIncurred(s.At(Ms(0)), 200, 200);
    EXPECT_EQ(s.policy.DebtForUnsentData(c.sent, c.unsent), c.debt) << c.sent << " of " << c.sent + c.unsent;
  }
  Started s;
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000));
  s.policy.DebtIncurred(s.At(Ms(0)), 200, 200);
  // A short write that is itself the largest burst so far owes only its transmission time.
  EXPECT_EQ(s.policy.DebtIncurred(s.At(Ms(1)), 300, 1000), (TimeDebt{Ms(300), Us(0)}));
}

// A full socket takes a little at each chance to write: the rest of a burst decays once a round trip, not
// once a write, or the debts of one full second would hold the transfer down for the next minute.
TEST(DynamicThrottlePolicy, UnsentDataOwesOnceARoundTrip) {
  Started s;
  LearnOneMegabytePerSecond(s); // a 100 ms round trip
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000));
  const auto unsent = [&s](int64_t ms) { return s.policy.DebtIncurred(s.At(Ms(ms)), 10, 100); };
  EXPECT_EQ(unsent(1000), (TimeDebt{Ms(10), Ms(90)}));
  EXPECT_EQ(unsent(1050), (TimeDebt{Ms(10), Us(0)}));
  EXPECT_EQ(unsent(1099), (TimeDebt{Ms(10), Us(0)}));
  EXPECT_EQ(unsent(1100), (TimeDebt{Ms(10), Ms(90)}));
}

TEST(DynamicThrottlePolicy, LateDataOwesItsLatenessAtMostARoundTrip) {
  Started s;
  EXPECT_EQ(s.policy.DebtForLateData(1000, Ms(3600000)), TimeDebt{}) << "nothing is late on an unknown path";
  LearnOneMegabytePerSecond(s);
  ASSERT_EQ(s.policy.RoundTripLatencyBound(), Ms(100));
  // 1000 bytes take a millisecond at 1 MB/s.
  const int64_t d = 1000;
  struct Case {
    double load;
    uint64_t bytes;
    int64_t lateness;
    int64_t debt;
  };
  const Case cases[] = {
      {1.0, 1000, 0, 0},
      {1.0, 1000, d / 2, 0}, // 2L/d = 1
      {1.0, 1000, d - 1, 0}, // 2L/d just below 2
      {1.0, 1000, d, d},     // the queue drains in its lateness
      {1.0, 1000, 30 * d, 30 * d},
      {1.0, 1000, 3600000000LL, 100000}, // a round trip at most
      {0.1, 1000, 30 * d, 30 * d},       // a small share owes no more
      {1.0, 1000, -5000000, 0},
      {1.0, 0, 1, 1}, // the transmission time is at least one microsecond
      {1.0, 1000, std::numeric_limits<int64_t>::max(), 100000},
  };
  for (const Case& c : cases) {
    s.policy.SetTargetLoad(c.load);
    EXPECT_EQ(s.policy.DebtForLateData(c.bytes, Us(c.lateness)), (TimeDebt{Us(c.debt), Us(0)}))
        << c.bytes << " late by " << c.lateness << " at load " << c.load;
  }
}

// A queue makes every record late and owes once, with the first burst after the news; a client held up for
// the processor makes late only the records it then reads at once, and that is no queue.
TEST(DynamicThrottlePolicy, OnlyAQueueMakesDataLate) {
  Started s;
  LearnOneMegabytePerSecond(s);
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000000000)); // 1 ms per MB: no sending debt
  // What a burst of 1000 bytes owes for its sending alone, at the estimate of the moment.
  const auto sending = [&s] { return TimeDebt{1000 / s.policy.TargetBandwidth(), Us(0)}; };
  // Bursts of two records 10 ms apart, each late by the given time (sizes in whole steps of the transit
  // table, so that each is compared with the best of its own size).
  const auto burst = [&s](int64_t ms, int64_t firstLate, int64_t secondLate) {
    const uint64_t from = s.policy.BodyBytesSent();
    s.policy.DebtIncurred(s.At(Ms(ms)), 20480, 20480);
    s.clock.now = s.At(Ms(ms + 100 + firstLate));
    s.policy.ReceiveArrivalTime(from, 10240, Ms(ms + 1000060 + firstLate));
    s.clock.now = s.At(Ms(ms + 110 + secondLate));
    s.policy.ReceiveArrivalTime(from + 10240, 10240, Ms(ms + 1000070 + secondLate));
  };
  burst(1000, 0, 0);
  burst(1200, 0, 40); // held up: the first record came on time
  EXPECT_EQ(s.policy.DebtIncurred(s.At(Ms(1400)), 1000, 1000), sending());
  burst(1600, 40, 40); // a queue of 40 ms
  burst(1610, 40, 40); // the same queue, in flight before the news
  EXPECT_EQ(s.policy.DebtIncurred(s.At(Ms(1770)), 1000, 1000), (sending() + TimeDebt{Ms(40), Us(0)}));
  burst(1800, 0, 0);
  EXPECT_EQ(s.policy.DebtIncurred(s.At(Ms(2000)), 1000, 1000), sending()) << "charged once";
}

TEST(DynamicThrottlePolicy, InTransitAndStallingDebtsNeedAKnownPath) {
  Started s;
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(10000000));
  EXPECT_EQ(s.policy.DebtForDataInTransit(1u << 31), TimeDebt{}) << "no start window: a fixed limit";
  // Before the path is known the bytes in flight start at 64 KiB and grow by what is confirmed; beyond, a
  // burst waits 20 ms for the records to catch up.
  s.policy.SetStartWindow(DynamicThrottlePolicy::kStartWindow);
  EXPECT_EQ(s.policy.DebtForDataInTransit(65536), TimeDebt{});
  EXPECT_EQ(s.policy.DebtForDataInTransit(1u << 31), (TimeDebt{Ms(20), Us(0)}));
  EXPECT_EQ(s.policy.DebtForStalling(), TimeDebt{});
  s.policy.DebtIncurred(s.At(Ms(0)), 100000, 100000);
  s.clock.now = s.At(Ms(100));
  s.policy.ReceiveArrivalTime(0, 10000, Ms(60));
  EXPECT_EQ(s.policy.DebtForDataInTransit(65536 + 10000), TimeDebt{}) << "a record, but no bandwidth yet";
  EXPECT_EQ(s.policy.DebtForDataInTransit(65536 + 10001), (TimeDebt{Ms(20), Us(0)}));
  for (int i = 1; i < 10; ++i) {
    s.clock.now = s.At(Ms(100 + 10 * i));
    s.policy.ReceiveArrivalTime(10000u * i, 10000, Ms(60 + 10 * i));
  }
  ASSERT_TRUE(s.policy.PathKnown());
  s.policy.SetTargetLoad(0.5);
  // Half of capacity and largest record, and one burst: the one before may not be reported yet.
  const uint64_t tf = s.policy.TargetFullness();
  EXPECT_EQ(tf, (90000u + 10000u) / 2 + 100000u);
  const TimeInterval w = 1000000 / s.policy.BandwidthEstimate();
  EXPECT_EQ(s.policy.DebtForDataInTransit(tf + 1000000),
            (TimeDebt{TimeInterval(w.Microseconds() / 2), TimeInterval(w.Microseconds() / 2)}));
  EXPECT_EQ(s.policy.DebtForDataInTransit(tf), TimeDebt{});
  // Every byte is confirmed: no stalling debt.
  EXPECT_EQ(s.policy.DebtForStalling(), TimeDebt{});
  s.policy.DebtIncurred(s.At(Ms(200)), 100000, 100000);
  s.policy.DebtIncurred(s.At(Ms(210)), 100000, 100000);
  s.policy.SetTargetLoad(0.1);
  const uint64_t unconfirmed = 300000 - 100000;
  const TimeInterval stall = (unconfirmed - s.policy.TargetFullness()) / s.policy.BandwidthEstimate();
  EXPECT_EQ(s.policy.DebtForStalling(), (TimeDebt{TimeInterval(stall.Microseconds() / 2), Us(0)}));
}

// The client counts body bytes: a record matches the burst that carried those body bytes, whatever the
// length of the head before them.
TEST(DynamicThrottlePolicy, RecordsMatchBurstsByBodyBytes) {
  for (const uint64_t head : {0u, 100u, 300u, 4000u}) {
    Started s;
    s.policy.SetMessageHeadLength(head);
    for (int i = 0; i < 4; ++i)
      s.policy.DebtIncurred(s.At(Ms(10 * i)), 2048, 2048);
    ASSERT_EQ(s.policy.BodyBytesSent(), 8192 - head);
    // Body bytes from the start of the last burst on: they left at 30 ms; the record is read at 110 ms.
    s.clock.now = s.At(Ms(110));
    s.policy.ReceiveArrivalTime(6144 - head, 1000, Ms(90));
    EXPECT_EQ(s.policy.RoundTripLatencyBound(), Ms(80)) << "head " << head;
    EXPECT_EQ(s.policy.BytesArrived(), 7144 - head);
  }
}

TEST(DynamicThrottlePolicy, RecordsPastWhatWasSentMakeNoDebtOfTheirOwn) {
  Started s;
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000000));
  s.policy.DebtIncurred(s.At(Ms(0)), 1000, 1000);
  s.clock.now = s.At(Ms(100));
  s.policy.ReceiveArrivalTime(0, 1000, Ms(50));
  // A client that claims bytes never sent: nothing counts as in flight.
  s.policy.ReceiveArrivalTime(1000, 5000000000ULL, Ms(60));
  const TimeDebt d = s.policy.DebtIncurred(s.At(Ms(110)), 1000, 1000);
  EXPECT_EQ(d, (TimeDebt{1000 / s.policy.TargetBandwidth(), Us(0)}));
}

TEST(TransitHistory, SupersedeRule) {
  struct Case {
    TransitTime t, s;
    bool supersedes;
  };
  const Case cases[] = {
      {{Us(5), Us(9)}, {}, true},
      {{}, {Us(5), Us(9)}, false},
      {{}, {}, true},
      {{Us(100), Us(150)}, {Us(0), Us(60)}, true},         // shorter transit
      {{Us(100), Us(160)}, {Us(0), Us(60)}, true},         // equal transit
      {{Us(0), Us(1061)}, {Us(0), Us(60)}, false},         // 1001 longer over 1001 microseconds
      {{Us(1000000), Us(1001061)}, {Us(0), Us(60)}, true}, // a thousandth of the time between them longer
      {{Us(1000000), Us(1001062)}, {Us(0), Us(60)}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TransitHistory::Supersedes(c.t, c.s), c.supersedes)
        << c.t.sent.Microseconds() << "/" << c.t.arrived.Microseconds() << " over " << c.s.sent.Microseconds()
        << "/" << c.s.arrived.Microseconds();
}

TEST(TransitHistory, LatencyBoundAndLateness) {
  TransitHistory h(64);
  EXPECT_EQ(h.RoundTripLatencyBound(), Us(3600000000LL));
  EXPECT_EQ(h.RecordInboundTransit({Us(1000), Us(900)}), Us(0)); // clocks differ: transit -100
  EXPECT_EQ(h.RoundTripLatencyBound(), Us(3600000000LL));
  EXPECT_EQ(h.RecordOutboundTransit(128, {Us(0), Us(1300)}), Us(0));
  EXPECT_EQ(h.RoundTripLatencyBound(), Us(1200));
  // The same size again, 500 later; a larger size that took longer than the smaller one's best.
  EXPECT_EQ(h.RecordOutboundTransit(128, {Us(2000), Us(3800)}), Us(500));
  EXPECT_EQ(h.RecordOutboundTransit(192, {Us(4000), Us(5400)}), Us(0));
  EXPECT_EQ(h.RecordOutboundTransit(128, {Us(6000), Us(7300)}), Us(0));
  // A partial size larger than any before is its own best...
  EXPECT_EQ(h.RecordOutboundTransit(130, {Us(8000), Us(9500)}), Us(0));
  EXPECT_EQ(h.RecordOutboundTransit(200, {Us(10000), Us(11600)}), Us(0));
  // ...a smaller one is compared with the best of the next whole size above it (192 bytes: 1400).
  EXPECT_EQ(h.RecordOutboundTransit(130, {Us(12000), Us(13500)}), Us(100));
  EXPECT_EQ(h.BytesOfBestOutboundTransit(), 128u);
  EXPECT_EQ(h.SizeEntries(), 4u);
  h.Clear();
  EXPECT_EQ(h.RoundTripLatencyBound(), Us(3600000000LL));
  EXPECT_EQ(h.SizeEntries(), 0u);
  EXPECT_EQ(h.RecordInboundTransit({Us(1000), Us(900)}), Us(0));
  EXPECT_EQ(h.RecordOutboundTransit(64, {Us(0), Us(50)}), Us(0));
  EXPECT_EQ(h.RoundTripLatencyBound(), Us(1)); // at least a microsecond
}

TEST(DataBurstQueue, FindsTheBurstHoldingTheWholeRecord) {
  DataBurstQueue q(3);
  EXPECT_TRUE(q.FindBurstContaining({0, 1, Us(0)}).IsNone());
  for (uint64_t i = 0; i < 4; ++i)
    q.Push({i * 100, 100, Us(static_cast<int64_t>(i))});
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_TRUE(q.FindBurstContaining({50, 10, Us(0)}).IsNone());   // dropped when full
  EXPECT_TRUE(q.FindBurstContaining({400, 1, Us(0)}).IsNone());   // past the newest
  EXPECT_TRUE(q.FindBurstContaining({150, 100, Us(0)}).IsNone()); // across two
  EXPECT_EQ(q.FindBurstContaining({250, 50, Us(0)}), (DataBurst{200, 100, Us(2)}));
  EXPECT_EQ(q.Size(), 2u) << "bursts before the record are dropped";
  EXPECT_TRUE(q.FindBurstContaining({150, 10, Us(0)}).IsNone());
  EXPECT_TRUE(q.FindBurstContaining({350, 0xFFFFFFFFFFFFFFFFULL, Us(0)}).IsNone()); // wraps
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
}

// Against a plain double-ended queue of the same rules, through growth, wrap-around and the capacity.
TEST(DataBurstQueue, KeepsTheNewestBurstsInOrderAcrossItsStorage) {
  for (const uint32_t capacity : {1u, 5u, 16u, 17u, 100u}) {
    DataBurstQueue q(capacity);
    std::deque<DataBurst> model;
    std::mt19937 random(capacity);
    uint64_t position = 0;
    for (int step = 0; step < 3000; ++step) {
      const uint64_t size = 1 + random() % 50;
      const DataBurst burst{position, size, Us(step)};
      position += size;
      q.Push(burst);
      if (model.size() >= capacity)
        model.pop_front();
      model.push_back(burst);
      ASSERT_EQ(q.Size(), model.size());
      if (random() % 4 != 0)
        continue;
      // A record somewhere in the last bursts sent.
      const uint64_t back = random() % (position < 400 ? position : 400);
      const DataBurst record{position - 1 - back, 1 + random() % 3, Us(0)};
      DataBurst expected{};
      while (!model.empty() && model.front().position + model.front().size <= record.position)
        model.pop_front();
      if (!model.empty() && model.front().position <= record.position &&
          record.position + record.size <= model.front().position + model.front().size)
        expected = model.front();
      ASSERT_EQ(q.FindBurstContaining(record), expected) << "capacity " << capacity << " step " << step;
      ASSERT_EQ(q.Size(), model.size());
    }
  }
}

TEST(DynamicThrottlePolicy, MemoryStaysBoundedWhateverArrives) {
  Started s;
  for (int i = 0; i < 3000; ++i)
    s.policy.DebtIncurred(s.At(Ms(i)), 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(s.policy.BurstsRemembered(), 1024u);
  // Records of the largest size the bursts allow, each in a remembered burst.
  uint64_t position = 0xFFFFFFFFull * (3000 - 1024);
  for (int i = 0; i < 1024; ++i) {
    s.clock.now = s.At(Ms(4000 + i));
    s.policy.ReceiveArrivalTime(position, 0xFFFFFFFFu, Ms(3500 + i));
    position += 0xFFFFFFFFu;
  }
  EXPECT_LE(s.policy.TransitSizeEntries(), TransitHistory::kMaxSizeEntries);
  EXPECT_GT(s.policy.TransitSizeEntries(), 16000u);
}

TEST(DynamicThrottleLog, WritesOnlyWithASink) {
  Collect sink;
  {
    Started s(&sink);
    s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000));
    s.policy.DebtIncurred(s.At(Ms(0)), 1000, 1000); // one second: worth a line
    s.policy.DebtIncurred(s.At(Ms(10)), 10, 10);    // 10 ms: not
    s.policy.DebtIncurred(s.At(Ms(20)), 2000, 3000);
    s.policy.EndDebt();
  }
  EXPECT_EQ(sink.starts, 1);
  EXPECT_EQ(sink.ends, 1);
  EXPECT_EQ(sink.data, "\n---Transfer started---\n"
                       "\t\t\t\t\tpenalty 1000000 for 1000 sent\n"
                       "\t\t\t\t\tpenalty 2000000 for 2000 sent\n"
                       "\n---Transfer ended.  0 megabytes sent.---\n");

  Started quiet;
  quiet.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000));
  quiet.policy.DebtIncurred(quiet.At(Ms(0)), 1000, 1000);
  quiet.policy.EndDebt(); // nothing to write to, nothing breaks
}

TEST(DynamicThrottleLog, SummaryEveryFiveSeconds) {
  Collect sink;
  DynamicThrottleLog log(&sink);
  log.LogStart();
  log.LogBandwidthChange(Bandwidth::BytesPerSecond(2000));
  log.LogLatencyChange(Ms(100));
  log.LogCapacityChange(552);
  log.LogSend({0, 1000, Ms(1000)});
  log.LogStallingPenalty({Ms(1500), Us(0)});
  log.LogUnsentPenalty({Ms(10), Ms(-1200)}, 7);
  log.LogLatenessPenalty({Us(0), Ms(3000)}, 64, Us(250));
  log.LogSend({10000, 1000, Ms(5000)});
  log.LogSend({11000, 1048576, Ms(6000)});
  log.LogEnd();
  EXPECT_EQ(sink.data, "\n---Transfer started---\n"
                       "\t\t\t\t\tpenalty 1500000 for stalling\n"
                       "\t\t\t\t\tpenalty 10000 -1200000 for 7 left unsent\n"
                       "\t\t\t\t\tpenalty 0 +3000000 for 64 late by 250\n"
                       "5000000\n\tOutput rate: 2000 Bps (100%)"
                       "\n\tBytes outstanding: 2000 (1000000 microseconds)"
                       "\n\tBandwidth estimate: 2000 Bps"
                       "\n\tLatency estimate:   100000 microseconds"
                       "\n\tCapacity estimate:  552 bytes"
                       "\n\tPenalty for sending:     0"
                       "\n\t            not sending: 10000 +0 -1200000"
                       "\n\t            fullness:    0"
                       "\n\t            stalling:    1500000"
                       "\n\t            lateness:    0 +3000000"
                       "\n"
                       "\n---Transfer ended.  1 megabytes sent.---\n");
}

// Each row a simulated path (see SimulatedLinkSupport.h); the bottleneck queue is the sender's socket buffer.
struct LinkRow {
  const char* name;
  TestSupport::LinkCase link;
};

std::ostream& operator<<(std::ostream& o, const LinkRow& row) {
  return o << row.name;
}

constexpr uint64_t kKiB = 1024;

const LinkRow kLinkRows[] = {
    {"1MBps_50ms_target100", {1000000, 50, 1.0, 64 * kKiB}},
    {"1MBps_50ms_target50", {1000000, 50, 0.5, 64 * kKiB}},
    {"1MBps_50ms_target10", {1000000, 50, 0.1, 64 * kKiB}},
    {"10MBps_10ms_target100", {10000000, 10, 1.0, 64 * kKiB}},
    {"10MBps_10ms_target50", {10000000, 10, 0.5, 64 * kKiB}},
    {"100kBps_150ms_target100", {100000, 150, 1.0, 64 * kKiB}},
    {"100kBps_150ms_target50", {100000, 150, 0.5, 64 * kKiB}},
    {"1MBps_1MiBBuffer_target100", {1000000, 50, 1.0, 1024 * kKiB}},
    {"1MBps_1MiBBuffer_target50", {1000000, 50, 0.5, 1024 * kKiB}},
    {"1MBps_1MiBBuffer_target10", {1000000, 50, 0.1, 1024 * kKiB}},
    {"1MBps_4MiBBuffer_target100", {1000000, 50, 1.0, 4096 * kKiB}},
    {"1MBps_4MiBBuffer_target50", {1000000, 50, 0.5, 4096 * kKiB}},
    {"1MBps_4MiBBuffer_target10", {1000000, 50, 0.1, 4096 * kKiB}},
    {"1MBps_head300_target50", {1000000, 50, 0.5, 64 * kKiB, 300}},
    {"1MBps_head4000_target100", {1000000, 50, 1.0, 64 * kKiB, 4000}},
};

class SimulatedLink : public ::testing::TestWithParam<LinkRow> {};

TEST_P(SimulatedLink, ReachesItsTargetShareWithoutFillingThePath) {
  const TestSupport::LinkCase& c = GetParam().link;
  const TestSupport::LinkResult r = TestSupport::SimulateLink(c);
  const double link = static_cast<double>(c.bytesPerSecond);
  const double share = r.Rate(30, 60) / link;
  const double bdp = link * 2.0 * static_cast<double>(c.delayMs) / 1000.0;
  std::cout << GetParam().name << ": share " << share << ", slowest 5 s after 5 s "
            << *std::min_element(r.windows.begin() + 1, r.windows.end()) << " bytes, largest queued "
            << r.largestQueued << ", in flight " << r.largestInFlight << ", longest stall "
            << r.longestStallMs << " ms, wait once acknowledged " << r.longestAcknowledgedWaitMs
            << " ms, burst " << r.largestBurst << ", estimate " << static_cast<uint64_t>(r.bandwidthEstimate)
            << " B/s, capacity " << r.capacityEstimate << ", latency " << r.latencyBound.Microseconds()
            << " us\n";
  if (c.target >= 1.0) {
    EXPECT_GE(share, 0.9);
  } else {
    EXPECT_NEAR(share, c.target, c.target * 0.2 + 1e-9); // 0.5: 45-55 %, 0.1: 8-12 %
  }
  // After the first 5 s no window falls below half the target.
  for (std::size_t w = 1; w < r.windows.size(); ++w)
    EXPECT_GE(static_cast<double>(r.windows[w]), 0.5 * c.target * link * 5.0) << "window " << w;
  // Once every byte is reported the next burst leaves within one round trip (and a step).
  EXPECT_LE(r.longestAcknowledgedWaitMs, 2 * c.delayMs + 1);
  // The throttle does not fill the path's buffers.
  if (c.target >= 1.0) {
    EXPECT_LE(static_cast<double>(r.largestQueued), bdp + r.largestBurst);
  }
  // The latency bound is the path's round trip; old minima fade while a queue stands.
  EXPECT_GE(r.latencyBound, Ms(2 * c.delayMs));
  EXPECT_LE(r.latencyBound, Ms(4 * c.delayMs));
  EXPECT_LE(r.bandwidthEstimate, link * 1.05);
}

INSTANTIATE_TEST_SUITE_P(Links, SimulatedLink, ::testing::ValuesIn(kLinkRows),
                         [](const ::testing::TestParamInfo<LinkRow>& info) { return info.param.name; });

// A loaded machine (the sender and the far side each stall about four times a second, for up to 40 ms;
// see SimulatedLinkSupport.h), and a path that slows to a quarter from 20 s to 25 s and recovers.
TestSupport::LinkCase Busy(double target, uint64_t buffer, uint32_t seed) {
  TestSupport::LinkCase c{1000000, 50, target, buffer};
  c.stallsPerSecond = 4;
  c.longestStallMs = 40;
  c.seed = seed;
  return c;
}

TestSupport::LinkCase Dip(double target, uint64_t buffer) {
  TestSupport::LinkCase c{1000000, 50, target, buffer};
  c.dropAtSecond = 20;
  c.droppedBytesPerSecond = 250000;
  c.recoverAtSecond = 25;
  return c;
}

const LinkRow kTroubledRows[] = {
    {"Busy_target100_seed1", Busy(1.0, 64 * kKiB, 1)},
    {"Busy_target100_seed2", Busy(1.0, 64 * kKiB, 2)},
    {"Busy_target100_seed3", Busy(1.0, 64 * kKiB, 3)},
    {"Busy_target50", Busy(0.5, 64 * kKiB, 4)},
    {"Busy_target10", Busy(0.1, 64 * kKiB, 5)},
    {"Busy_4MiBBuffer_target100", Busy(1.0, 4096 * kKiB, 6)},
    {"Busy_4MiBBuffer_target50", Busy(0.5, 4096 * kKiB, 7)},
    {"Dip_target100", Dip(1.0, 64 * kKiB)},
    {"Dip_target50", Dip(0.5, 64 * kKiB)},
    {"Dip_4MiBBuffer_target100", Dip(1.0, 4096 * kKiB)},
    {"Dip_4MiBBuffer_target50", Dip(0.5, 4096 * kKiB)},
};

class TroubledLink : public ::testing::TestWithParam<LinkRow> {};

// From 30 s on (5 s after a dip) every 5-s window is at its share of what the link could carry while the far
// side ran: a slow or held-up moment of the path is no reason to stay slow once it has passed.
TEST_P(TroubledLink, ComesBackToItsShareAtOnce) {
  const TestSupport::LinkCase& c = GetParam().link;
  const TestSupport::LinkResult r = TestSupport::SimulateLink(c);
  const double link = static_cast<double>(c.bytesPerSecond);
  std::cout << GetParam().name << ": share " << r.Rate(30, 60) / link << " of the link, stalled "
            << r.farSideStalledMs << " ms, windows (kB/s)";
  for (const uint64_t w : r.windows)
    std::cout << " " << w / 5000;
  std::cout << ", largest queued " << r.largestQueued << "\n";
  for (int64_t from = 30; from < 60; from += 5) {
    const std::size_t w = static_cast<std::size_t>(from / 5);
    const double available = link * (1.0 - static_cast<double>(r.farSideStalledMsPerWindow[w]) / 5000.0);
    const double share = r.Rate(from, from + 5) / available;
    if (c.target >= 1.0) {
      EXPECT_GE(share, 0.9) << "from " << from << " s";
    } else {
      EXPECT_NEAR(share, c.target, c.target * 0.2) << "from " << from << " s";
    }
  }
  // A queue is drained as it is found: the bottleneck never holds much more than the path's round trip.
  if (c.target >= 1.0 && c.dropAtSecond == 0) {
    EXPECT_LE(static_cast<double>(r.largestQueued),
              2.0 * link * 2.0 * static_cast<double>(c.delayMs) / 1000.0 + r.largestBurst);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, TroubledLink, ::testing::ValuesIn(kTroubledRows),
                         [](const ::testing::TestParamInfo<LinkRow>& info) { return info.param.name; });

// The link falls from 1 MB/s to 250 kB/s at 30 s.
TEST(SimulatedLinkDrop, FollowsAPathThatSlowsDown) {
  for (const uint64_t buffer : {64 * kKiB, 1024 * kKiB, 4096 * kKiB}) {
    TestSupport::LinkCase c{1000000, 50, 0.5, buffer};
    c.dropAtSecond = 30;
    c.droppedBytesPerSecond = 250000;
    const TestSupport::LinkResult r = TestSupport::SimulateLink(c);
    std::cout << "buffer " << buffer << ": after the drop " << r.Rate(35, 60) << " B/s, in flight "
              << r.largestInFlightAfterDrop << ", burst " << r.largestBurst << "\n";
    for (int64_t from = 35; from < 60; from += 5)
      EXPECT_LE(r.Rate(from, from + 5), 0.6 * 250000) << "buffer " << buffer << " from " << from << " s";
    // Still moving: at least half the target, every 5 s.
    for (int64_t from = 35; from < 60; from += 5)
      EXPECT_GE(r.Rate(from, from + 5), 0.25 * 250000) << "buffer " << buffer << " from " << from << " s";
    EXPECT_LE(r.largestInFlightAfterDrop, 2 * 25000 + r.largestBurst) << "buffer " << buffer;
  }
}

} // namespace
