#include "net/MACAddress.h"

#include "core/Numerals.h"

USAsciiStringOfCapacity<17> MACAddressToText(MACAddress address) {
  char text[17];
  for (int i = 0; i < 6; ++i) {
    const uint32_t byte = static_cast<uint32_t>((address >> (8 * (5 - i))) & 0xFF);
    const USAsciiStringOfCapacity<8> digits = MakeAsciiHexNumeral(byte, 2);
    text[3 * i] = static_cast<char>(digits.Start()[0]);
    text[3 * i + 1] = static_cast<char>(digits.Start()[1]);
    if (i < 5)
      text[3 * i + 2] = '-';
  }
  return USAsciiStringOfCapacity<17>(ConstData(text, 17u));
}

namespace {

uint32_t ReadByte(ConstData piece) {
  const uint32_t value = ReadAsciiHexNumeral(piece);
  if (value >= 256)
    throw NotAMACAddress();
  return value;
}

} // namespace

MACAddress TextToMACAddress(ConstData text) {
  if (text.Length() > 17)
    throw NotAMACAddress();
  MACAddress value = 0;
  ConstData rest = text;
  for (int i = 0; i < 5; ++i) {
    const uint32_t dash = rest.PositionOf(static_cast<unsigned char>('-'));
    if (dash == ConstData::NotFound)
      throw NotAMACAddress();
    value = value * 256 + ReadByte(ConstData(rest.Start(), dash));
    rest = ConstData(rest.Start() + dash + 1, rest.End());
  }
  return value * 256 + ReadByte(rest);
}

MACAddress UTextToMACAddress(const UStringRef<UTF8>& text) {
  return TextToMACAddress(ConstData(text.begin(), text.end()));
}
