/*
 * Rebuilds a response head as text while its parts stream in, and passes status, length, head and
 * body on to a handler. For each field StartField appends the name and hands out an appender for
 * the value, and EndField closes the line. StartBody delivers the finished head, so it has to
 * follow the last field.
 */
#include "net/HttpHandlerResponseReceiver.h"

#include "core/Ascii.h"
#include "core/Numerals.h"

void HttpHandlerResponseReceiver::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  handler_.SetHttpStatus(static_cast<unsigned long>(status));
  head_ = U8("http/1.0 ");
  const auto digits = MakeAsciiDecimalNumeral(static_cast<uint32_t>(status), 1);
  head_ += TextOf(ConstData(digits.begin(), digits.end()));
  head_ += U8(" ");
  head_ += reason;
  head_ += U8("\r\n");
  contentLengthSeen_ = false;
}

DataReceiver& HttpHandlerResponseReceiver::StartField(const UStringRef<UTF8>& name) {
  head_ += name;
  head_ += U8(": ");
  contentLengthSeen_ = Ascii::EqualIgnoringCase(BytesOf(name), ConstData("content-length"));
  // An offset and not a pointer, since appending the value may move the storage of the head.
  valueStart_ = head_.SizeInUnits();
  return headAppender_(head_);
}

void HttpHandlerResponseReceiver::EndField() {
  const bool isLength = contentLengthSeen_;
  contentLengthSeen_ = false;
  bool readable = false;
  unsigned long long length = 0;
  if (isLength) {
    // A length read leniently (blanks inside, or no digits at all giving 0) would tell the handler a wrong
    // size; an unreadable value tells it none.
    const ConstData value =
        Trim(ConstData(head_.begin() + valueStart_, head_.end()), Ascii::LinearWhiteSpace());
    readable = TryReadAsciiDecimalNumeral(value, length) == ReadNumeralResult::Read;
  }
  // Appended only after the value has been read, because the value is a view into head_.
  head_ += U8("\r\n");
  if (readable)
    handler_.SetContentLength(length);
}

DataReceiver& HttpHandlerResponseReceiver::StartBody() {
  head_ += U8("\r\n");
  handler_.ProcessResponseHeader(head_.Ref());
  handler_.SetHeadersProcessed();
  return body_;
}
