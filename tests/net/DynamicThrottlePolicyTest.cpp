#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "net/ArrivalTime.h"
#include "net/DynamicThrottlePolicy.h"
#include "net/DynamicTransferThrottle.h"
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

TEST(DynamicThrottlePolicy, OneRecordGivesBandwidthLatencyAndCapacity) {
  Started s;
  s.policy.DebtIncurred(s.At(Ms(0)), 100000, 100000);
  // Client clock 1000 s ahead: 100000 bytes arrive 100 ms after sending; the record takes 40 ms back.
  s.clock.now = s.At(Ms(140));
  s.policy.ReceiveArrivalTime(0, 100000, Ms(1000000 + 100));
  // The first samples are the best ones: nothing is late, the whole 140 ms carried the bytes.
  EXPECT_NEAR(s.policy.BandwidthEstimate().BytesPerSecondValue(), 100000.0 / 0.14, 1e-3);
  EXPECT_EQ(s.policy.RoundTripLatencyBound(), Ms(140));
  EXPECT_EQ(s.policy.CapacityEstimate(), 552u);
  EXPECT_EQ(s.policy.BytesArrived(), 100000u);
}

TEST(DynamicThrottlePolicy, UnsentDataOwesTheLargestBurst) {
  Started s;
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000)); // tb: 1 ms per byte
  s.policy.DebtIncurred(s.At(Ms(0)), 200, 200);
  struct Case {
    uint64_t sent, unsent;
    TimeDebt debt;
  };
  const Case cases[] = {
      {10, 90, {Ms(200), Ms(90) + 100 * Ms(200)}}, // took 10 of 100
      {60, 40, {Ms(200), Ms(40)}},                 // took more than half
      {10, 250, {Ms(200), Ms(190)}},               // offered more than the largest burst
      {200, 50, {}},                               // the largest burst itself
      {10, 0, {}},                                 // took it all
  };
  for (const Case& c : cases)
    EXPECT_EQ(s.policy.DebtForUnsentData(c.sent, c.unsent), c.debt) << c.sent << " of " << c.sent + c.unsent;
  // A short write that is itself the largest burst so far owes only its transmission time.
  EXPECT_EQ(s.policy.DebtIncurred(s.At(Ms(1)), 300, 1000), (TimeDebt{Ms(300), Us(0)}));
}

TEST(DynamicThrottlePolicy, LateDataOwesAtMostTenSquaredTransmissionTimes) {
  Started s;
  // 1024 bytes at the least plausible bandwidth take one second.
  const int64_t d = (1024 / DynamicThrottlePolicy::LeastPlausibleBandwidth()).Microseconds();
  ASSERT_NEAR(static_cast<double>(d), 1e6, 1.0);
  struct Case {
    double load;
    uint64_t bytes;
    int64_t lateness;
    int64_t debt;
  };
  const Case cases[] = {
      {1.0, 1024, 0, 0},
      {1.0, 1024, d / 2, 0},         // 2L/d = 1
      {1.0, 1024, d - 1, 0},         // 2L/d just below 2
      {1.0, 1024, d, d},             // n = 1
      {1.0, 1024, d + d / 2, 4 * d}, // n = 2
      {1.0, 1024, 3600000000LL, 100 * d},
      {0.5, 1024, 3600000000LL, 400 * d},
      {1.0, 1024, -5000000, 0},
      {1.0, 0, 1, 1}, // the transmission time is at least one microsecond
      {1.0, 1024, std::numeric_limits<int64_t>::max(), 100 * d},
  };
  for (const Case& c : cases) {
    s.policy.SetTargetLoad(c.load);
    EXPECT_EQ(s.policy.DebtForLateData(c.bytes, Us(c.lateness)), (TimeDebt{Us(0), Us(c.debt)}))
        << c.bytes << " late by " << c.lateness << " at load " << c.load;
  }
}

