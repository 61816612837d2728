#include "net/HTTPResponseReceiver.h"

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

void DataCounter::Receive(ConstData bytes) {
  if (bytes.Length() > ~0ull - count) {
    count = ~0ull;
    overflowed = true;
    return;
  }
  count += bytes.Length();
}
