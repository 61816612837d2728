#pragma once

// Recorders for the tests of the response receivers: a response receiver and a transfer handler that write
// every call they get, and every data piece, into one log, so that a test can compare orders across
// receivers; and a feeder that plays a response into a receiver in pieces of a given size.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/Streams.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "net/HttpHandler.h"
#include "support/TextTestSupport.h"

namespace ReceiverTesting {

using Log = std::vector<std::string>;

class RecordingReceiver : public HTTPResponseReceiver {
public:
  RecordingReceiver(Log& log, std::string tag) : log_(&log), tag_(std::move(tag)), data_(*this) {}

  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override {
    Write("Start " + std::to_string(status) + " " + TestSupport::Str(reason));
  }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    Write("StartField " + TestSupport::Str(name));
    return data_;
  }
  void EndField() override { Write("EndField"); }
  DataReceiver& StartBody() override {
    Write("StartBody");
    return data_;
  }
  void ReceiveEnd() override { Write("ReceiveEnd"); }

  void Write(const std::string& entry) { log_->push_back(tag_ + entry); }

private:
  struct Data : DataReceiver {
    explicit Data(RecordingReceiver& owner) : owner_(&owner) {}
    void Start() override { owner_->Write("data Start"); }
    void Receive(ConstData bytes) override { owner_->Write("data " + TestSupport::Str(bytes)); }
    void ReceiveEnd() override { owner_->Write("data End"); }
    using DataReceiver::Receive;
    RecordingReceiver* owner_;
  };

  Log* log_;
  std::string tag_;
  Data data_;
};

class RecordingHttpHandler : public HttpHandlerBase {
public:
  explicit RecordingHttpHandler(Log& log) : log_(&log) {}

  URL GetURL() const override { return URL(); }
  void ProcessRequestHeader(MessageReceiver&) override {}
  void ProcessResponseHeader(const UStringRef<UTF8>& head) override {
    log_->push_back("ProcessResponseHeader " + TestSupport::Str(head));
  }
  void SetHttpStatus(unsigned long status) override {
    log_->push_back("SetHttpStatus " + std::to_string(status));
  }
  void SetContentLength(unsigned long long length) override {
    log_->push_back("SetContentLength " + std::to_string(length));
  }
  void SetHeadersProcessed() override { log_->push_back("SetHeadersProcessed"); }
  void ReceiveStart() override { log_->push_back("ReceiveStart"); }
  void Receive(ConstData bytes) override { log_->push_back("Receive " + TestSupport::Str(bytes)); }
  void ReceiveEnd() override { log_->push_back("ReceiveEnd"); }
  void ProgressSetMessage(const UStringRef<UTF8>&) override {}
  bool GetStop() override { return false; }

private:
  Log* log_;
};

// The data in pieces of at most `piece` bytes (an empty text gives no piece), between Start and ReceiveEnd.
inline void FeedData(DataReceiver& receiver, const std::string& data, std::size_t piece) {
  receiver.Start();
  for (std::size_t at = 0; at < data.size(); at += piece)
    receiver.Receive(ConstData(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at))));
  receiver.ReceiveEnd();
}

struct Response {
  HTTP::StatusCode status;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// The whole response; with complete false it stops after the first body piece, as a failed attempt does.
inline void Feed(HTTPResponseReceiver& receiver, const Response& r, std::size_t piece = 1 << 20,
                 bool complete = true) {
  receiver.Start(r.status, TestSupport::Ref(r.reason));
  for (const auto& [name, value] : r.fields) {
    FeedData(receiver.StartField(TestSupport::Ref(name)), value, piece);
    receiver.EndField();
  }
  DataReceiver& body = receiver.StartBody();
  if (!complete) {
    body.Start();
    body.Receive(ConstData(r.body.data(), static_cast<uint32_t>(std::min(piece, r.body.size()))));
    return;
  }
  FeedData(body, r.body, piece);
  receiver.ReceiveEnd();
}

// The values of a field of the response, in order; none when it has no such field.
inline std::vector<std::string> Values(const HTTPResponse& response, const char* name) {
  std::vector<std::string> values;
  const auto it = response.Headers().find(TestSupport::Ref(name));
  if (!(it == response.Headers().end()))
    for (const auto& v : it.Values())
      values.push_back(TestSupport::Str(v.Get()));
  return values;
}

} // namespace ReceiverTesting
