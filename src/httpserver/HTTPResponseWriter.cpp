#include "httpserver/HTTPResponseWriter.h"

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "formats/MessageMaker.h"

HTTPResponseReceiver::~HTTPResponseReceiver() = default;

void HTTPResponseReceiver::Start(HTTP::StatusCode, const UStringRef<UTF8>&) {}

DataReceiver& HTTPResponseReceiver::StartField(const UStringRef<UTF8>&) {
  return DataReceiver::Ignore();
}

void HTTPResponseReceiver::EndField() {}

DataReceiver& HTTPResponseReceiver::StartBody() {
  return DataReceiver::Ignore();
}

void HTTPResponseReceiver::ReceiveEnd() {}

HTTPResponseReceiver& HTTPResponseReceiver::Ignore() {
  static class : public HTTPResponseReceiver {
  } ignore;
  return ignore;
}

void HTTPResponseReceiver::TextCollector::ReceiveEnd() {
  if (target_ != nullptr) {
    const auto* b = reinterpret_cast<const uint8_t*>(text_.data());
    *target_ = UStringRef<UTF8>(b, b + text_.size());
  }
}

void PutEntireField(HTTPResponseReceiver& receiver, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value) {
  StartReceiveAndEnd(receiver.StartField(name), BytesOf(value));
  receiver.EndField();
}

void PutAllFields(HTTPResponseReceiver& receiver, const HTTPHeaders& headers) {
  for (auto it = headers.begin(); !(it == headers.end()); ++it)
    PutEntireField(receiver, it.Name(), it.Value());
}

void PutAllFields(HTTPResponseReceiver& receiver, const UStringRef<UTF8>& headerText) {
  HeadersToResponse adapter(receiver);
  MessageMaker header(adapter);
  LineMaker lines(header);
  StartReceiveAndEnd(lines, BytesOf(headerText));
}

void StartReceiveAndEnd(HTTPResponseReceiver& receiver, HTTP::StatusCode status,
                        const UStringRef<UTF8>& reason, const HTTPHeaders& headers,
                        const UStringRef<UTF8>& body) {
  receiver.Start(status, reason);
  PutAllFields(receiver, headers);
  if (!headers.Contains(U8("Content-Length"))) {
    const auto length = MakeAsciiDecimalNumeral64(body.SizeInBytes(), 1);
    PutEntireField(receiver, U8("Content-Length"), TextOf(ConstData(length.begin(), length.end())));
  }
  StartReceiveAndEnd(receiver.StartBody(), BytesOf(body));
  receiver.ReceiveEnd();
}

void StartReceiveAndEnd(HTTPResponseReceiver& receiver, const HTTPResponse& response) {
  StartReceiveAndEnd(receiver, response.GetStatus(), ReasonPhrase(response.GetStatus()), response.Headers(),
                     response.GetBody());
}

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
