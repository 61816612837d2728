#include "net/HTTPStatus.h"

#include "core/Ascii.h"
#include "core/Bytes.h"
#include "core/Numerals.h"

namespace {

ConstData BytesOf(const UStringRef<UTF8>& text) noexcept {
  return ConstData(text.begin(), text.end());
}

bool IsBlank(uint8_t c) {
  return c == ' ' || c == '\t';
}

bool HasHTTPStart(ConstData line) {
  return line.Length() >= 5 && Ascii::EqualIgnoringCase(line.BoundedHead(5), ConstData("HTTP/"));
}

// The digits of the status and the position after them.
ConstData StatusDigits(ConstData line) {
  const unsigned char* p = line.Start() + 5;
  const unsigned char* e = line.Start() + line.Length();
  while (p < e && !IsBlank(*p))
    ++p;
  while (p < e && IsBlank(*p))
    ++p;
  const unsigned char* d = p;
  while (p < e && *p >= '0' && *p <= '9')
    ++p;
  return ConstData(d, p);
}

} // namespace

HTTP::StatusCode ParseStatusCode(const UStringRef<UTF8>& text) {
  const ConstData line = BytesOf(text);
  if (!HasHTTPStart(line))
    throw NoHTTPStatusCode();
  return static_cast<HTTP::StatusCode>(ReadAsciiDecimalNumeral(StatusDigits(line)));
}

UStringRef<UTF8> ParseReasonPhrase(const UStringRef<UTF8>& text) {
  const ConstData line = BytesOf(text);
  if (!HasHTTPStart(line))
    return UStringRef<UTF8>();
  const ConstData digits = StatusDigits(line);
  const unsigned char* p = digits.Start() + digits.Length();
  const unsigned char* e = line.Start() + line.Length();
  while (p < e && IsBlank(*p))
    ++p;
  const unsigned char* q = p;
  while (q < e && *q != '\r' && *q != '\n')
    ++q;
  return UStringRef<UTF8>(p, q);
}
