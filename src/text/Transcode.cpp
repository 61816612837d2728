#include "text/Transcode.h"

namespace {

// Stores 0xFEFF in a unit of the width and looks where a big-endian host keeps 0xFE.
template <class Unit>
bool HostIsBigEndian() {
  Unit unit = 0xFEFF;
  unsigned char bytes[sizeof(Unit)];
  std::memcpy(bytes, &unit, sizeof(Unit));
  return bytes[sizeof(Unit) - 2] == 0xFE;
}

} // namespace

template <>
IANANamedTextEncoding IANAEncodingName<UTF8>(UTF8) {
  return IANANamedTextEncoding(ConstData("UTF-8"));
}

template <>
IANANamedTextEncoding IANAEncodingName<UTF16>(UTF16) {
  return IANANamedTextEncoding(HostIsBigEndian<char16_t>() ? ConstData("UTF-16BE") : ConstData("UTF-16LE"));
}

template <>
IANANamedTextEncoding IANAEncodingName<UTF32>(UTF32) {
  return IANANamedTextEncoding(HostIsBigEndian<uint32_t>() ? ConstData("UTF-32BE") : ConstData("UTF-32LE"));
}
