#pragma once

// The time-debt policy of the dynamic throttle. For every burst it charges debt so that the transfer uses a
// target share of the path's bandwidth without filling the path's queues; it learns the path from the
// client's arrival records: a bandwidth estimate, a bound on the round-trip latency and a capacity estimate
// (what the path holds in flight). The burst queue maps a record back to its burst, the transit history
// keeps the best transit times seen, and the log writes a transfer's story only when given a sink.
// Everything remembered is bounded whatever the client sends.
//
// The bandwidth is what the path delivers, measured on the client's own clock, so that neither the round
// trip nor the clock offset enters it: the spread of one burst's records (its bytes left together, so they
// arrive at the bottleneck's pace whatever share the transfer takes; the median of the last three bursts,
// as one burst read late and then at once looks many times faster) and the bytes delivered across at least
// one round trip. The estimate is the largest of these samples over the last ten round trips: it follows a
// path that slows down, or that a competing flow now shares, and rises again with the first bursts that
// spread faster. The debts that correct for a queue (late data, a full socket) are charged once a round
// trip and sized to drain it, so the transfer is back at its share as soon as the path is.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/Streams.h"
#include "core/Time.h"
#include "net/ArrivalTime.h"
#include "net/DataThrottle.h"

// A burst sent, or an arrival record. Position and size both 0: none.
struct DataBurst {
  uint64_t position = 0;
  uint64_t size = 0;
  TimeInterval time;

  bool IsNone() const noexcept { return position == 0 && size == 0; }
  friend bool operator==(const DataBurst&, const DataBurst&) = default;
};

// When something was sent and when it arrived, each on its own end's clock. Both 0: none.
struct TransitTime {
  TimeInterval sent;
  TimeInterval arrived;

  bool IsNone() const noexcept { return sent == TimeInterval() && arrived == TimeInterval(); }
  friend bool operator==(const TransitTime&, const TransitTime&) = default;
};

// How much longer a's transit took than b's; the clock offsets cancel.
TimeInterval operator-(const TransitTime& a, const TransitTime& b) noexcept;

class DataBurstQueue {
public:
  explicit DataBurstQueue(uint32_t capacity) : capacity_(capacity) {}

  // Drops the oldest when full.
  void Push(const DataBurst& burst);
  void Clear() noexcept { head_ = size_ = 0; }
  // The remembered burst that holds the whole record, or the none burst. Drops the bursts that end at or
  // before the record's position.
  DataBurst FindBurstContaining(const DataBurst& record);

  uint32_t Size() const noexcept { return static_cast<uint32_t>(size_); }
  uint32_t Capacity() const noexcept { return capacity_; }

private:
  const DataBurst& Oldest() const noexcept { return ring_[head_]; }
  const DataBurst& Newest() const noexcept { return ring_[(head_ + size_ - 1) % ring_.size()]; }
  void DropOldest() noexcept;

