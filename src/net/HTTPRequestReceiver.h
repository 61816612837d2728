#pragma once

// An outgoing request pushed to whoever sends it: method and URL, the fields one at a time (the value as a
// byte stream), the body as a byte stream, the end. Every operation has a harmless default so a receiver
// overrides only what it needs; the helpers below put whole fields and the throttle fields.

#include <cstdint>

#include "core/Streams.h"
#include "core/Text.h"
#include "net/HTTPMethod.h"
#include "net/HTTPThrottleSettings.h"
#include "net/URL.h"

class HTTPRequestReceiver {
public:
  virtual ~HTTPRequestReceiver();
  virtual void Start(HTTPMethod method, const URL& url);
  // The returned receiver takes the value: Start, Receive..., ReceiveEnd; then EndField.
  virtual DataReceiver& StartField(const UStringRef<UTF8>& name);
  virtual void EndField();
  virtual DataReceiver& StartBody(uint64_t length);
  virtual DataReceiver& StartBodyWithContentType(uint64_t length, const UStringRef<UTF8>& contentType);
  virtual void ReceiveEnd();

protected:
  HTTPRequestReceiver() = default;
  HTTPRequestReceiver(const HTTPRequestReceiver&) = default;
  HTTPRequestReceiver& operator=(const HTTPRequestReceiver&) = default;
};

// StartField, the value in one Receive, EndField.
void PutEntireField(HTTPRequestReceiver& receiver, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value);

// Header parse events passed to a request receiver: each field straight into the request; whatever follows
// the header block is dropped.
class HeadersToRequest : public MessageReceiver {
public:
  explicit HeadersToRequest(HTTPRequestReceiver& target) noexcept : target_(&target) {}
  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long position) override;
  LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
  void ReceiveEnd(unsigned long long) override {}

private:
  HTTPRequestReceiver* target_;
};

// The fields of a header block given as text, as the header parser delimits them; lines after the empty
// line that ends the block put nothing.
void PutAllFields(HTTPRequestReceiver& receiver, const UStringRef<UTF8>& headerText);

// The fields that ask the serving relay to throttle the response: the fixed rate (with its group) when the
// rate is not 0, and the four dynamic-throttle fields when that is enabled. Nothing else.
void PutThrottleHeaders(HTTPRequestReceiver& receiver, const HTTPThrottleSettings& settings);
