#include "httpserver/WritingHTTPConnection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "net/IPAddress.h"

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

uint64_t Smaller(uint64_t current, uint64_t own) {
  return current == 0 ? own : std::min(current, own);
}

// The least rate a client may have its answer sent at: slower, one request would hold its connection for
// days. The server's own limits are not raised.
constexpr uint64_t kLeastAskedRate = 1024;

uint64_t Asked(uint64_t rate) {
  return std::max(rate, kLeastAskedRate);
}

} // namespace

WritingHTTPConnection::WritingHTTPConnection(const std::shared_ptr<HTTPRequestParameters>& request,
                                             std::unique_ptr<AsyncDataReader> reader,
                                             const HTTPServerConfiguration& configuration,
                                             const HTTPThrottleSettings& settings, HTTPServerLogger& logger,
                                             ThrottleClock clock)
    : request_(request), reader_(std::move(reader)), writer_(request_->socket),
      configuration_(&configuration), logger_(&logger), settings_(settings), clock_(std::move(clock)),
      lastActivity_(ReadThrottleClock(clock_)) {
  // Most answers go out unlimited: their throttle would only be made and dropped again.
  unlimited_ = !WantsRead() && settings_.bytesPerSecond == 0 && configuration.ThrottleKBPS == 0;
  if (!unlimited_)
    Throttling();
}

DynamicTransferThrottle& WritingHTTPConnection::Throttling() const {
  if (throttle_)
    return *throttle_;
  DynamicTransferThrottle& throttle = throttle_.emplace(nullptr, clock_);
  try {
    throttle.Throttle().StartThrottle();
    throttle.BackChannel().Start();
    // The client reports body bytes only.
    throttle.Policy().SetMessageHeadLength(reader_->HeadLength());
    if (limits_)
      SetLimits(throttle);
  } catch (...) {
    throttle_.reset();
    throw;
  }
  return throttle;
}

WritingHTTPConnection::~WritingHTTPConnection() {
  if (!closed_)
    request_->socket.Reset();
}

void WritingHTTPConnection::UpdateBandwidthThrottling(
    uint64_t maximum, uint64_t minimum, double target, uint64_t limit,
    const std::map<CopiedUString<UTF8>, unsigned long>& groupCounts) {
  const uint64_t rate = settings_.bytesPerSecond;
  if (rate != 0) {
    uint64_t own = rate;
    if (!settings_.throttleGroup.IsEmpty()) {
      const auto group = groupCounts.find(settings_.throttleGroup);
      if (group != groupCounts.end() && group->second != 0)
        own = rate / group->second;
    }
    // A group's share too: many connections in one group would each go as slowly.
    limit = Smaller(limit, Asked(own));
  }
  const DynamicThrottleSettings& dynamic = settings_.dynamic;
  if (dynamic.maximumBytesPerSecond != 0)
    maximum = Smaller(maximum, Asked(dynamic.maximumBytesPerSecond));
  if (dynamic.minimumBytesPerSecond != 0)
    minimum = Smaller(minimum, Asked(dynamic.minimumBytesPerSecond));
  if (dynamic.percentage != 0) {
    const double share = dynamic.percentage / 100.0;
    target = target == 0.0 ? share : std::min(target, share);
  }

  const bool useDynamic = WantsRead();
  // The dynamic throttle follows the client's own reports and share: it keeps the least rate as well,
  // unless the server's maximum is lower.
  if (useDynamic)
    minimum = std::max(minimum, maximum == 0 ? kLeastAskedRate : std::min(maximum, kLeastAskedRate));
  limits_ = Limits{maximum, minimum, limit, target, useDynamic};
  const bool unlimited = !useDynamic && limit == 0;
  if (throttle_)
    SetLimits(*throttle_);
  else if (!unlimited)
    // Made with these limits.
    Throttling();
  unlimited_ = unlimited;
}

void WritingHTTPConnection::SetLimits(DynamicTransferThrottle& throttle) const {
  const Limits& l = *limits_;
  throttle.TimeDebtThrottle().SetDecayingDebtPaid(l.dynamic);
  // Every write waits for the socket to be writable: a burst the socket took in part goes on when the debt
  // is paid.
  throttle.TimeDebtThrottle().SetShortWriteDelay(l.dynamic ? TimeInterval(0)
                                                           : DynamicTransferThrottle::kMinimumDelay);
  DynamicThrottlePolicy& policy = throttle.Policy();
  // Only a client that reports arrivals ever lets the path be known.
  policy.SetStartWindow(l.dynamic ? DynamicThrottlePolicy::kStartWindow : 0);
  if (l.dynamic) {
    policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(l.maximum == 0 ? kNoLimit : l.maximum));
    throttle.TimeDebtThrottle().SetMinimumBandwidth(Bandwidth::BytesPerSecond(l.minimum));
    policy.SetTargetLoad(l.target <= 0.0 || l.target > 1.0 ? 1.0 : l.target);
  } else {
    // The fixed limit; it gives way to the dynamic throttle where that is on.
    policy.SetMaximumBandwidth(Bandwidth::BytesPerSecond(l.limit == 0 ? kNoLimit : l.limit));
  }
}

bool WritingHTTPConnection::WantsRead() const noexcept {
  return configuration_->DynamicThrottleEnabled && settings_.dynamic.enabled;
}

