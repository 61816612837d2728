#pragma once

// A response that the server loop writes itself (an error answer, a file of the document root, an answer an
// endpoint handed back), sent a burst at a time without ever blocking the loop. The connection asks its
// throttle when and how much it may write and, under the dynamic throttle, reads the client's arrival reports
// from the same socket; when the response is done it decides whether the client may send another request on
// the connection.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/RecyclingAllocator.h"
#include "core/Time.h"
#include "core/UString.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/HTTPServerLogger.h"
#include "net/AsyncData.h"
#include "net/DynamicTransferThrottle.h"
#include "net/HTTPThrottleSettings.h"

// Made and dropped for every answer: its blocks are recycled, as many as a busy pass drops.
class WritingHTTPConnection : public RecycledAllocation<WritingHTTPConnection, 1024> {
public:
  // Starts the throttle and the back channel at once, unless nothing can limit the answer (no limit of the
  // request, no fixed server limit, no dynamic throttle): then they are made only when a limit comes. clock
  // is where they read the time (empty: the process's clock).
  WritingHTTPConnection(const std::shared_ptr<HTTPRequestParameters>& request,
                        std::unique_ptr<AsyncDataReader> reader, const HTTPServerConfiguration& configuration,
                        const HTTPThrottleSettings& settings, HTTPServerLogger& logger,
                        ThrottleClock clock = {});
  WritingHTTPConnection(const WritingHTTPConnection&) = delete;
  WritingHTTPConnection& operator=(const WritingHTTPConnection&) = delete;
  // A connection dropped before Close (a write or file error) loses its socket: its response is broken off.
  ~WritingHTTPConnection();

  // Combines the server's per-connection share (bytes per second, 0 = none) with the request's own settings;
  // groupCounts holds the number of writing connections per throttle group.
  void UpdateBandwidthThrottling(uint64_t maximum, uint64_t minimum, double target, uint64_t limit,
                                 const std::map<CopiedUString<UTF8>, unsigned long>& groupCounts);

  // The client was asked for the back channel.
  bool WantsRead() const noexcept;
  // A burst is due (up to 15 ms early) and bytes remain.
  bool WantsWrite(TimeMark now) const noexcept {
    return !reader_->Finished() && (unlimited_ || BurstDue() <= now);
  }
  // When the throttle lets the next burst go, kBurstLead early; never while it allows no bytes at all. Long
  // past for a connection without a limit.
  TimeMark BurstDue() const noexcept;
  // Since when the connection has been idle: its last bytes sent or the end of its throttle's wait,
  // whichever is later (waiting for the throttle is no idleness, so this is later than now during a wait).
  TimeMark IdleSince() const noexcept { return std::max(lastActivity_, BurstDue()); }
  // Reads back-channel bytes; SocketClosedError when the peer closed. Read and Write do nothing once closed.
  void Read(TimeMark now);
  void Write(TimeMark now);
  // Closes the connection idle for longer than "WriteTimeOut".
  void CheckIdle(TimeMark now);
  void Close();

  bool IsClosed() const noexcept { return closed_; }
  uint64_t BytesSent() const noexcept { return bytesSent_; }
  const std::shared_ptr<HTTPRequestParameters>& Request() const noexcept { return request_; }
  const HTTPThrottleSettings& Settings() const noexcept { return settings_; }
  // Made (with the limits last set) if it was not yet.
  const DynamicTransferThrottle& Throttle() const { return Throttling(); }
  DynamicTransferThrottle& Throttle() { return Throttling(); }

  // How much earlier than its time a burst may go: the server loop's passes last up to 10 ms.
  static constexpr TimeInterval kBurstLead = TimeInterval(15000);
  // What a connection without a limit hands its reader at a time, until the socket takes no more.
  static constexpr uint32_t kUnlimitedBudget = 1048576;

private:
  static constexpr uint32_t kRecord = ArrivalTimeMaker::kRecordSize;

  // The throttle and back channel, started (and given the limits last set) when first needed.
  DynamicTransferThrottle& Throttling() const;
  void SetLimits(DynamicTransferThrottle& throttle) const;
  void Feed(ConstData bytes);
  // The response is out and the client reported the arrival of its last byte.
  bool Acknowledged() const;
  // Bytes read after the last report go to the request record's unread bytes.
  void KeepForNextRequest(ConstData bytes);

  std::shared_ptr<HTTPRequestParameters> request_;
  std::unique_ptr<AsyncDataReader> reader_;
  AsyncSocketWriter writer_;
  const HTTPServerConfiguration* configuration_;
  HTTPServerLogger* logger_;
  HTTPThrottleSettings settings_;
  ThrottleClock clock_;
  // Always there while the connection is not unlimited; made when first needed, a look from outside too.
  mutable std::optional<DynamicTransferThrottle> throttle_;
  // What UpdateBandwidthThrottling last made of its limits, for a throttle made later.
  struct Limits {
    uint64_t maximum = 0;
    uint64_t minimum = 0;
    uint64_t limit = 0;
    double target = 0.0;
    bool dynamic = false;
  };
  std::optional<Limits> limits_;
  uint64_t bytesSent_ = 0;
  TimeMark lastActivity_;
  uint64_t backChannelFed_ = 0;
  // Under no fixed and no dynamic limit: each pass fills the socket (bursts matter only under a limit).
  bool unlimited_ = false;
  bool keepAliveLost_ = false;
  bool closed_ = false;
};
