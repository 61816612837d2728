#pragma once

// The server's end of a response: the calls on an HTTPResponseReceiver turned into HTTP/1.1 bytes, with a
// Content-Length body when the fields declare one and a chunked one otherwise.

#include "core/DebuggableException.h"
#include "core/Numerals.h"
#include "core/Streams.h"
#include "httpserver/HTTPResponseChunker.h"
#include "net/HTTPResponseReceiver.h"

class HTTPWriterOutputCannotBeNull : public DebuggableException {};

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
