#include "httpserver/ByteRange.h"

#include "core/Ascii.h"
#include "core/Numerals.h"

ByteRange ByteRangeFromRequest(const HTTPHeaders& headers) {
  ByteRange range = kWholeFile;
  const auto field = headers.find(U8("Range"));
  if (field == headers.end())
    return range;
  const UStringRef<UTF8> value = field.Value();
  const UStringRef<UTF8> prefix = U8("bytes=");
  if (value.SizeInUnits() < prefix.SizeInUnits() ||
      UStringRef<UTF8>(value.begin(), value.begin() + prefix.SizeInUnits()) != prefix)
    return range;
  const unsigned char* const start = value.begin() + prefix.SizeInUnits();
  const unsigned char* dash = start;
  while (dash != value.end() && *dash != '-')
    ++dash;
  if (dash == value.end())
    return range;
  range.first = ReadAsciiDecimalNumeral64(Trim(ConstData(start, dash), Ascii::LinearWhiteSpace()));
  const ConstData after = Trim(ConstData(dash + 1, value.end()), Ascii::LinearWhiteSpace());
  if (after.Length() != 0)
    range.second = ReadAsciiDecimalNumeral64(after);
  if (range.first > range.second)
    throw InvalidRange();
  return range;
}

ByteRange UsableByteRange(const HTTPHeaders& headers) noexcept {
  try {
    return ByteRangeFromRequest(headers);
  } catch (...) {
    return kWholeFile;
  }
}