TEST(DynamicThrottlePolicy, InTransitAndStallingDebtsNeedARecordFirst) {
  Started s;
  s.policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(1000000));
  EXPECT_EQ(s.policy.DebtForDataInTransit(1u << 31), TimeDebt{});
  EXPECT_EQ(s.policy.DebtForStalling(), TimeDebt{});
  s.policy.DebtIncurred(s.At(Ms(0)), 100000, 100000);
  s.clock.now = s.At(Ms(140));
  s.policy.ReceiveArrivalTime(0, 1000, Ms(100));
  const uint64_t tf = s.policy.TargetFullness();
  EXPECT_EQ(tf, 552u + 1000u);
  const TimeInterval w = 1000000 / s.policy.BandwidthEstimate();
  EXPECT_EQ(s.policy.DebtForDataInTransit(tf + 1000000),
            (TimeDebt{TimeInterval(w.Microseconds() / 2), TimeInterval(w.Microseconds() / 2)}));
  EXPECT_EQ(s.policy.DebtForDataInTransit(tf), TimeDebt{});
  // 99000 bytes are not yet confirmed.
  const TimeInterval stall = (99000 - tf) / s.policy.BandwidthEstimate();
  EXPECT_EQ(s.policy.DebtForStalling(), (TimeDebt{TimeInterval(stall.Microseconds() / 2), Us(0)}));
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

// A path of 1 MB/s with 50 ms each way, on simulated time in 1 ms steps. The sender's socket takes up to
// kSocketBuffer bytes; the client reports every millisecond's bytes; the records take 50 ms back and are read
// at most 1024 bytes per pass. The maximum bandwidth is left unlimited, so before the first record only the
// socket holds the sender back.
constexpr uint64_t kSocketBuffer = 65536;
struct LinkResult {
  uint64_t delivered = 0;
  uint64_t deliveredLast30s = 0;
  uint64_t largestInFlight = 0;
  uint64_t largestQueued = 0;
  uint64_t slowestFiveSeconds = std::numeric_limits<uint64_t>::max();
  double bandwidthEstimate = 0;
  uint64_t capacityEstimate = 0;
  TimeInterval latencyBound;
  uint32_t burstSize = 0;
};

LinkResult SimulateLink(double targetLoad, uint64_t kSocketBuffer) {
  constexpr int64_t kStep = 1000;
  constexpr uint64_t kLinkBytesPerStep = 1000;
  constexpr int64_t kDelaySteps = 50;
  constexpr int64_t kSteps = 60000;
  const TimeInterval clientOffset = Us(987654321);

  SimulatedClock clock;
  DynamicTransferThrottle throttle(nullptr, clock.Clock());
  throttle.Policy().SetMaximumBandwidth(Bandwidth::BytesPerSecond(std::numeric_limits<uint64_t>::max()));
  throttle.Policy().SetTargetLoad(targetLoad);
  throttle.Throttle().StartThrottle();
  throttle.BackChannel().Start();

  Collect backChannel;
  ArrivalTimeWriter writer(backChannel);

  struct InTransit {
    int64_t due;
    uint64_t bytes;
  };
  std::deque<InTransit> onWire;
  std::deque<std::pair<int64_t, std::string>> recordsOnWire;
  std::string receivedBackChannel;
  uint64_t queued = 0, sent = 0, delivered = 0;
  LinkResult r;
  uint64_t windowStart = 0;
  const TimeMark start = clock.now;
  writer.Start();
  recordsOnWire.emplace_back(kDelaySteps, backChannel.data);

  for (int64_t step = 0; step < kSteps; ++step) {
    clock.now = start + Us(step * kStep);
    // Server: read the back channel, then write when the burst is due (up to 15 ms early).
    while (!recordsOnWire.empty() && recordsOnWire.front().first <= step) {
      receivedBackChannel += recordsOnWire.front().second;
      recordsOnWire.pop_front();
    }
    const uint32_t read = static_cast<uint32_t>(
        std::min<size_t>(receivedBackChannel.size(), ArrivalTimeMaker::kMaxReadPerPass));
    if (read > 0) {
      throttle.BackChannel().Receive(ConstData(receivedBackChannel.data(), read));
      receivedBackChannel.erase(0, read);
    }
    DataThrottle& t = throttle.Throttle();
    if (t.TimeForBurst() <= clock.now + Ms(15) && t.SizeOfBurst() > 0 && queued < kSocketBuffer) {
      const uint32_t size = t.SizeOfBurst();
      const uint32_t took = static_cast<uint32_t>(std::min<uint64_t>(size, kSocketBuffer - queued));
      queued += took;
      sent += took;
      t.RecordBurst(clock.now, took, size);
    }
    // Link: one step's bytes leave the socket and arrive 50 ms later.
    const uint64_t leaving = std::min(queued, kLinkBytesPerStep);
    queued -= leaving;
    if (leaving > 0)
      onWire.push_back({step + kDelaySteps, leaving});
    // Client: report what arrived this step, on its own clock; the record travels back 50 ms.
    while (!onWire.empty() && onWire.front().due <= step) {
      backChannel.data.clear();
      writer.ReceiveArrivalTime(delivered, onWire.front().bytes, (clock.now - start) + clientOffset);
      delivered += onWire.front().bytes;
      recordsOnWire.emplace_back(step + kDelaySteps, backChannel.data);
      onWire.pop_front();
    }
    r.largestInFlight = std::max(r.largestInFlight, sent - throttle.Policy().BytesArrived());
    r.largestQueued = std::max(r.largestQueued, queued);
    if ((step + 1) % 5000 == 0) {
      if (step >= 9999) // after the first ten seconds
        r.slowestFiveSeconds = std::min(r.slowestFiveSeconds, delivered - windowStart);
      windowStart = delivered;
    }
    if (step + 1 == kSteps - 30000)
      r.deliveredLast30s = delivered;
  }
  r.deliveredLast30s = delivered - r.deliveredLast30s;
  r.delivered = delivered;
  r.bandwidthEstimate = throttle.Policy().BandwidthEstimate().BytesPerSecondValue();
  r.capacityEstimate = throttle.Policy().CapacityEstimate();
  r.latencyBound = throttle.Policy().RoundTripLatencyBound();
  r.burstSize = throttle.TimeDebtThrottle().BurstSize();
  throttle.Throttle().StopThrottle();
  throttle.BackChannel().ReceiveEnd();
  return r;
}

