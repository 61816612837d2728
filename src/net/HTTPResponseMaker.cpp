#include "net/HTTPResponseMaker.h"

#include <string>

#include "core/TextView.h"

HTTPResponseBodyTooLarge::HTTPResponseBodyTooLarge(uint64_t limit)
    : ExceptionPL(TextView::Ref("The answer's body is longer than " + std::to_string(limit) + " bytes")) {}

void HTTPResponseMaker::BoundedBody::Receive(ConstData bytes) {
  received_ += bytes.Length();
  if (received_ > limit_)
    throw HTTPResponseBodyTooLarge(limit_);
  target_->Receive(bytes);
}

HTTPResponseMaker& HTTPResponseMaker::operator()(HTTPResponseReceiver& target, HTTPResponse& response) {
  target_ = &target;
  response_ = &response;
  boundHeaders_ = response.Headers();
  addedFields_ = false;
  return *this;
}

HTTPResponseMaker& HTTPResponseMaker::operator()(HTTPResponse& response) {
  return (*this)(HTTPResponseReceiver::Ignore(), response);
}

void HTTPResponseMaker::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  fieldName_ = CopiedUString<UTF8>();
  fieldValue_ = CopiedUString<UTF8>();
  body_ = CopiedUString<UTF8>();
  if (response_ != nullptr) {
    // An earlier attempt's fields would stay beside this one's: adding never replaces.
    if (addedFields_)
      response_->ReplaceHeaders(boundHeaders_);
    addedFields_ = false;
    response_->Status(status);
    response_->Body(reason);
  }
  target_->Start(status, reason);
}

DataReceiver& HTTPResponseMaker::StartField(const UStringRef<UTF8>& name) {
  fieldName_ = name;
  fieldValue_ = CopiedUString<UTF8>();
  DataReceiver& next = target_->StartField(name);
  return tee_(valueCollector_(fieldValue_), next);
}

void HTTPResponseMaker::EndField() {
  if (response_ != nullptr) {
    response_->Header(fieldName_.Ref(), fieldValue_.Ref());
    addedFields_ = true;
  }
  target_->EndField();
  fieldName_ = CopiedUString<UTF8>();
  fieldValue_ = CopiedUString<UTF8>();
}

DataReceiver& HTTPResponseMaker::StartBody() {
  body_ = CopiedUString<UTF8>();
  DataReceiver& next = target_->StartBody();
  return tee_(bounded_(bodyCollector_(body_), bodyLimit_), next);
}

void HTTPResponseMaker::ReceiveEnd() {
  if (response_ != nullptr)
    response_->Body(body_.Ref());
  target_->ReceiveEnd();
}

void HTTPResponseTee2::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  first_->Start(status, reason);
  second_->Start(status, reason);
}

DataReceiver& HTTPResponseTee2::StartField(const UStringRef<UTF8>& name) {
  DataReceiver& first = first_->StartField(name);
  DataReceiver& second = second_->StartField(name);
  return tee_(first, second);
}

void HTTPResponseTee2::EndField() {
  first_->EndField();
  second_->EndField();
}

DataReceiver& HTTPResponseTee2::StartBody() {
  DataReceiver& first = first_->StartBody();
  DataReceiver& second = second_->StartBody();
  return tee_(first, second);
}

void HTTPResponseTee2::ReceiveEnd() {
  first_->ReceiveEnd();
  second_->ReceiveEnd();
}
