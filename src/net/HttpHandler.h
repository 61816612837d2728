#pragma once

// The handlers that steer a client transfer: which request header fields to add, what to do with the
// response head and body. The base also holds the scanners of a raw header block (name, colon, value lines
// separated by CR LF, lone CR or lone LF), which return views into the block and never fail.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/URL.h"

class HttpHandlerBase {
public:
  virtual ~HttpHandlerBase() = default;

  virtual URL GetURL() const = 0;
  virtual void ProcessRequestHeader(MessageReceiver& receiver) = 0;
  virtual void ProcessResponseHeader(const UStringRef<UTF8>& headerText) = 0;
  virtual void SetHttpStatus(unsigned long status) = 0;
  virtual void SetContentLength(unsigned long long length) = 0;
  virtual void SetHeadersProcessed() = 0;
  virtual void SetSendBackChannelFlag(bool on) { sendBackChannel_ = on; }
  virtual bool GetSendBackChannelFlag() const { return sendBackChannel_; }
  virtual void ReceiveStart() = 0;
  virtual void Receive(ConstData bytes) = 0;
  virtual void ReceiveEnd() = 0;
  virtual void ProgressSetMessage(const UStringRef<UTF8>& message) = 0;
  virtual bool GetStop() = 0;

  // The whole line of the field (the name trimmed, ":" added unless present; case matters) that begins the
  // text or follows a CR or LF, with its continuation lines, without the final line break. The empty range
  // at the end of the text when there is none.
  static UStringRef<UTF8> ExtractHeaderLine(const UStringRef<UTF8>& headerText, const UStringRef<UTF8>& name);
  // That line after "name:", unchanged (leading blanks and folded line breaks stay); empty when the field is
  // absent or has no value.
  static UStringRef<UTF8> ExtractHeaderValue(const UStringRef<UTF8>& headerText,
                                             const UStringRef<UTF8>& name);

protected:
  HttpHandlerBase() = default;
  HttpHandlerBase(const HttpHandlerBase&) = default;
  HttpHandlerBase& operator=(const HttpHandlerBase&) = default;

private:
  bool sendBackChannel_ = false;
};

// The plain handler: it remembers the URL, the user agent and what the transfer reports; concrete handlers
// add GetStop and whatever they do with the response.
class HttpHandler : public HttpHandlerBase {
public:
  HttpHandler() = default;

  // Status 0, length 0, both flags false.
  void Set(const URL& url, const UStringRef<UTF8>& userAgent);

  URL GetURL() const override { return url_; }
  // A "User-Agent" field when the user agent is not empty.
  void ProcessRequestHeader(MessageReceiver& receiver) override;
  void ProcessResponseHeader(const UStringRef<UTF8>&) override {}
  void SetHttpStatus(unsigned long status) override { httpStatus_ = static_cast<uint32_t>(status); }
  void SetContentLength(unsigned long long length) override {
    contentLength_ = length;
    contentLengthKnown_ = true;
  }
  void SetHeadersProcessed() override { headersProcessed_ = true; }
  void ReceiveStart() override {}
  void Receive(ConstData) override {}
  void ReceiveEnd() override {}
  void ProgressSetMessage(const UStringRef<UTF8>&) override {}

  uint32_t HttpStatus() const noexcept { return httpStatus_; }
  uint64_t ContentLength() const noexcept { return contentLength_; }
  bool ContentLengthKnown() const noexcept { return contentLengthKnown_; }
  bool HeadersProcessed() const noexcept { return headersProcessed_; }
  UStringRef<UTF8> UserAgent() const noexcept { return userAgent_.Ref(); }

  // The value of the first line that begins with name exactly as given (with its colon and case), from
  // after the blanks and tabs that follow it to the line's end; continuation lines are not joined. Empty
  // when the name is empty or absent; the empty range at the end when nothing follows the name.
  static UStringRef<UTF8> FindHeaderValue(const UStringRef<UTF8>& headerText, const UStringRef<UTF8>& name);

private:
  URL url_;
  CopiedUString<UTF8> userAgent_;
  uint32_t httpStatus_ = 0;
  uint64_t contentLength_ = 0;
  bool contentLengthKnown_ = false;
  bool headersProcessed_ = false;
};
