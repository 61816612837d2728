#include "net/HTTPStatus.h"

#include "core/Ascii.h"
#include "core/Bytes.h"
#include "core/Numerals.h"
#include "core/TextView.h"

namespace {

using TextView::Bytes;

bool HasHTTPStart(ConstData line) {
  return line.Length() >= 5 && Ascii::EqualIgnoringCase(line.BoundedHead(5), ConstData("HTTP/"));
}

// The digits of the status and the position after them.
ConstData StatusDigits(ConstData line) {
  const unsigned char* p = line.Start() + 5;
  const unsigned char* e = line.Start() + line.Length();
  while (p < e && !Ascii::LinearWhiteSpace().Contains(*p))
    ++p;
  while (p < e && Ascii::LinearWhiteSpace().Contains(*p))
    ++p;
  const unsigned char* d = p;
  while (p < e && *p >= '0' && *p <= '9')
    ++p;
  return ConstData(d, p);
}

} // namespace

HTTP::StatusCode ParseStatusCode(const UStringRef<UTF8>& text) {
  const ConstData line = Bytes(text);
  if (!HasHTTPStart(line))
    throw NoHTTPStatusCode();
  return static_cast<HTTP::StatusCode>(ReadAsciiDecimalNumeral(StatusDigits(line)));
}

UStringRef<UTF8> ParseReasonPhrase(const UStringRef<UTF8>& text) {
  const ConstData line = Bytes(text);
  if (!HasHTTPStart(line))
    return UStringRef<UTF8>();
  const ConstData digits = StatusDigits(line);
  const unsigned char* p = digits.Start() + digits.Length();
  const unsigned char* e = line.Start() + line.Length();
  while (p < e && Ascii::LinearWhiteSpace().Contains(*p))
    ++p;
  const unsigned char* q = p;
  while (q < e && *q != '\r' && *q != '\n')
    ++q;
  return UStringRef<UTF8>(p, q);
}
