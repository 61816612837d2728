#include "httpserver/HTTPResponseWriter.h"

#include "core/Ascii.h"
#include "core/Numerals.h"

HTTPResponseReceiver& HTTPResponseWriter::operator()(DataReceiver& output) {
  started_ = false;
  finished_ = false;
  chunked_ = true;
  declaredLength_ = 0;
  output_ = &output;
  outputAppender_(output);
  chunker_.Clear();
  bodyCounter_.Start();
  return *this;
}

DataReceiver& HTTPResponseWriter::Output() {
  if (output_ == nullptr)
    throw HTTPWriterOutputCannotBeNull();
  return *output_;
}

void HTTPResponseWriter::Write(ConstData bytes) {
  Output().Receive(bytes);
}

void HTTPResponseWriter::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  DataReceiver& output = Output();
  started_ = true;
  output.Start();
  Write(ConstData("HTTP/1.1 "));
  const auto digits = MakeAsciiSignedDecimalNumeral64(status, 1);
  Write(ConstData(digits.begin(), digits.end()));
  Write(ConstData(" "));
  Write(BytesOf(reason));
  Write(ConstData("\r\n"));
}

DataReceiver& HTTPResponseWriter::StartField(const UStringRef<UTF8>& name) {
  Output();
  Write(BytesOf(name));
  Write(ConstData(": "));
  if (Ascii::EqualIgnoringCase(BytesOf(name), ConstData("Content-Length"))) {
    chunked_ = false;
    return tee_(outputAppender_, lengthParser_(declaredLength_));
  }
  return outputAppender_;
}

void HTTPResponseWriter::EndField() {
  Write(ConstData("\r\n"));
}

DataReceiver& HTTPResponseWriter::StartBody() {
  if (chunked_)
    Write(ConstData("Transfer-Encoding: chunked\r\n"));
  Write(ConstData("\r\n"));
  return Body();
}

DataReceiver& HTTPResponseWriter::Body() {
  Output();
  DataReceiver& counted = tee_(outputAppender_, bodyCounter_);
  if (!chunked_)
    return counted;
  return chunker_(counted);
}

DataReceiver& HTTPResponseWriter::Resume() {
  if (!started_)
    return DataReceiver::Ignore();
  return Body();
}

void HTTPResponseWriter::ReceiveEnd() {
  if (output_ == nullptr)
    return;
  output_->ReceiveEnd();
  output_ = nullptr;
  finished_ = chunked_ || bodyCounter_.count >= declaredLength_;
}
