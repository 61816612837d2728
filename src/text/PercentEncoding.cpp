#include "text/PercentEncoding.h"

#include "text/URLEncoding.h"

namespace {

bool IsHexDigit(unsigned char b) noexcept {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

} // namespace

uint32_t PercentEncodedLength(const unsigned char* begin, const unsigned char* end, const ByteSet& keep) {
  uint32_t length = 0;
  for (const unsigned char* p = begin; p < end; ++p)
    length += keep.Contains(*p) ? 1u : 3u;
  return length;
}

uint32_t PercentDecodedLength(const unsigned char* begin, const unsigned char* end) {
  uint32_t length = 0;
  for (const unsigned char* p = begin; p < end; ++length) {
    if (*p == '%' && end - p >= 3 && IsHexDigit(p[1]) && IsHexDigit(p[2]))
      p += 3;
    else
      ++p;
  }
  return length;
}

AutoUString<UTF8> PercentEncodeUTF8(const UStringRef<UTF8>& text, const ByteSet& keep) {
  if (text.IsEmpty())
    return AutoUString<UTF8>();
  const uint32_t length = PercentEncodedLength(text.begin(), text.end(), keep);
  AutoUString<UTF8> result;
  result.Reset(UTF8(), length, length);
  Buffer out(Data(result.begin(), result.begin() + length));
  URLEncoder encoder(keep);
  ConstBuffer in(EncodingCast<ConstData>(text));
  encoder(in, out);
  encoder.Flush(out);
  result.SetEnd(result.begin() + out.WrittenLength());
  return result;
}

AutoUString<UTF8> PercentDecodeUTF8(const UStringRef<UTF8>& text) {
  if (text.IsEmpty())
    return AutoUString<UTF8>();
  // Decoding never lengthens the text.
  const uint32_t length = static_cast<uint32_t>(text.SizeInUnits());
  AutoUString<UTF8> result;
  result.Reset(UTF8(), length, length);
  Buffer out(Data(result.begin(), result.begin() + length));
  URLDecoder decoder;
  ConstBuffer in(EncodingCast<ConstData>(text));
  decoder(in, out);
  decoder.Flush(out);
  result.SetEnd(result.begin() + out.WrittenLength());
  return result;
}
