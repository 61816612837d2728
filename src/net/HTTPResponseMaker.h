#pragma once

// Receivers that the requesters combine: the maker collects a response into an HTTPResponse while passing
// every event on, the tee passes every event to two receivers. A request retried after a failed attempt
// streams its answer into the same receiver, so the maker starts over at each Start: the text, the body and
// the fields it put into the response are those of the last attempt only.

#include <cstdint>
#include <limits>

#include "core/Streams.h"
#include "core/UString.h"
#include "core/UStringAppender.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "text/Exceptions.h"

// "The answer's body is longer than {limit} bytes": thrown by a bounded maker as the body passes the bound.
class HTTPResponseBodyTooLarge : public ExceptionPL {
public:
  explicit HTTPResponseBodyTooLarge(uint64_t limit);
};

class HTTPResponseMaker : public HTTPResponseReceiver {
public:
  // Unbound: events go to HTTPResponseReceiver::Ignore(), nothing is filled.
  HTTPResponseMaker() = default;
  // Collects at most bodyLimit bytes of body: one more throws HTTPResponseBodyTooLarge, so that a peer's
  // answer cannot make the caller hold more than it would ever use.
  explicit HTTPResponseMaker(uint64_t bodyLimit) : bodyLimit_(bodyLimit) {}
  HTTPResponseMaker(const HTTPResponseMaker&) = delete;
  HTTPResponseMaker& operator=(const HTTPResponseMaker&) = delete;

  // Both must outlive the binding.
  HTTPResponseMaker& operator()(HTTPResponseReceiver& target, HTTPResponse& response);
  // Fills the response only; the events go to HTTPResponseReceiver::Ignore().
  HTTPResponseMaker& operator()(HTTPResponse& response);

  // Status and reason phrase as the response's status and text until ReceiveEnd.
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  // The value goes to the collector first, then to the target's receiver.
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  // One response field per arrival: a repeated field gets one value each time, in order.
  void EndField() override;
  DataReceiver& StartBody() override;
  // The body (empty when none came) replaces the reason phrase as the response's text.
  void ReceiveEnd() override;

private:
  // Counts the body's bytes on their way to the collector.
  class BoundedBody : public DataReceiver {
  public:
    BoundedBody& operator()(DataReceiver& target, uint64_t limit) noexcept {
      target_ = &target;
      limit_ = limit;
      received_ = 0;
      return *this;
    }
    void Start() override { target_->Start(); }
    void Receive(ConstData bytes) override;
    void ReceiveEnd() override { target_->ReceiveEnd(); }
    using DataReceiver::Receive;

  private:
    DataReceiver* target_ = &DataReceiver::Ignore();
    uint64_t limit_ = 0;
    uint64_t received_ = 0;
  };

  uint64_t bodyLimit_ = std::numeric_limits<uint64_t>::max();
  BoundedBody bounded_;
  CopiedUString<UTF8> fieldName_;
  CopiedUString<UTF8> fieldValue_;
  CopiedUString<UTF8> body_;
  UStringAppender<UTF8> valueCollector_;
  UStringAppender<UTF8> bodyCollector_;
  DataTee<2> tee_;
  HTTPResponseReceiver* target_ = &HTTPResponseReceiver::Ignore();
  HTTPResponse* response_ = nullptr;
  // The response's fields when it was bound, and whether this maker has added to them since.
  HTTPHeaders boundHeaders_;
  bool addedFields_ = false;
};

class HTTPResponseTee2 : public HTTPResponseReceiver {
public:
  // Both receivers HTTPResponseReceiver::Ignore() until bound.
  HTTPResponseTee2() = default;
  HTTPResponseTee2(HTTPResponseReceiver& first, HTTPResponseReceiver& second)
      : first_(&first), second_(&second) {}
  HTTPResponseTee2(const HTTPResponseTee2&) = delete;
  HTTPResponseTee2& operator=(const HTTPResponseTee2&) = delete;

  HTTPResponseTee2& operator()(HTTPResponseReceiver& first, HTTPResponseReceiver& second) noexcept {
    first_ = &first;
    second_ = &second;
    return *this;
  }

  // Each event to the first receiver, then to the second; each data piece to the first's receiver, then to
  // the second's.
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  void EndField() override;
  DataReceiver& StartBody() override;
  void ReceiveEnd() override;

private:
  HTTPResponseReceiver* first_ = &HTTPResponseReceiver::Ignore();
  HTTPResponseReceiver* second_ = &HTTPResponseReceiver::Ignore();
  DataTee<2> tee_;
};
