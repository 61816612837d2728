#include "net/DynamicThrottlePolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/TextView.h"

namespace {

using TextView::Bytes;

constexpr TimeInterval kOneHour = TimeInterval(3600000000LL);
constexpr uint64_t kMinimumCapacity = 552;
constexpr TimeInterval kLeastSpread = TimeInterval(1000);
constexpr int64_t kWindowRoundTrips = 10;
// Beyond the start window a burst waits a while for the records to catch up.
constexpr TimeInterval kStartWindowWait = TimeInterval(20000);

TimeInterval Half(TimeInterval t) noexcept {
  return TimeInterval(t.Microseconds() / 2);
}

uint64_t TruncatedBytes(double v) noexcept {
  if (!(v > 0.0))
    return 0;
  if (v >= 18446744073709551615.0)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t Saturating(uint64_t a, uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

void AppendNumber(std::string& s, int64_t v) {
  s += std::to_string(v);
}
void AppendNumber(std::string& s, uint64_t v) {
  s += std::to_string(v);
}
void AppendInterval(std::string& s, TimeInterval t) {
  AppendNumber(s, t.Microseconds());
}

void AppendDebt(std::string& s, const TimeDebt& d) {
  AppendInterval(s, d.immediate);
  if (d.decaying > TimeInterval(0)) {
    s += " +";
    AppendInterval(s, d.decaying);
  } else if (d.decaying < TimeInterval(0)) {
    s += " ";
    AppendInterval(s, d.decaying);
  }
}

void AppendTotal(std::string& s, const AccumulatedTimeDebt& t) {
  AppendInterval(s, t.immediate);
  if (t.negativeDecaying != TimeInterval(0)) {
    s += " +";
    AppendInterval(s, t.positiveDecaying);
    s += " ";
    AppendInterval(s, t.negativeDecaying);
  } else if (t.positiveDecaying != TimeInterval(0)) {
    s += " +";
    AppendInterval(s, t.positiveDecaying);
  }
}

bool WorthALine(const TimeDebt& d) noexcept {
  const TimeInterval second = TimeInterval::Second();
  return d.immediate >= second || d.immediate <= -second || d.decaying >= second || d.decaying <= -second;
}

} // namespace

TimeInterval operator-(const TransitTime& a, const TransitTime& b) noexcept {
  return (a.arrived - b.arrived) - (a.sent - b.sent);
}

// ---------------------------------------------------------------------------------------------------------------

void DataBurstQueue::DropOldest() noexcept {
  head_ = (head_ + 1) % ring_.size();
  --size_;
}

void DataBurstQueue::Push(const DataBurst& burst) {
  if (capacity_ == 0)
    return;
  if (size_ >= capacity_)
    DropOldest();
  if (size_ == ring_.size()) {
    std::vector<DataBurst> grown;
    grown.reserve(std::min<std::size_t>(std::max<std::size_t>(2 * size_, 16), capacity_));
    for (std::size_t i = 0; i < size_; ++i)
      grown.push_back(ring_[(head_ + i) % ring_.size()]);
    grown.resize(grown.capacity());
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = burst;
  ++size_;
}

DataBurst DataBurstQueue::FindBurstContaining(const DataBurst& record) {
  if (size_ == 0)
    return DataBurst{};
  const DataBurst& newest = Newest();
  if (!(record.position < newest.position + newest.size))
    return DataBurst{};
  while (Oldest().position + Oldest().size <= record.position)
    DropOldest();
  const DataBurst& front = Oldest();
  if (front.position <= record.position && record.position + record.size <= front.position + front.size &&
      record.position <= record.position + record.size)
    return front;
  return DataBurst{};
}

// ---------------------------------------------------------------------------------------------------------------

void WindowedMaximum::Add(TimeInterval at, Bandwidth b, TimeInterval window) {
  while (!samples_.empty() && samples_.back().second <= b)
    samples_.pop_back();
  samples_.push_back({at, b});
  while (samples_.size() > 1 && (samples_.size() > kCapacity || samples_.front().first < at - window))
    samples_.pop_front();
}

void WindowedMinimum::Add(TimeInterval at, TimeInterval lateness, TimeInterval window) {
  while (!samples_.empty() && samples_.back().second >= lateness)
    samples_.pop_back();
  samples_.push_back({at, lateness});
  while (samples_.size() > 1 && (samples_.size() > kCapacity || samples_.front().first < at - window))
    samples_.pop_front();
}

Bandwidth DeliveryHistory::Add(TimeInterval arrived, uint64_t end, TimeInterval span) {
  // Client times run forward; a record that goes back (a client clock stepped) starts afresh.
  if (!records_.empty() && (arrived < records_.back().first || end <= records_.back().second))
    records_.clear();
  records_.push_back({arrived, end});
  if (records_.size() > kCapacity)
    records_.pop_front();
  // The newest record at least span before this one; the oldest kept when the history is full.
  const std::pair<TimeInterval, uint64_t>* from = nullptr;
  for (std::size_t i = records_.size() - 1; i-- > 0;) {
    if (arrived - records_[i].first >= span) {
      from = &records_[i];
      break;
    }
  }
  if (from == nullptr && records_.size() >= kCapacity)
    from = &records_.front();
  if (from == nullptr || arrived <= from->first)
    return Bandwidth();
  return Bandwidth(end - from->second, arrived - from->first);
}

// ---------------------------------------------------------------------------------------------------------------

TransitHistory::TransitHistory(uint64_t granularity) : granularity_(granularity == 0 ? 1 : granularity) {}

void TransitHistory::Clear() noexcept {
  bestInbound_ = TransitTime{};
  bestOutbound_ = TransitTime{};
  bestOutboundBytes_ = 0;
  largestPartialSize_ = 0;
  largestPartialTransit_ = TransitTime{};
  bestPerSize_.clear();
}

bool TransitHistory::Supersedes(const TransitTime& t, const TransitTime& s) noexcept {
  if (s.IsNone())
    return true;
  if (t.IsNone())
    return false;
  return (s - t) >= TimeInterval((s.arrived - t.arrived).Microseconds() / 1000);
}

TimeInterval TransitHistory::RecordInboundTransit(const TransitTime& t) noexcept {
  if (Supersedes(t, bestInbound_))
    bestInbound_ = t;
  return t - bestInbound_;
}

TimeInterval TransitHistory::RecordOutboundTransit(uint64_t bytes, const TransitTime& t) {
  // The table stops at kMaxSizeEntries whatever the sizes reported: larger runs count as its largest size.
  const uint64_t tableLimit = granularity_ * (kMaxSizeEntries - 1);
  const uint64_t b = std::min(bytes, tableLimit);
  const uint64_t k = b / granularity_;
  const bool partial = b % granularity_ != 0;
  // Room for the usual sizes at the first record, not before: most connections record none.
  if (bestPerSize_.capacity() == 0)
    bestPerSize_.reserve(std::max<uint64_t>(128, k + 1));
  if (bestPerSize_.size() < k + 1)
    bestPerSize_.resize(k + 1);
  if (partial && b > largestPartialSize_) {
    largestPartialSize_ = b;
    largestPartialTransit_ = t;
  }
  if (Supersedes(t, bestOutbound_)) {
    bestOutbound_ = t;
    bestOutboundBytes_ = bytes;
  }
  for (uint64_t j = k + 1; j-- > 0;) {
    if (!Supersedes(t, bestPerSize_[j]))
      break;
    bestPerSize_[j] = t;
  }
  if (b >= largestPartialSize_ && Supersedes(t, largestPartialTransit_))
    largestPartialTransit_ = t;
  if (!partial)
    return t - bestPerSize_[k];
  if (k + 1 < bestPerSize_.size() && granularity_ * (k + 1) <= largestPartialSize_)
    return std::max(TimeInterval(0), t - bestPerSize_[k + 1]);
  return std::max(TimeInterval(0), t - largestPartialTransit_);
}

TimeInterval TransitHistory::RoundTripLatencyBound() const noexcept {
  if (bestOutbound_.IsNone() || bestInbound_.IsNone())
    return kOneHour;
  const TimeInterval r =
      (bestOutbound_.arrived - bestOutbound_.sent) + (bestInbound_.arrived - bestInbound_.sent);
  return std::max(r, TimeInterval(1));
}

// ---------------------------------------------------------------------------------------------------------------

AccumulatedTimeDebt& AccumulatedTimeDebt::operator+=(const TimeDebt& d) noexcept {
  immediate += d.immediate;
  if (d.decaying < TimeInterval(0))
    negativeDecaying += d.decaying;
  else
    positiveDecaying += d.decaying;
  return *this;
}

void DynamicThrottleLog::Write(ConstData text) const {
  sink_->Receive(text);
}

void DynamicThrottleLog::LogStart() {
  if (sink_ == nullptr)
    return;
  sink_->Start();
  Write("\n---Transfer started---\n");
  summaryStartTime_ = TimeInterval();
  summaryStartPosition_ = 0;
  bandwidth_ = Bandwidth::BytesPerSecond(1);
  capacity_ = 0;
  latency_ = TimeInterval();
  sending_ = notSending_ = fullness_ = lateness_ = stalling_ = AccumulatedTimeDebt{};
  bytesSent_ = 0;
  bytesReceived_ = 0;
}

void DynamicThrottleLog::LogSend(const DataBurst& burst) {
  if (sink_ == nullptr)
    return;
  bytesSent_ += burst.size;
  if (burst.time >= summaryStartTime_ + TimeInterval(5000000)) {
    LogSummary(burst.time, burst.position);
    ClearSummary(burst.time, burst.position);
  }
}

void DynamicThrottleLog::LogReceive(TimeInterval, const DataBurst& record, const DataBurst&) {
  if (sink_ == nullptr)
    return;
  bytesReceived_ += record.size;
}

void DynamicThrottleLog::LogBandwidthChange(Bandwidth b) {
  if (sink_ != nullptr)
    bandwidth_ = b;
}
void DynamicThrottleLog::LogCapacityChange(uint64_t capacity) {
  if (sink_ != nullptr)
    capacity_ = capacity;
}
void DynamicThrottleLog::LogLatencyChange(TimeInterval latency) {
  if (sink_ != nullptr)
    latency_ = latency;
}

namespace {
std::string PenaltyLine(const TimeDebt& debt, uint64_t count, const char* ending) {
  std::string s = "\t\t\t\t\tpenalty ";
  AppendDebt(s, debt);
  s += " for ";
  AppendNumber(s, count);
  s += ending;
  return s;
}
} // namespace

void DynamicThrottleLog::LogSendPenalty(const TimeDebt& debt, uint64_t sent) {
  if (sink_ == nullptr)
    return;
  sending_ += debt;
  if (WorthALine(debt))
    Write(Bytes(PenaltyLine(debt, sent, " sent\n")));
}

void DynamicThrottleLog::LogUnsentPenalty(const TimeDebt& debt, uint64_t unsent) {
  if (sink_ == nullptr)
    return;
  notSending_ += debt;
  if (WorthALine(debt))
    Write(Bytes(PenaltyLine(debt, unsent, " left unsent\n")));
}

void DynamicThrottleLog::LogInTransitPenalty(const TimeDebt& debt, uint64_t inTransit) {
  if (sink_ == nullptr)
    return;
  fullness_ += debt;
  if (WorthALine(debt))
    Write(Bytes(PenaltyLine(debt, inTransit, " still in transit\n")));
}

void DynamicThrottleLog::LogStallingPenalty(const TimeDebt& debt) {
  if (sink_ == nullptr)
    return;
  stalling_ += debt;
  if (WorthALine(debt)) {
    std::string s = "\t\t\t\t\tpenalty ";
    AppendDebt(s, debt);
    s += " for stalling\n";
    Write(Bytes(s));
  }
}

void DynamicThrottleLog::LogLatenessPenalty(const TimeDebt& debt, uint64_t bytes, TimeInterval lateness) {
  if (sink_ == nullptr)
    return;
  lateness_ += debt;
  if (WorthALine(debt)) {
    std::string s = PenaltyLine(debt, bytes, " late by ");
    AppendInterval(s, lateness);
    s += "\n";
    Write(Bytes(s));
  }
}

void DynamicThrottleLog::LogSummary(TimeInterval time, uint64_t position) const {
  if (sink_ == nullptr)
    return;
  const Bandwidth rate(position - summaryStartPosition_, time - summaryStartTime_);
  const uint64_t bps = TruncatedBytes(rate.BytesPerSecondValue());
  const double bandwidthBps = bandwidth_.BytesPerSecondValue();
  const uint64_t percent =
      bandwidthBps > 0.0 ? TruncatedBytes(100.0 * rate.BytesPerSecondValue() / bandwidthBps) : 0;
  const uint64_t outstanding = bytesSent_ - bytesReceived_;
  std::string s;
  AppendInterval(s, time);
  s += "\n\tOutput rate: ";
  AppendNumber(s, bps);
  s += " Bps (";
  AppendNumber(s, percent);
  s += "%)\n\tBytes outstanding: ";
  AppendNumber(s, outstanding);
  s += " (";
  AppendInterval(s, outstanding / bandwidth_);
  s += " microseconds)\n\tBandwidth estimate: ";
  AppendNumber(s, TruncatedBytes(bandwidthBps));
  s += " Bps\n\tLatency estimate:   ";
  AppendInterval(s, latency_);
  s += " microseconds\n\tCapacity estimate:  ";
  AppendNumber(s, capacity_);
  s += " bytes\n\tPenalty for sending:     ";
  AppendTotal(s, sending_);
  s += "\n\t            not sending: ";
  AppendTotal(s, notSending_);
  s += "\n\t            fullness:    ";
  AppendTotal(s, fullness_);
  s += "\n\t            stalling:    ";
  AppendTotal(s, stalling_);
  s += "\n\t            lateness:    ";
  AppendTotal(s, lateness_);
  s += "\n";
  Write(Bytes(s));
}

void DynamicThrottleLog::ClearSummary(TimeInterval time, uint64_t position) {
  if (sink_ == nullptr)
    return;
  summaryStartTime_ = time;
  summaryStartPosition_ = position;
  sending_ = notSending_ = fullness_ = lateness_ = stalling_ = AccumulatedTimeDebt{};
}

void DynamicThrottleLog::LogEnd() {
  if (sink_ == nullptr)
    return;
  std::string s = "\n---Transfer ended.  ";
  AppendNumber(s, bytesSent_ / 1048576);
  s += " megabytes sent.---\n";
  Write(Bytes(s));
  sink_->ReceiveEnd();
}

// ---------------------------------------------------------------------------------------------------------------

DynamicThrottlePolicy::DynamicThrottlePolicy(DataReceiver* log, ThrottleClock clock)
    : clock_(std::move(clock)), start_(ReadThrottleClock(clock_)), sentBursts_(kBurstQueueCapacity),
      transits_(kTransitGranularity), maximumBandwidth_(Bandwidth::BytesPerSecond(18446744073709551615ULL)),
      bandwidthEstimate_(LeastPlausibleBandwidth()), capacityEstimate_(LargestPlausibleCapacity()),
      log_(log) {}

void DynamicThrottlePolicy::SetMaximumBandwidth(Bandwidth b) noexcept {
  const Bandwidth least(LeastPlausibleBandwidth().BytesPerMicrosecond() / 10.0);
  // A NaN compares false: it becomes the least value too.
  maximumBandwidth_ = (b >= least) ? b : least;
}

void DynamicThrottlePolicy::SetTargetLoad(double load) noexcept {
  if (!(load >= 0.001))
    load = 0.001;
  if (load > 1.0)
    load = 1.0;
  targetLoad_ = load;
}

Bandwidth DynamicThrottlePolicy::TargetBandwidth() const noexcept {
  if (!PathKnown())
    return maximumBandwidth_;
  const Bandwidth loaded(bandwidthEstimate_.BytesPerMicrosecond() * targetLoad_);
  return std::min(maximumBandwidth_, loaded);
}

uint64_t DynamicThrottlePolicy::TargetFullness() const noexcept {
  // One burst more: right before a burst the one before it may not be reported yet.
  return TruncatedBytes(targetLoad_ *
                        (static_cast<double>(capacityEstimate_) + static_cast<double>(largestArrival_))) +
         largestBurstSent_;
}

void DynamicThrottlePolicy::StartDebt() {
  sentBursts_.Clear();
  transits_.Clear();
  bandwidthSamples_.Clear();
  spreadStarted_ = false;
  spreadSampleCount_ = 0;
  spreadSampleNext_ = 0;
  lateChargedAt_ = TimeInterval(-1);
  unsentChargedAt_ = -kOneHour;
  start_ = ReadThrottleClock(clock_);
  lastSendTime_ = TimeInterval(0);
  bandwidthEstimate_ = LeastPlausibleBandwidth();
  capacityEstimate_ = LargestPlausibleCapacity();
  lateDebtDue_ = TimeDebt{};
  largestBurstSent_ = 0;
  bytesSent_ = 0;
  log_.LogStart();
  log_.LogBandwidthChange(bandwidthEstimate_);
  log_.LogCapacityChange(capacityEstimate_);
}

void DynamicThrottlePolicy::Start() {
  largestArrival_ = 0;
  bytesArrived_ = 0;
  lateBurstPosition_ = 0;
  lateBurstTime_ = TimeInterval();
  pendingLateDebt_ = TimeDebt{};
  lastArrivalTime_ = TimeInterval(0);
  deliveries_.Clear();
  latenesses_.Clear();
  spreadStarted_ = false;
}

void DynamicThrottlePolicy::EndDebt() {
  log_.LogEnd();
}

TimeDebt DynamicThrottlePolicy::DebtIncurred(TimeMark now, uint32_t sent, uint32_t size) {
  const TimeInterval t = now - start_;
  // The client reports body bytes: bursts are remembered by their body bytes, a burst of head only not at
  // all.
  const uint64_t bodyStart = BodyBytesSent();
  bytesSent_ += sent;
  const DataBurst burst{bodyStart, BodyBytesSent() - bodyStart, t};
  if (burst.size > 0)
    sentBursts_.Push(burst);
  largestBurstSent_ = std::max<uint64_t>(largestBurstSent_, sent);
  log_.LogSend(burst);

  TimeDebt debt = lateDebtDue_;
  // The bursts sent until now meet the queue this debt drains: their records bring no more of it.
  if (lateDebtDue_ != TimeDebt{})
    lateChargedAt_ = t;
  lateDebtDue_ = TimeDebt{};
  if (lastSendTime_ > lastArrivalTime_ + 4 * RoundTripLatencyBound())
    debt += DebtForStalling();
  lastSendTime_ = t;
  debt += DebtForSentData(sent);
  // A socket never takes more than it was offered; if it did, nothing was left unsent.
  debt += DebtForUnsentData(sent, size > sent ? size - sent : 0);
  // Records past what was sent confirm nothing more: the bytes in flight are never negative.
  debt += DebtForDataInTransit(Saturating(bodyStart, bytesArrived_));
  return debt;
}

TimeDebt DynamicThrottlePolicy::DebtForSentData(uint64_t sent) {
  const TimeDebt debt{sent / TargetBandwidth(), TimeInterval(0)};
  log_.LogSendPenalty(debt, sent);
  return debt;
}

TimeDebt DynamicThrottlePolicy::DebtForUnsentData(uint64_t sent, uint64_t unsent) {
  // The bytes left owe their own time when they go, and bytes waiting in the socket count as in flight: a
  // socket that took only part of a burst owes nothing more, unless it took at most half of no more than
  // the largest burst (it stays full), when the rest of that burst decays. Once a round trip: a full socket
  // takes a little at each chance to write, and a debt for each would hold the transfer down long after
  // the path has drained.
  if (unsent == 0 || sent == largestBurstSent_ || unsent < sent || sent + unsent > largestBurstSent_)
    return TimeDebt{};
  if (lastSendTime_ < unsentChargedAt_ + RoundTripLatencyBound())
    return TimeDebt{};
  unsentChargedAt_ = lastSendTime_;
  const Bandwidth tb = TargetBandwidth();
  const TimeDebt debt{TimeInterval(0), std::min(Saturating(largestBurstSent_, sent), unsent) / tb};
  log_.LogUnsentPenalty(debt, unsent);
  return debt;
}

TimeDebt DynamicThrottlePolicy::DebtForDataInTransit(uint64_t inTransit) {
  if (!PathKnown()) {
    // A start as a transport's: the socket alone would take megabytes before the first record says how
    // fast the path is, and they would go at the path's full rate whatever the target.
    const bool beyond = startWindow_ != 0 && inTransit > startWindow_ + bytesArrived_;
    const TimeDebt debt{beyond ? kStartWindowWait : TimeInterval(0), TimeInterval(0)};
    log_.LogInTransitPenalty(debt, inTransit);
    return debt;
  }
  const uint64_t tf = TargetFullness();
  const TimeInterval w = inTransit > tf ? (inTransit - tf) / bandwidthEstimate_ : TimeInterval(0);
  const TimeDebt debt{Half(w), Half(w)};
  log_.LogInTransitPenalty(debt, inTransit);
  return debt;
}

TimeDebt DynamicThrottlePolicy::DebtForStalling() {
  if (!PathKnown())
    return TimeDebt{};
  const uint64_t x = Saturating(BodyBytesSent(), bytesArrived_);
  const uint64_t tf = TargetFullness();
  TimeDebt debt;
  if (x > tf)
    debt.immediate = Half((x - tf) / bandwidthEstimate_);
  log_.LogStallingPenalty(debt);
  return debt;
}

TimeDebt DynamicThrottlePolicy::DebtForLateData(uint64_t bytes, TimeInterval lateness) {
  if (!PathKnown())
    return TimeDebt{};
  const TimeInterval d = std::max(bytes / bandwidthEstimate_, TimeInterval(1));
  const int64_t twice = (2 * lateness).Microseconds();
  const int64_t n = std::min<int64_t>(twice / d.Microseconds() - 1, 10);
  if (n <= 0)
    return TimeDebt{};
  // A wait as long as the lateness drains the queue the transfer found, whatever its share (a small share
  // is no more to blame); at most a round trip, as it is charged once a round trip. Owed at once: a
  // decaying debt would hold the transfer down for tens of seconds after the queue is gone.
  const TimeDebt debt{std::min(lateness, RoundTripLatencyBound()), TimeInterval(0)};
  log_.LogLatenessPenalty(debt, bytes, lateness);
  return debt;
}

void DynamicThrottlePolicy::ReceiveArrivalTime(uint64_t position, uint64_t size, TimeInterval time) {
  const TimeInterval e = ReadThrottleClock(clock_) - start_;
  lastArrivalTime_ = e;
  bytesArrived_ = position + size;
  if (size == 0)
    return;
  largestArrival_ = std::max(largestArrival_, size);
  const uint64_t end = position + size;
  if (end > position)
    TakeSample(e, deliveries_.Add(time, end, transits_.RoundTripLatencyBound()));
  const DataBurst record{position, size, time};
  const DataBurst burst = sentBursts_.FindBurstContaining(record);
  log_.LogReceive(e, record, burst);
  // The spread is taken over the record ends that lie in one burst, whether or not the record began in it.
  const DataBurst ending = sentBursts_.FindBurstContaining(DataBurst{end - 1, 1, time});
  if (!ending.IsNone())
    SampleBurstSpread(ending, record, e);
  if (burst.IsNone())
    return;
  const uint64_t b = position + size - burst.position;
  const TimeInterval out = transits_.RecordOutboundTransit(b, TransitTime{burst.time, time});
  transits_.RecordInboundTransit(TransitTime{time, e});
  const TimeInterval r = transits_.RoundTripLatencyBound();
  log_.LogLatencyChange(r);
  const uint64_t best = transits_.BytesOfBestOutboundTransit();
  const uint64_t capacity = std::max(best + kMinimumCapacity, bandwidthEstimate_ * r) - best;
  if (capacity != capacityEstimate_) {
    capacityEstimate_ = capacity;
    log_.LogCapacityChange(capacity);
  }
  log_.LogLateness();
  if (lateBurstPosition_ != burst.position) {
    // One queue, however many bursts met it: the longest wait drains it, and not again for a burst sent
    // before it was charged.
    if (lateBurstTime_ > lateChargedAt_)
      lateDebtDue_.immediate = std::max(lateDebtDue_.immediate, pendingLateDebt_.immediate);
    lateBurstPosition_ = burst.position;
  }
  lateBurstTime_ = burst.time;
  // A queue makes every record late, a client held up for the processor only those it then reads at once:
  // the least lateness of the last round trip is the queue's. Bursts sent before the path was known went
  // out blind, and bursts sent before the last late-data debt was charged met the queue it drains: their
  // lateness is no news.
  latenesses_.Add(e, out, r);
  pendingLateDebt_ = burst.time < knownSince_ || burst.time <= lateChargedAt_
                         ? TimeDebt{}
                         : DebtForLateData(b, latenesses_.Minimum());
}

void DynamicThrottlePolicy::SampleBurstSpread(const DataBurst& burst, const DataBurst& record,
                                              TimeInterval e) {
  const uint64_t end = record.position + record.size;
  if (!spreadStarted_ || spreadBurstPosition_ != burst.position) {
    EndBurstSpread(e);
    spreadStarted_ = true;
    spreadBurstPosition_ = burst.position;
    spreadFirstEnd_ = spreadLastEnd_ = spreadEarlierEnd_ = end;
    spreadFirstArrival_ = spreadLastArrival_ = spreadEarlierArrival_ = record.time;
  } else if (end > spreadLastEnd_ && record.time >= spreadLastArrival_) {
    spreadEarlierEnd_ = spreadLastEnd_;
    spreadEarlierArrival_ = spreadLastArrival_;
    spreadLastEnd_ = end;
    spreadLastArrival_ = record.time;
  }
  // A record that ends the burst ends its spread: at a small share the next burst's records come much later.
  if (end == burst.position + burst.size)
    EndBurstSpread(e);
}

void DynamicThrottlePolicy::EndBurstSpread(TimeInterval e) {
  if (!spreadStarted_)
    return;
  spreadStarted_ = false;
  // The bytes after the burst's first record left with it: they reach the client at the bottleneck's pace.
  // A spread shorter than a millisecond says more about how the client reads than about the path.
  const TimeInterval spread = spreadLastArrival_ - spreadFirstArrival_;
  if (spreadLastEnd_ <= spreadFirstEnd_ || spread < kLeastSpread)
    return;
  Bandwidth sample(spreadLastEnd_ - spreadFirstEnd_, spread);
  // The last record may hold only the burst's tail, read after the path had fallen idle: the spread up to
  // the record before it counts too.
  const TimeInterval earlier = spreadEarlierArrival_ - spreadFirstArrival_;
  if (spreadEarlierEnd_ > spreadFirstEnd_ && earlier >= kLeastSpread)
    sample = std::max(sample, Bandwidth(spreadEarlierEnd_ - spreadFirstEnd_, earlier));
  // One burst whose first record was held up (a client or relay waiting for the processor) and whose others
  // then came at once looks many times faster than the path: the median of the last three bursts passes
  // only a rate that two of them show.
  spreadSamples_[spreadSampleNext_] = sample;
  spreadSampleNext_ = (spreadSampleNext_ + 1) % 3;
  if (spreadSampleCount_ < 3)
    ++spreadSampleCount_;
  Bandwidth median = spreadSamples_[0];
  if (spreadSampleCount_ == 2) {
    median = std::min(spreadSamples_[0], spreadSamples_[1]);
  } else if (spreadSampleCount_ == 3) {
    const Bandwidth a = spreadSamples_[0], b = spreadSamples_[1], c = spreadSamples_[2];
    median = std::max(std::min(a, b), std::min(std::max(a, b), c));
  }
  TakeSample(e, median);
}

void DynamicThrottlePolicy::TakeSample(TimeInterval e, Bandwidth sample) {
  if (!(sample > Bandwidth()))
    return;
  const TimeInterval r = transits_.RoundTripLatencyBound();
  if (!PathKnown())
    knownSince_ = e;
  bandwidthSamples_.Add(e, sample, r < kOneHour ? kWindowRoundTrips * r : kOneHour);
  const Bandwidth estimate = std::max(LeastPlausibleBandwidth(), bandwidthSamples_.Maximum());
  if (estimate != bandwidthEstimate_) {
    bandwidthEstimate_ = estimate;
    log_.LogBandwidthChange(bandwidthEstimate_);
  }
}
