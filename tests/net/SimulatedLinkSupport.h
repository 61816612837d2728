#pragma once

// A path to a downloading client on simulated time, in 1 ms steps: the sender's socket buffer drains into a
// link of a fixed rate (the bottleneck) and the bytes arrive a fixed delay later; the client reports each
// step's body bytes on its own clock, and the reports take the same delay back and are read at most 1024
// bytes per pass. The throttle is driven as the writing connection drives it: a burst goes when it is due (up
// to 15 ms early), of at most what the socket buffer takes. The maximum bandwidth is left unlimited, so
// before the first report only the socket holds the sender back. Shared by the policy's tests and its bench.
//
// A busy machine: the sender, and the process that holds the bottleneck and the client, each stall now and
// then (their threads wait for a processor). A stalled sender neither writes nor reads; while the far side
// stalls the link stands idle, what came through waits, and when it goes on the client reads and reports it
// all at once (records of at most 64 KiB), as a user-space relay does after a wait for the processor. The
// client alone stalls too (its thread waits for the others).

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "net/ArrivalTime.h"
#include "net/DynamicTransferThrottle.h"

namespace TestSupport {

struct LinkCase {
  uint64_t bytesPerSecond = 1000000;
  int64_t delayMs = 50; // each way
  double target = 1.0;
  uint64_t socketBuffer = 65536;
  uint64_t headLength = 0;
  int64_t seconds = 60;
  // From this second on the link carries only droppedBytesPerSecond (0: never), until recoverAtSecond (0:
  // to the end).
  int64_t dropAtSecond = 0;
  uint64_t droppedBytesPerSecond = 0;
  int64_t recoverAtSecond = 0;
  // Stalls per second of each party on a busy machine (0: none), each of 1 to longestStallMs; seeded.
  double stallsPerSecond = 0;
  int64_t longestStallMs = 0;
  uint32_t seed = 1;
  // Where the throttle's log goes (not owned; null: nowhere).
  DataReceiver* log = nullptr;
};

struct LinkResult {
  uint64_t delivered = 0;
  uint64_t deliveredLast30s = 0;
  // Every 5-s window's delivered body bytes, from the start.
  std::deque<uint64_t> windows;
  // After the first 5 s: the most bytes queued at the bottleneck, and sent but not yet reported.
  uint64_t largestQueued = 0;
  uint64_t largestInFlight = 0;
  // From 5 s after the drop on: the most bytes sent but not yet reported.
  uint64_t largestInFlightAfterDrop = 0;
  // After the first 5 s: the longest time without a burst, and the longest time from the moment every sent
  // byte was reported to the next burst.
  int64_t longestStallMs = 0;
  int64_t longestAcknowledgedWaitMs = 0;
  uint32_t largestBurst = 0;
  double bandwidthEstimate = 0;
  uint64_t capacityEstimate = 0;
  TimeInterval latencyBound;
  // Milliseconds in which the far side stood still (the link carried nothing), in all and in each 5-s
  // window.
  int64_t farSideStalledMs = 0;
  std::deque<int64_t> farSideStalledMsPerWindow;

  // Body bytes per second over the windows [fromSecond, toSecond) (multiples of 5).
  double Rate(int64_t fromSecond, int64_t toSecond) const {
    uint64_t sum = 0;
    for (int64_t w = fromSecond / 5; w < toSecond / 5 && w < static_cast<int64_t>(windows.size()); ++w)
      sum += windows[static_cast<std::size_t>(w)];
    return static_cast<double>(sum) / static_cast<double>(toSecond - fromSecond);
  }
};

// Whether one party is stalled in a step: a stall starts with the given chance per step.
class Stalls {
public:
  Stalls(const LinkCase& c, uint32_t party) : random_(c.seed * 7919u + party) {
    if (c.stallsPerSecond > 0 && c.longestStallMs > 0)
      chance_ = static_cast<uint32_t>(c.stallsPerSecond / 1000.0 * 4294967295.0);
    longest_ = c.longestStallMs;
  }
  bool Stalled(int64_t step) {
    if (step < until_)
      return true;
    if (chance_ == 0 || random_() >= chance_)
      return false;
    until_ = step + 1 + static_cast<int64_t>(random_() % static_cast<uint32_t>(longest_));
    return true;
  }

private:
  std::mt19937 random_;
  uint32_t chance_ = 0;
  int64_t longest_ = 1;
  int64_t until_ = -1;
};

inline LinkResult SimulateLink(const LinkCase& c) {
  constexpr int64_t kStepUs = 1000;
  const int64_t steps = c.seconds * 1000;
  const int64_t delaySteps = c.delayMs;
  const TimeInterval clientOffset(987654321);

  TimeMark now(5000000000LL);
  const TimeMark start = now;
  DynamicTransferThrottle throttle(c.log, [&now] { return now; });
  DynamicThrottlePolicy& policy = throttle.Policy();
  policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(std::numeric_limits<uint64_t>::max()));
  policy.SetTargetLoad(c.target);
  // As the writing connection sets it under the dynamic throttle.
  throttle.TimeDebtThrottle().SetDecayingDebtPaid(true);
  throttle.TimeDebtThrottle().SetShortWriteDelay(TimeInterval(0));
  policy.SetStartWindow(DynamicThrottlePolicy::kStartWindow);
  throttle.Throttle().StartThrottle();
  throttle.BackChannel().Start();
  policy.SetMessageHeadLength(c.headLength);

  struct Report : DataReceiver {
    void Start() override {}
    void Receive(ConstData bytes) override {
      data.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    }
    void ReceiveEnd() override {}
    std::string data;
  } report;
  ArrivalTimeWriter client(report);

