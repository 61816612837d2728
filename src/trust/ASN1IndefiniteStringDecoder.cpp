#include "trust/ASN1IndefiniteStringDecoder.h"

#include <algorithm>

#include "crypto/ASN1Reading.h"
#include "formats/FormatError.h"

namespace {

unsigned char ReadByte(DataReader& source) {
  unsigned char b = 0;
  source >> Data(&b, 1);
  return b;
}

} // namespace

DataReader& ASN1IndefiniteStringDecoder::operator()(DataReader& source) {
  source_ = &source;
  left_ = 0;
  if (ReadByte(source) != 0xA0 || ReadByte(source) != 0x80)
    throw FormatError();
  ReadHeader();
  return *this;
}

void ASN1IndefiniteStringDecoder::ReadHeader() {
  for (;;) {
    const unsigned char tag = ReadByte(*source_);
    if (tag == 0x04) {
      const unsigned long length = ReadASN1Length(*source_);
      // Four length octets at most: always within 32 bits.
      left_ = static_cast<uint32_t>(length);
      // BER allows empty segments; only 00 00 ends the content. Each costs the source two bytes, so a run
      // of them ends with the source.
      if (left_ != 0)
        return;
      continue;
    }
    if (tag != 0x00 || ReadByte(*source_) != 0x00)
      throw FormatError();
    left_ = 0;
    return;
  }
}

DataReader& ASN1IndefiniteStringDecoder::operator>>(Buffer& target) {
  const uint32_t n = std::min(left_, target.FreeLength());
  if (n == 0)
    return *this;
  *source_ >> Data(target.Next(), n);
  target.Advance(n);
  left_ -= n;
  if (left_ == 0)
    ReadHeader();
  return *this;
}
