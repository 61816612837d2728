#pragma once

// A response travels as calls on an HTTPResponseReceiver: status, each field, the body, the end. Endpoints
// produce responses this way, the HTTP client hands the parent's responses on this way, and the writer turns
// the calls into HTTP/1.1 bytes, with a Content-Length body or a chunked one.

#include <string>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "httpserver/HTTPHeaders.h"
#include "httpserver/HTTPResponse.h"
#include "httpserver/HTTPResponseChunker.h"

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

class HTTPWriterOutputCannotBeNull : public DebuggableException {};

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

class HTTPResponseWriter : public HTTPResponseReceiver {
public:
  HTTPResponseWriter() = default;
  HTTPResponseWriter(const HTTPResponseWriter&) = delete;
  HTTPResponseWriter& operator=(const HTTPResponseWriter&) = delete;

  // Starts a new response into output.
  HTTPResponseReceiver& operator()(DataReceiver& output);

  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  void EndField() override;
  DataReceiver& StartBody() override;
  // Without an output: nothing.
  void ReceiveEnd() override;

  bool ResponseStarted() const noexcept { return started_; }
  bool ResponseFinished() const noexcept { return finished_; }
  DataReceiver& Body();
  // The body receiver of a started response; before Start a receiver that drops everything.
  DataReceiver& Resume();

private:
  DataReceiver& Output();
  void Write(ConstData bytes);

  bool started_ = false;
  bool finished_ = false;
  unsigned long long declaredLength_ = 0;
  bool chunked_ = true;
  Uint64Maker lengthParser_;
  DataCounter bodyCounter_;
  DataTee<2> tee_;
  HTTPResponseChunker chunker_;
  DataAppender outputAppender_;
  DataReceiver* output_ = nullptr;
};
