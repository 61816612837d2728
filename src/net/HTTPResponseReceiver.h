#pragma once

// A response travels as calls on an HTTPResponseReceiver: status, each field, the body, the end. Endpoints
// produce responses this way, the HTTP client hands the parent's responses on this way, and the server's
// writer (httpserver/HTTPResponseWriter.h) turns the calls into HTTP/1.1 bytes. Beside it, a receiver that
// only counts bytes (to compare a body with its declared length).

#include <string>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponse.h"

class HTTPResponseReceiver {
public:
  virtual ~HTTPResponseReceiver();
  virtual void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason);
  // The field's value bytes go to the receiver returned.
  virtual DataReceiver& StartField(const UStringRef<UTF8>& name);
  virtual void EndField();
  virtual DataReceiver& StartBody();
  virtual void ReceiveEnd();

  static HTTPResponseReceiver& Ignore();

protected:
  HTTPResponseReceiver() = default;
  HTTPResponseReceiver(const HTTPResponseReceiver&) = default;
  HTTPResponseReceiver& operator=(const HTTPResponseReceiver&) = default;

  // Collects bytes into the string a derived receiver aims it at, to capture one field's value.
  class TextCollector : public DataReceiver {
  public:
    DataReceiver& operator()(CopiedUString<UTF8>& target) {
      target_ = &target;
      return *this;
    }
    void Start() override { text_.clear(); }
    void Receive(ConstData bytes) override {
      text_.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    }
    void ReceiveEnd() override;
    using DataReceiver::Receive;

  private:
    CopiedUString<UTF8>* target_ = nullptr;
    std::string text_;
  };
  TextCollector textCollector_;
};

void StartReceiveAndEnd(HTTPResponseReceiver& receiver, HTTP::StatusCode status,
                        const UStringRef<UTF8>& reason, const HTTPHeaders& headers,
                        const UStringRef<UTF8>& body);
// With ReasonPhrase of the status.
void StartReceiveAndEnd(HTTPResponseReceiver& receiver, const HTTPResponse& response);
void PutEntireField(HTTPResponseReceiver& receiver, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value);
// In the order the collection iterates.
void PutAllFields(HTTPResponseReceiver& receiver, const HTTPHeaders& headers);
// Header lines, parsed; anything after an empty line is dropped.
void PutAllFields(HTTPResponseReceiver& receiver, const UStringRef<UTF8>& headerText);

// Header parse events passed to a response receiver.
class HeadersToResponse : public MessageReceiver {
public:
  explicit HeadersToResponse(HTTPResponseReceiver& target) : target_(&target) {}
  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long, ConstData name) override {
    return target_->StartField(TextOf(name));
  }
  void EndField(unsigned long long) override { target_->EndField(); }
  LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
  void ReceiveEnd(unsigned long long) override {}

private:
  HTTPResponseReceiver* target_;
};

class DataCounter : public DataReceiver {
public:
  void Start() override {
    count = 0;
    overflowed = false;
  }
  // Saturates at the largest 64-bit value and marks it.
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

  unsigned long long count = 0;
  bool overflowed = false;
};