TimeMark WritingHTTPConnection::BurstDue() const noexcept {
  if (unlimited_)
    return TimeMark();
  const TimeDebtDataThrottle& throttle = throttle_->TimeDebtThrottle();
  if (throttle.NextBurstSize() == 0)
    return TimeMark(std::numeric_limits<int64_t>::max());
  return throttle.NextBurstTime() - kBurstLead;
}

void WritingHTTPConnection::Read(TimeMark now) {
  (void)now;
  if (closed_)
    return;
  ConnectedSocket& socket = request_->socket;
  unsigned char bytes[ArrivalTimeMaker::kMaxReadPerPass];
  // Through the TLS session where there is one: the client sends its reports inside TLS like the request. A
  // TLS record that is not complete yet gives nothing; what the session already decrypted is taken now, as
  // the readiness wait cannot see it (at most the rest of one record).
  do {
    Buffer buffer(Data(bytes, sizeof bytes));
    const uint32_t count = socket.Read(buffer);
    if (count == 0) {
      if (!socket.IsSSL())
        throw SocketClosedError();
      return;
    }
    ConstData rest = buffer.Written();
    if (!reader_->Finished()) {
      Feed(rest);
      continue;
    }
    // Record by record once the response is out: what follows the report of the last byte is the client's
    // next request.
    while (!rest.IsEmpty()) {
      const uint32_t piece =
          rest.BoundedLength(backChannelFed_ == 0 ? 1 : kRecord - (backChannelFed_ - 1) % kRecord);
      Feed(ConstData(rest.Start(), piece));
      rest = ConstData(rest.Start() + piece, rest.End());
      if (Acknowledged()) {
        KeepForNextRequest(rest);
        Close();
        return;
      }
    }
  } while (socket.IsSSLPending());
}

void WritingHTTPConnection::Feed(ConstData bytes) {
  Throttling().BackChannel().Receive(bytes);
  backChannelFed_ += bytes.Length();
}

bool WritingHTTPConnection::Acknowledged() const {
  // Reports count body bytes; what was sent counts the head too.
  const uint64_t arrived = throttle_ ? throttle_->Policy().BytesArrived() : 0;
  return reader_->Finished() && arrived + reader_->HeadLength() >= bytesSent_;
}

void WritingHTTPConnection::KeepForNextRequest(ConstData bytes) {
  if (bytes.IsEmpty())
    return;
  const ConstData earlier = request_->unread.Remaining();
  if (earlier.Length() + bytes.Length() > HTTPRequestParameters::kPreReadSize) {
    // Cannot be kept whole: the connection cannot carry another request.
    keepAliveLost_ = true;
    return;
  }
  // Nothing left over has no start: the copy functions must not be given a null pointer, even for no bytes.
  unsigned char* const storage = request_->PreRead();
  if (!earlier.IsEmpty())
    std::memmove(storage, earlier.Start(), earlier.Length());
  std::memcpy(storage + earlier.Length(), bytes.Start(), bytes.Length());
  request_->unread = ConstBuffer(ConstData(storage, earlier.Length() + bytes.Length()));
}

void WritingHTTPConnection::Write(TimeMark now) {
  if (closed_)
    return;
  uint32_t sent = 0;
  if (unlimited_) {
    // Until the socket is full or the response is out; the throttle keeps no debt for these bytes.
    for (;;) {
      const uint32_t n = reader_->Write(writer_, kUnlimitedBudget);
      sent += n;
      if (n == 0 || reader_->Finished() || sent >= 0x7FFFFFFFu - kUnlimitedBudget)
        break;
    }
  } else {
    DataThrottle& throttle = throttle_->Throttle();
    const uint32_t budget = throttle.SizeOfBurst();
    sent = reader_->Write(writer_, budget);
    throttle.RecordBurst(now, sent, budget);
  }
  if (sent > 0) {
    lastActivity_ = now;
    bytesSent_ += sent;
  }
  // Under the dynamic throttle the client still has to report the body's arrival; a response without a body
  // has nothing to report.
  if (reader_->Finished() && (!WantsRead() || Acknowledged()))
    Close();
}

void WritingHTTPConnection::CheckIdle(TimeMark now) {
  if (!closed_ && now - IdleSince() > configuration_->WriteTimeOut)
    Close();
}

void WritingHTTPConnection::Close() {
  if (closed_)
    return;
  if (throttle_) {
    throttle_->Throttle().StopThrottle();
    throttle_->BackChannel().ReceiveEnd();
  }
  try {
    if (logger_->DebugEnabled()) {
      const auto address = IPAddressToText(request_->clientAddress);
      std::string line = "Closing HTTP connection on ";
      line.append(address.CString(), address.Length());
      const auto* b = reinterpret_cast<const uint8_t*>(line.data());
      logger_->Debug(UStringRef<UTF8>(b, b + line.size()));
    }
  } catch (...) {
    // Logging never throws into the request path.
  }
  // The body of a method other than GET may still be unread; a response broken off (idle, or a file cut
  // short) would leave the client waiting for bytes that never come, and its next request unanswerable.
  const bool responseComplete = reader_->Finished() && !reader_->EndedEarly() && !keepAliveLost_;
  const bool keep =
      configuration_->UseKeepAlive && request_->method == HTTPMethod::GET &&
      CompareIgnoreCase<UTF8>(request_->headers.ValueOrEmpty(U8("Connection")), U8("Close")) != 0 &&
      responseComplete;
  if (!keep)
    request_->socket.Reset();
  closed_ = true;
}
