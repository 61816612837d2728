#pragma once

// The receiving end of one download attempt. It takes a full (200) or partial (206) answer only, decides
// from "content-range:" whether the answer continues the partly received file or replaces it, writes the
// body there, and digests the file while it arrives when it is written from its first byte (a large body on
// a thread of its own, beside the receiving one), so that a download received in one piece is never read
// again for its digest. A resumed file gets no digest: the
// bytes before the resume offset were never seen by this attempt.
//
// The head comes from any server on the way (the parent's mirror, a file's own host), so every number in
// it is checked before it is used: a range must start where the file ends and run to its end, a total must
// fit a file offset, and no line of the head may be longer than kMaxHeadLine.

#include <cstdint>
#include <memory>

#include "core/Holders.h"
#include "crypto/Digest.h"
#include "downloads/DownloadRequestTarget.h"
#include "net/HttpHandler.h"
#include "platform/FileLocation.h"
#include "platform/FileWriter.h"
#include "platform/ThreadGroup.h"
#include "text/Exceptions.h"

class DownloadState;

class RelayDownloadHttpError : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};
// "Received bad content-range header from server".
class BadContentRangeHeader : public ExceptionPL {
public:
  BadContentRangeHeader();
};
// "Received bad content-length header from server".
class BadContentLengthHeader : public ExceptionPL {
public:
  BadContentLengthHeader();
};

struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};

// "bytes {first}-{last}/{total}" with last + 1 == total and total below 2^63; else BadContentRangeHeader.
ContentRange ParseContentRange(const UStringRef<UTF8>& value);

class RelayDownloadHttpHandler : public HttpHandlerBase {
public:
  static constexpr uint32_t kMaxHeadLine = 65536;

  // resumeOffset: the destination file's size before the attempt. The state and the interruptor must
  // outlive the handler.
  RelayDownloadHttpHandler(const DownloadRequestTarget& target, const URL& url, const FileLocation& file,
                           DownloadState& state, const Interruptor& interruptor, uint64_t resumeOffset);
  ~RelayDownloadHttpHandler() override;
  RelayDownloadHttpHandler(const RelayDownloadHttpHandler&) = delete;
  RelayDownloadHttpHandler& operator=(const RelayDownloadHttpHandler&) = delete;

  URL GetURL() const override { return url_; }
  void ProcessRequestHeader(MessageReceiver&) override {}
  void ProcessResponseHeader(const UStringRef<UTF8>& header) override;
  // 200 and 206; anything else is UnexpectedHTTPResponse.
  void SetHttpStatus(unsigned long status) override;
  void SetContentLength(unsigned long long length) override { contentLength_ = length; }
  void SetHeadersProcessed() override {}
  void ReceiveStart() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  void ProgressSetMessage(const UStringRef<UTF8>&) override {}
  bool GetStop() override;

  // After the transfer: the digest of the whole file when this attempt wrote it from byte 0.
  virtual NullOr<OpenSSLHashValue> GetIncrementalHash() const;

  uint64_t ResumeOffset() const noexcept { return resumeOffset_; }

private:
  class OverlappedDigest;
  void SetDownloadSize(uint64_t size);

  DownloadRequestTarget target_;
  URL url_;
  FileLocation file_;
  DownloadState& state_;
  const Interruptor& interruptor_;
  NullOr<unsigned long long> contentLength_;
  uint64_t resumeOffset_;
  ::FileWritingPath writer_;
  OpenSSLHashReceiver hasher_;
  std::unique_ptr<OverlappedDigest> digest_;
  FileDataSink sink_;
  // The file offset after the last byte written, and where the part not yet handed to the disk begins.
  uint64_t written_ = 0;
  uint64_t writebackFrom_ = 0;
  bool hashing_ = false;
  bool ended_ = false;
};