  uint32_t capacity_;
  // A ring, oldest at head_; taken at the first push (most connections are never throttled) and grown up to
  // the capacity.
  std::vector<DataBurst> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A double-ended queue on a ring that takes its storage at the first push (a throttle is made for every
// answer, and most never take a sample) and doubles it when full.
template <class T>
class SampleRing {
public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept { head_ = size_ = 0; }
  // i from the oldest.
  const T& operator[](std::size_t i) const noexcept { return ring_[(head_ + i) % ring_.size()]; }
  const T& front() const noexcept { return ring_[head_]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }
  void push_back(const T& value) {
    if (size_ == ring_.size()) {
      std::vector<T> grown;
      grown.reserve(ring_.empty() ? 16 : ring_.size() * 2);
      for (std::size_t i = 0; i < size_; ++i)
        grown.push_back((*this)[i]);
      grown.resize(grown.capacity());
      ring_.swap(grown);
      head_ = 0;
    }
    ring_[(head_ + size_) % ring_.size()] = value;
    ++size_;
  }
  void pop_front() noexcept {
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
  void pop_back() noexcept { --size_; }

private:
  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The largest of recent bandwidth samples; a sample older than the window gives way, the newest always stays.
class WindowedMaximum {
public:
  static constexpr uint32_t kCapacity = 256;

  void Clear() noexcept { samples_.clear(); }
  void Add(TimeInterval at, Bandwidth b, TimeInterval window);
  // 0.0 when empty.
  Bandwidth Maximum() const noexcept { return samples_.empty() ? Bandwidth() : samples_.front().second; }

private:
  // Falling bandwidths, oldest first.
  SampleRing<std::pair<TimeInterval, Bandwidth>> samples_;
};

// The least of recent latenesses; one older than the window gives way, the newest always stays.
class WindowedMinimum {
public:
  static constexpr uint32_t kCapacity = 1024;

  void Clear() noexcept { samples_.clear(); }
  void Add(TimeInterval at, TimeInterval lateness, TimeInterval window);
  // 0 when empty.
  TimeInterval Minimum() const noexcept {
    return samples_.empty() ? TimeInterval() : samples_.front().second;
  }

private:
  // Rising latenesses, oldest first.
  SampleRing<std::pair<TimeInterval, TimeInterval>> samples_;
};

// The latest arrival records, for the bytes delivered across a round trip: client time and the end of the
// record.
class DeliveryHistory {
public:
  static constexpr uint32_t kCapacity = 1024;

  void Clear() noexcept { records_.clear(); }
  // The delivery rate from the newest record at least span earlier (or the oldest kept) to this one; 0.0
  // without one.
  Bandwidth Add(TimeInterval arrived, uint64_t end, TimeInterval span);

private:
  SampleRing<std::pair<TimeInterval, uint64_t>> records_;
};

class TransitHistory {
public:
  // Entries of the per-size table; enough for bursts of 1 MiB in 64-byte steps.
  static constexpr uint32_t kMaxSizeEntries = 16385;

  explicit TransitHistory(uint64_t granularity);

  void Clear() noexcept;
  // How much later than the best known transit of that many bytes these bytes arrived. Sizes past the table
  // count as its largest size.
  TimeInterval RecordOutboundTransit(uint64_t bytes, const TransitTime& t);
  // How much later than the best known transit a record came back.
  TimeInterval RecordInboundTransit(const TransitTime& t) noexcept;
  // One hour until both directions are known.
  TimeInterval RoundTripLatencyBound() const noexcept;

  // t supersedes s: s is none, or t is not none and its transit is no longer than s's plus a thousandth of
  // the time between them.
  static bool Supersedes(const TransitTime& t, const TransitTime& s) noexcept;

  uint64_t BytesOfBestOutboundTransit() const noexcept { return bestOutboundBytes_; }
  uint32_t SizeEntries() const noexcept { return static_cast<uint32_t>(bestPerSize_.size()); }

private:
  uint64_t granularity_;
  TransitTime bestInbound_;
  TransitTime bestOutbound_;
  uint64_t bestOutboundBytes_ = 0;
  uint64_t largestPartialSize_ = 0;
  TransitTime largestPartialTransit_;
  std::vector<TransitTime> bestPerSize_;
};

struct AccumulatedTimeDebt {
  TimeInterval immediate;
  TimeInterval positiveDecaying;
  TimeInterval negativeDecaying;

  AccumulatedTimeDebt& operator+=(const TimeDebt& d) noexcept;
};

// The text log of one transfer; without a sink it writes nothing and only keeps its counters.
class DynamicThrottleLog {
public:
  // Not owned; null turns writing off.
  explicit DynamicThrottleLog(DataReceiver* sink) noexcept : sink_(sink) {}

  void LogStart();
  void LogSend(const DataBurst& burst);
  void LogReceive(TimeInterval time, const DataBurst& record, const DataBurst& burst);
  void LogBandwidthChange(Bandwidth b);
  void LogCapacityChange(uint64_t capacity);
  void LogLatencyChange(TimeInterval latency);
  void LogLateness() {}
  void LogSendPenalty(const TimeDebt& debt, uint64_t sent);
  void LogUnsentPenalty(const TimeDebt& debt, uint64_t unsent);
  void LogInTransitPenalty(const TimeDebt& debt, uint64_t inTransit);
  void LogStallingPenalty(const TimeDebt& debt);
  void LogLatenessPenalty(const TimeDebt& debt, uint64_t bytes, TimeInterval lateness);
  void LogSummary(TimeInterval time, uint64_t position) const;
  void ClearSummary(TimeInterval time, uint64_t position);
  void LogEnd();

private:
  void Write(ConstData text) const;

  DataReceiver* sink_;
  TimeInterval summaryStartTime_;
  uint64_t summaryStartPosition_ = 0;
  Bandwidth bandwidth_;
  uint64_t capacity_ = 0;
  TimeInterval latency_;
  AccumulatedTimeDebt sending_;
  AccumulatedTimeDebt notSending_;
  AccumulatedTimeDebt fullness_;
  AccumulatedTimeDebt lateness_;
  AccumulatedTimeDebt stalling_;
  uint64_t bytesSent_ = 0;
  uint64_t bytesReceived_ = 0;
};

class DynamicThrottlePolicy : public TimeDebtPolicy, public ArrivalTimeReceiver {
public:
  static constexpr uint32_t kBurstQueueCapacity = 1024;
  static constexpr uint64_t kTransitGranularity = 64;
  // The start window of the dynamic throttle.
  static constexpr uint64_t kStartWindow = 65536;

  // log: the log's sink, not owned, may be null.
  explicit DynamicThrottlePolicy(DataReceiver* log, ThrottleClock clock = {});

  void StartDebt() override;
  TimeDebt DebtIncurred(TimeMark now, uint32_t sent, uint32_t size) override;
  void EndDebt() override;
  void Start() override;
  void ReceiveArrivalTime(uint64_t position, uint64_t size, TimeInterval time) override;

  // The message bytes before the body (status line and header fields): the client reports body bytes only.
  // Set before the first burst.
  void SetMessageHeadLength(uint64_t bytes) noexcept { headLength_ = bytes; }
  // Until the path is known the bytes in flight start at this many and grow by what the client confirms
  // (they double each round trip); 0, as built, for none: a fixed limit's client sends no records.
  void SetStartWindow(uint64_t bytes) noexcept { startWindow_ = bytes; }
  // At least LeastPlausibleBandwidth() / 10.
  void SetMaximumBandwidth(Bandwidth b) noexcept;
  // Bounded to 0.001 .. 1.0.
  void SetTargetLoad(double load) noexcept;

  static Bandwidth LeastPlausibleBandwidth() noexcept { return Bandwidth::BytesPerSecond(1024); }
  static constexpr uint64_t LargestPlausibleCapacity() noexcept { return 1073741824; }

  Bandwidth TargetBandwidth() const noexcept;
  uint64_t TargetFullness() const noexcept;
  TimeDebt DebtForSentData(uint64_t sent);
  TimeDebt DebtForUnsentData(uint64_t sent, uint64_t unsent);
  TimeDebt DebtForDataInTransit(uint64_t inTransit);
  TimeDebt DebtForStalling();
  TimeDebt DebtForLateData(uint64_t bytes, TimeInterval lateness);

  double TargetLoad() const noexcept { return targetLoad_; }
  Bandwidth MaximumBandwidth() const noexcept { return maximumBandwidth_; }
  Bandwidth BandwidthEstimate() const noexcept { return bandwidthEstimate_; }
  uint64_t CapacityEstimate() const noexcept { return capacityEstimate_; }
  TimeInterval RoundTripLatencyBound() const noexcept { return transits_.RoundTripLatencyBound(); }
  // The end of the latest arrival record: every byte before it is confirmed.
  uint64_t BytesArrived() const noexcept { return bytesArrived_; }
  // Message bytes, the head included.
  uint64_t BytesSent() const noexcept { return bytesSent_; }
  uint64_t BodyBytesSent() const noexcept { return bytesSent_ > headLength_ ? bytesSent_ - headLength_ : 0; }
  uint32_t BurstsRemembered() const noexcept { return sentBursts_.Size(); }
  uint32_t TransitSizeEntries() const noexcept { return transits_.SizeEntries(); }
  // The path's bandwidth has been sampled: until then a burst owes only its time at the maximum bandwidth.
  bool PathKnown() const noexcept { return bandwidthSamples_.Maximum() > Bandwidth(); }

private:
  void SampleBurstSpread(const DataBurst& burst, const DataBurst& record, TimeInterval e);
  void EndBurstSpread(TimeInterval e);
  void TakeSample(TimeInterval e, Bandwidth sample);

  ThrottleClock clock_;
  TimeMark start_;
  uint64_t headLength_ = 0;
  uint64_t startWindow_ = 0;
  WindowedMaximum bandwidthSamples_;
  DeliveryHistory deliveries_;
  // The latenesses of the last round trip's records.
  WindowedMinimum latenesses_;
  // When a late-data and an unsent-data debt were last charged (each at most once a round trip).
  TimeInterval lateChargedAt_ = TimeInterval(-1);
  TimeInterval unsentChargedAt_;
  // The burst whose records are being spread-sampled, and where and when its first record ended.
  uint64_t spreadBurstPosition_ = 0;
  uint64_t spreadFirstEnd_ = 0;
  TimeInterval spreadFirstArrival_;
  // The burst's last record so far and the one before it.
  uint64_t spreadLastEnd_ = 0;
  TimeInterval spreadLastArrival_;
  uint64_t spreadEarlierEnd_ = 0;
  TimeInterval spreadEarlierArrival_;
  bool spreadStarted_ = false;
  // The spreads of the last three bursts (as many as there were, up to three), and where the next goes.
  Bandwidth spreadSamples_[3];
  uint32_t spreadSampleCount_ = 0;
  uint32_t spreadSampleNext_ = 0;
  // When the first bandwidth sample came in.
  TimeInterval knownSince_;
  DataBurstQueue sentBursts_;
  TransitHistory transits_;
  double targetLoad_ = 1.0;
  Bandwidth maximumBandwidth_;
  Bandwidth bandwidthEstimate_;
  uint64_t capacityEstimate_ = 0;
  TimeDebt lateDebtDue_;
  uint64_t largestArrival_ = 0;
  uint64_t largestBurstSent_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t bytesArrived_ = 0;
  uint64_t lateBurstPosition_ = 0;
  TimeInterval lateBurstTime_;
  TimeDebt pendingLateDebt_;
  TimeInterval lastArrivalTime_;
  TimeInterval lastSendTime_;
  DynamicThrottleLog log_;
};
