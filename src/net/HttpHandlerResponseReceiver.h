#pragma once

// A response stream turned into the calls of a transfer handler (the download handlers): the status, the
// content length, the rebuilt head as text before any body byte, then the body. The head's version token is
// always "http/1.0", whatever the peer spoke, since the handlers search the head for that form.

#include <cstdint>

#include "core/Streams.h"
#include "core/UString.h"
#include "core/UStringAppender.h"
#include "net/HTTPResponseReceiver.h"
#include "net/HttpHandler.h"

// The body of a response into a handler: ReceiveStart, Receive, ReceiveEnd.
class HttpHandlerDataReceiver : public DataReceiver {
public:
  explicit HttpHandlerDataReceiver(HttpHandlerBase& handler) noexcept : handler_(&handler) {}

  void Start() override { handler_->ReceiveStart(); }
  void Receive(ConstData bytes) override { handler_->Receive(bytes); }
  void ReceiveEnd() override { handler_->ReceiveEnd(); }
  using DataReceiver::Receive;

private:
  HttpHandlerBase* handler_;
};

class HttpHandlerResponseReceiver : public HTTPResponseReceiver {
public:
  // The handler must outlive the receiver.
  explicit HttpHandlerResponseReceiver(HttpHandlerBase& handler) : handler_(handler), body_(handler) {}
  HttpHandlerResponseReceiver(const HttpHandlerResponseReceiver&) = delete;
  HttpHandlerResponseReceiver& operator=(const HttpHandlerResponseReceiver&) = delete;

  // SetHttpStatus; the head starts over with "http/1.0 {code} {reason}" CR LF (a retried request streams
  // into the same receiver).
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  // For a field named "content-length" in any case, SetContentLength, but only when its value, blanks and
  // tabs around it aside, is a decimal numeral that fits 64 bits: anything else is no length at all.
  void EndField() override;
  // ProcessResponseHeader with the whole head, then SetHeadersProcessed; the body goes to the handler.
  DataReceiver& StartBody() override;
  // The body's own end reports it.
  void ReceiveEnd() override {}

  UStringRef<UTF8> Head() const noexcept { return head_.Ref(); }

private:
  HttpHandlerBase& handler_;
  CopiedUString<UTF8> head_;
  UStringAppender<UTF8> headAppender_;
  bool contentLengthSeen_ = false;
  // Where the value of the field being received begins in the head.
  uint32_t valueStart_ = 0;
  HttpHandlerDataReceiver body_;
};
