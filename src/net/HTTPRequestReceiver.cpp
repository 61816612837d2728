/*
 * Gives a request receiver defaults that drop what they are given, and turns header text and
 * throttle settings into fields on it. Both paths end in the same sequence for each field:
 * StartField, the value's bytes, EndField. Nothing here calls Start, StartBody or ReceiveEnd on
 * the request, so the caller frames it.
 */
#include "net/HTTPRequestReceiver.h"

#include "core/Numerals.h"
#include "core/TextView.h"
#include "formats/MessageMaker.h"

HTTPRequestReceiver::~HTTPRequestReceiver() = default;
void HTTPRequestReceiver::Start(HTTPMethod, const URL&) {}
DataReceiver& HTTPRequestReceiver::StartField(const UStringRef<UTF8>&) {
  return DataReceiver::Ignore();
}
void HTTPRequestReceiver::EndField() {}
DataReceiver& HTTPRequestReceiver::StartBody(uint64_t) {
  return DataReceiver::Ignore();
}
// Does not go through StartBody: a receiver that overrides only one of the two still drops bodies
// begun through the other.
DataReceiver& HTTPRequestReceiver::StartBodyWithContentType(uint64_t, const UStringRef<UTF8>&) {
  return DataReceiver::Ignore();
}
void HTTPRequestReceiver::ReceiveEnd() {}

namespace {

using TextView::Bytes;
using TextView::Ref;

void PutNumberField(HTTPRequestReceiver& receiver, const UStringRef<UTF8>& name, uint64_t value) {
  // The values that occur fit a signed 64-bit numeral; larger ones are sent as unsigned rather than negative.
  const auto text = MakeAsciiDecimalNumeral64(value, 1);
  PutEntireField(receiver, name, Ref(text));
}

} // namespace

void PutEntireField(HTTPRequestReceiver& receiver, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value) {
  DataReceiver& field = receiver.StartField(name);
  StartReceiveAndEnd(field, Bytes(value));
  // Comes after the value has ended, because HTTPRequestSender builds its header line here from
  // the text gathered so far.
  receiver.EndField();
}

DataReceiver& HeadersToRequest::StartField(unsigned long long, ConstData name) {
  return target_->StartField(Ref(name));
}

void HeadersToRequest::EndField(unsigned long long) {
  target_->EndField();
}

void PutAllFields(HTTPRequestReceiver& receiver, const UStringRef<UTF8>& headerText) {
  // Built from the target backwards: bytes enter lines, pass through header, and reach the
  // receiver through adapter.
  HeadersToRequest adapter(receiver);
  MessageMaker header(adapter);
  LineMaker lines(header);
  StartReceiveAndEnd(lines, Bytes(headerText));
}

void PutThrottleHeaders(HTTPRequestReceiver& receiver, const HTTPThrottleSettings& settings) {
  // A rate of 0 also suppresses the group, even when one is set; the dynamic fields below do not
  // depend on it.
  if (settings.bytesPerSecond != 0) {
    PutNumberField(receiver, U8("x-qrn-download-bytespersecond"), settings.bytesPerSecond);
    if (!settings.throttleGroup.IsEmpty())
      PutEntireField(receiver, U8("x-qrn-download-throttlegroup"), settings.throttleGroup.Ref());
  }
  const DynamicThrottleSettings& d = settings.dynamic;
  if (d.enabled) {
    PutEntireField(receiver, U8("x-qrn-dynamic-enabled"), U8("1"));
    PutNumberField(receiver, U8("x-qrn-dynamic-maxbytespersecond"), d.maximumBytesPerSecond);
    PutNumberField(receiver, U8("x-qrn-dynamic-minbytespersecond"), d.minimumBytesPerSecond);
    PutNumberField(receiver, U8("x-qrn-dynamic-percentage"), d.percentage);
  }
}