class SimulatedLink : public ::testing::TestWithParam<double> {};

TEST_P(SimulatedLink, KeepsMovingWithBoundedBytesInFlight) {
  const double load = GetParam();
  const LinkResult r = SimulateLink(load, kSocketBuffer);
  const double rate = static_cast<double>(r.deliveredLast30s) / 30.0;
  std::cout << "load " << load << ": " << r.delivered << " bytes in 60 s, " << static_cast<uint64_t>(rate)
            << " B/s over the last 30 s, slowest 5 s after the first 10: " << r.slowestFiveSeconds
            << " bytes, largest in flight " << r.largestInFlight << ", largest queued " << r.largestQueued
            << ", bandwidth estimate " << static_cast<uint64_t>(r.bandwidthEstimate)
            << " B/s, capacity estimate " << r.capacityEstimate << " bytes, latency bound "
            << r.latencyBound.Microseconds() << " us, burst size " << r.burstSize << "\n";
  RecordProperty("rate", std::to_string(static_cast<uint64_t>(rate)));
  // Every five seconds after the first ten deliver a good share of what the target allows.
  EXPECT_GT(r.slowestFiveSeconds, static_cast<uint64_t>(load * 100000)) << "the transfer stalled";
  EXPECT_LE(rate, 1000000.0);
  EXPECT_GE(rate, load * 30000.0);
  // The bandwidth estimate is a bytes-per-round-trip figure: above the least plausible, never above the
  // link. The latency bound is the path's 100 ms plus at most a step or two.
  EXPECT_GT(r.bandwidthEstimate, DynamicThrottlePolicy::LeastPlausibleBandwidth().BytesPerSecondValue());
  EXPECT_LE(r.bandwidthEstimate, 1e6);
  EXPECT_GE(r.latencyBound, Ms(100));
  EXPECT_LE(r.latencyBound, Ms(102));
  EXPECT_GE(r.capacityEstimate, 552u);
  // Bytes in flight stay within the socket's share and about one round trip of the link.
  EXPECT_LT(r.largestInFlight, kSocketBuffer + 100000u);
}

INSTANTIATE_TEST_SUITE_P(TargetLoads, SimulatedLink, ::testing::Values(1.0, 0.5));

} // namespace
