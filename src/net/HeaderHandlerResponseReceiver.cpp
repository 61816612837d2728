#include "net/HeaderHandlerResponseReceiver.h"

#include <string>

HeaderHandlerResponseReceiver::HeaderHandlerResponseReceiver(HeaderHandler& handler,
                                                             const FileLocation& bodyFile)
    : handler_(handler), bodyFile_(bodyFile) {}

HeaderHandlerResponseReceiver::~HeaderHandlerResponseReceiver() {
  fileWriter_.Close();
}

void HeaderHandlerResponseReceiver::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  // A retried request streams into the same receiver: the head, the count and the body file start over
  // (the file is emptied when the body starts).
  headerText_ = CopiedUString<UTF8>();
  counter_.Start();
  if (fileWriter_.IsOpen())
    fileWriter_.Close();
  const std::string line = "http/1.0 " + std::to_string(status) + " ";
  const auto* b = reinterpret_cast<const unsigned char*>(line.data());
  headerText_ += UStringRef<UTF8>(b, b + line.size());
  headerText_ += reason;
  headerText_ += U8("\r\n");
}

DataReceiver& HeaderHandlerResponseReceiver::StartField(const UStringRef<UTF8>& name) {
  headerText_ += name;
  headerText_ += U8(": ");
  return fieldAppender_(headerText_);
}

void HeaderHandlerResponseReceiver::EndField() {
  headerText_ += U8("\r\n");
}

DataReceiver& HeaderHandlerResponseReceiver::StartBody() {
  headerText_ += U8("\r\n");
  handler_.ProcessResponseHeader(headerText_.Ref());
  if (bodyFile_.IsEmpty())
    return counter_;
  fileWriter_.OpenNewOrAsNew(bodyFile_);
  fileSink_(fileWriter_, 0);
  return tee_(fileSink_, counter_);
}

void HeaderHandlerResponseReceiver::ReceiveEnd() {
  if (fileWriter_.IsOpen())
    fileWriter_.Close();
}
