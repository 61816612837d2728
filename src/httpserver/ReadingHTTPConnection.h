#pragma once

// A client connection whose request head the server loop is still reading, without ever blocking: the bytes
// are split into lines, the request line and fields fill a fresh request record, and the empty line ends the
// head. What followed the head in the last read stays in the record as its unread bytes. The connection is
// closed once its RequestHeadDeadline passes.

#include <cstdint>
#include <memory>
#include <string>

#include "core/DebuggableException.h"
#include "core/RecyclingAllocator.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/HTTPServerLogger.h"
#include "httpserver/RequestHeadDeadline.h"
#include "net/HTTPHeaders.h"

// A malformed request: the server answers with the error response of the status.
class HTTPRequestError : public DebuggableException {
public:
  explicit HTTPRequestError(HTTP::StatusCode status) noexcept : status_(status) {}
  HTTP::StatusCode Status() const noexcept { return status_; }

private:
  HTTP::StatusCode status_;
};

// Made for every request: its blocks are recycled, as many as a busy pass drops.
class ReadingHTTPConnection : public LineReceiver, public RecycledAllocation<ReadingHTTPConnection, 1024> {
public:
  ReadingHTTPConnection(ConnectedSocket socket, const HTTPServerConfiguration& configuration,
                        HTTPServerLogger& logger, const TimeMark& now, ConstData starting);
  ReadingHTTPConnection(const ReadingHTTPConnection&) = delete;
  ReadingHTTPConnection& operator=(const ReadingHTTPConnection&) = delete;

  // The first bytes of the stream are the body of the previous request, which no one read: they are passed
  // over before the head.
  void SkipBody(uint64_t length) noexcept;
  bool HasStartingData() const noexcept { return !starting_.IsEmpty(); }
  void ProcessStartingData();
  // Reads what the socket and the TLS layer hold, until the head is complete.
  void Read(const TimeMark& now);
  // Closes the connection once its deadline has passed ("ReadTimeOut" of silence before a head, or from
  // the head's first byte).
  void CheckIdle(const TimeMark& now);
  void Close();

  bool IsComplete() const noexcept { return complete_; }
  // The head was read to its end (not closed or failed).
  bool HeadComplete() const noexcept { return headComplete_; }
  // A copy of the pointer keeps the record past the connection.
  const std::shared_ptr<HTTPRequestParameters>& Parameters() const noexcept { return request_; }
  const RequestHeadDeadline& Deadline() const noexcept { return deadline_; }
  // The memory the connection holds while its head is read: its own objects and the record, the capacity of
  // its line buffers, the URL and the header table as they are stored.
  uint64_t HeldBytes() const noexcept;

  void Start(unsigned long long) override {}
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long) override {}

private:
  // inRecord: the chunk lies in the record's pre-read storage, where what follows the head may stay; else
  // that is copied there.
  void Process(ConstData chunk, bool inRecord);
  void ProcessRequestLine();
  void ProcessRequestHeaderLine();
  void ProcessPendingRequestHeaderLine();
  void CheckFraming();

  std::string pendingField_;
  std::string currentLine_;
  LineMaker lineMaker_;
  uint64_t skip_ = 0;
  const unsigned char* chunk_ = nullptr;
  uint32_t headEnd_ = 0;
  uint32_t consumed_ = 0;
  uint32_t chunkSize_ = 0;
  bool requestLineSeen_ = false;
  bool complete_ = false;
  bool headComplete_ = false;
  RequestHeadDeadline deadline_;
  ConstData starting_;
  std::shared_ptr<HTTPRequestParameters> request_;
  const HTTPServerConfiguration* configuration_;
  HTTPServerLogger* logger_;
};