  std::deque<std::pair<int64_t, uint64_t>> onWire;           // due step, message bytes
  std::deque<std::pair<int64_t, std::string>> reportsOnWire; // due step, back-channel bytes
  std::string backChannelIn;
  uint64_t queued = 0, sent = 0, arrivedMessage = 0, delivered = 0, windowStart = 0;
  int64_t lastBurstStep = 0;
  int64_t acknowledgedSince = -1;
  LinkResult r;
  client.Start();
  reportsOnWire.emplace_back(delaySteps, report.data);

  Stalls senderStalls(c, 1), farSideStalls(c, 2), clientStalls(c, 3);
  uint64_t unread = 0; // arrived at the client, not yet read
  int64_t stalledBefore = 0;
  for (int64_t step = 0; step < steps; ++step) {
    now = start + TimeInterval(step * kStepUs);
    const bool settled = step >= 5000;
    const bool senderStalled = senderStalls.Stalled(step);
    const bool farSideStalled = farSideStalls.Stalled(step);
    const bool clientStalled = farSideStalled || clientStalls.Stalled(step);
    if (farSideStalled)
      ++r.farSideStalledMs;
    while (!farSideStalled && !reportsOnWire.empty() && reportsOnWire.front().first <= step) {
      backChannelIn += reportsOnWire.front().second;
      reportsOnWire.pop_front();
    }
    const uint32_t read = senderStalled ? 0
                                        : static_cast<uint32_t>(std::min<std::size_t>(
                                              backChannelIn.size(), ArrivalTimeMaker::kMaxReadPerPass));
    if (read > 0) {
      throttle.BackChannel().Receive(ConstData(backChannelIn.data(), read));
      backChannelIn.erase(0, read);
    }
    const uint64_t reported = policy.BytesArrived() + c.headLength;
    if (reported >= sent && acknowledgedSince < 0)
      acknowledgedSince = step;
    DataThrottle& t = throttle.Throttle();
    if (!senderStalled && t.TimeForBurst() <= now + TimeInterval(15000) && t.SizeOfBurst() > 0 &&
        queued < c.socketBuffer) {
      const uint32_t size = t.SizeOfBurst();
      const uint32_t took = static_cast<uint32_t>(std::min<uint64_t>(size, c.socketBuffer - queued));
      queued += took;
      sent += took;
      t.RecordBurst(now, took, size);
      if (settled) {
        r.longestStallMs = std::max(r.longestStallMs, step - lastBurstStep);
        if (acknowledgedSince >= 0)
          r.longestAcknowledgedWaitMs = std::max(r.longestAcknowledgedWaitMs, step - acknowledgedSince);
        r.largestBurst = std::max(r.largestBurst, took);
      }
      lastBurstStep = step;
      acknowledgedSince = -1;
    }
    const bool dropped = c.dropAtSecond > 0 && step >= c.dropAtSecond * 1000 &&
                         (c.recoverAtSecond == 0 || step < c.recoverAtSecond * 1000);
    const uint64_t linkPerStep =
        farSideStalled ? 0 : (dropped ? c.droppedBytesPerSecond : c.bytesPerSecond) / 1000;
    const uint64_t leaving = std::min(queued, linkPerStep);
    queued -= leaving;
    if (leaving > 0)
      onWire.emplace_back(step + delaySteps, leaving);
    while (!farSideStalled && !onWire.empty() && onWire.front().first <= step) {
      unread += onWire.front().second;
      onWire.pop_front();
    }
    // The client reads what has come, at most 64 KiB a read, each read a record at the time of the read.
    while (!clientStalled && unread > 0) {
      const uint64_t piece = std::min<uint64_t>(unread, 65536);
      unread -= piece;
      const uint64_t before = arrivedMessage;
      arrivedMessage += piece;
      // The head is not reported: only body bytes are.
      const uint64_t bodyBefore = before > c.headLength ? before - c.headLength : 0;
      const uint64_t bodyAfter = arrivedMessage > c.headLength ? arrivedMessage - c.headLength : 0;
      if (bodyAfter == bodyBefore)
        continue;
      report.data.clear();
      client.ReceiveArrivalTime(bodyBefore, bodyAfter - bodyBefore, (now - start) + clientOffset);
      delivered = bodyAfter;
      reportsOnWire.emplace_back(step + delaySteps, report.data);
    }
    if (settled) {
      r.largestQueued = std::max(r.largestQueued, queued);
      const uint64_t inFlight = sent - std::min(sent, policy.BytesArrived() + c.headLength);
      r.largestInFlight = std::max(r.largestInFlight, inFlight);
      if (c.dropAtSecond > 0 && step >= (c.dropAtSecond + 5) * 1000)
        r.largestInFlightAfterDrop = std::max(r.largestInFlightAfterDrop, inFlight);
    }
    if ((step + 1) % 5000 == 0) {
      r.windows.push_back(delivered - windowStart);
      windowStart = delivered;
      r.farSideStalledMsPerWindow.push_back(r.farSideStalledMs - stalledBefore);
      stalledBefore = r.farSideStalledMs;
    }
  }
  r.delivered = delivered;
  r.deliveredLast30s = static_cast<uint64_t>(r.Rate(c.seconds - 30, c.seconds) * 30.0);
  r.bandwidthEstimate = policy.BandwidthEstimate().BytesPerSecondValue();
  r.capacityEstimate = policy.CapacityEstimate();
  r.latencyBound = policy.RoundTripLatencyBound();
  throttle.Throttle().StopThrottle();
  throttle.BackChannel().ReceiveEnd();
  return r;
}

} // namespace TestSupport
