#include "text/PercentEncoding.h"

#include "text/URLEncoding.h"

namespace {

bool IsHexDigit(unsigned char b) noexcept {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

// Runs the filter once over the whole input into out, then flushes it; returns the bytes written.
uint32_t Filter(DataFilter& filter, ConstData in, Data out) {
  Buffer buffer(out);
  ConstBuffer input(in);
  filter(input, buffer);
  filter.Flush(buffer);
  return buffer.WrittenLength();
}

template <class E>
AutoUString<E> Encoded(ConstData in, const ByteSet& keep, const E& encoding) {
  const uint32_t length = PercentEncodedLength(in.Start(), in.End(), keep);
  AutoUString<E> result;
  result.Reset(encoding, length, length);
  URLEncoder encoder(keep);
  const uint32_t written = Filter(encoder, in, Data(result.begin(), result.begin() + length));
  result.SetEnd(result.begin() + written);
  return result;
}

template <class E>
AutoUString<E> Decoded(ConstData in, const E& encoding) {
  // Decoding never lengthens the text.
  const uint32_t length = in.Length();
  AutoUString<E> result;
  result.Reset(encoding, length, length);
  URLDecoder decoder;
  const uint32_t written = Filter(decoder, in, Data(result.begin(), result.begin() + length));
  result.SetEnd(result.begin() + written);
  return result;
}

std::string ToString(ConstData bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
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

std::string PercentEncode(ConstData bytes, const ByteSet& keep) {
  if (bytes.Length() == 0)
    return std::string();
  AutoUString<UTF8> encoded = Encoded(bytes, keep, UTF8());
  return ToString(EncodingCast<ConstData>(encoded.Ref()));
}

std::string PercentDecode(ConstData bytes) {
  if (bytes.Length() == 0)
    return std::string();
  AutoUString<UTF8> decoded = Decoded(bytes, UTF8());
  return ToString(EncodingCast<ConstData>(decoded.Ref()));
}

AutoUString<UTF8> PercentEncodeUTF8(const UStringRef<UTF8>& text, const ByteSet& keep) {
  if (text.IsEmpty())
    return AutoUString<UTF8>();
  return Encoded(EncodingCast<ConstData>(text), keep, UTF8());
}

AutoUString<UTF8> PercentDecodeUTF8(const UStringRef<UTF8>& text) {
  if (text.IsEmpty())
    return AutoUString<UTF8>();
  return Decoded(EncodingCast<ConstData>(text), UTF8());
}

AutoUString<IANANamedTextEncoding> PercentEncodeNamed(const UStringRef<IANANamedTextEncoding>& text,
                                                      const ByteSet& keep) {
  if (text.IsEmpty())
    return AutoUString<IANANamedTextEncoding>();
  return Encoded(EncodingCast<ConstData>(text), keep, text.Encoding());
}

AutoUString<IANANamedTextEncoding> PercentDecodeNamed(const UStringRef<IANANamedTextEncoding>& text) {
  if (text.IsEmpty())
    return AutoUString<IANANamedTextEncoding>();
  return Decoded(EncodingCast<ConstData>(text), text.Encoding());
}

AutoUString<UTF8> PercentEncodeToUTF8WithEncoding(const UStringRef<UTF8>& text,
                                                  const IANANamedTextEncoding& encoding, const ByteSet& keep,
                                                  CharacterSet::InvalidCharacterAction action) {
  if (text.IsEmpty())
    return AutoUString<UTF8>();
  AutoUString<IANANamedTextEncoding> converted =
      Transcoder<IANANamedTextEncoding, UTF8>(encoding)(text, action);
  return Encoded(EncodingCast<ConstData>(converted.Ref()), keep, UTF8());
}

AutoUString<UTF8> PercentDecodeToUTF8WithEncoding(const UStringRef<UTF8>& text,
                                                  const IANANamedTextEncoding& encoding,
                                                  CharacterSet::InvalidCharacterAction action) {
  if (text.IsEmpty())
    return AutoUString<UTF8>();
  AutoUString<IANANamedTextEncoding> decoded = Decoded(EncodingCast<ConstData>(text), encoding);
  return Transcoder<UTF8, IANANamedTextEncoding>()(decoded.Ref(), action);
}

AutoUString<IANANamedTextEncoding> PercentEncodedUTF8ToEncoding(const UStringRef<UTF8>& text,
                                                                const IANANamedTextEncoding& encoding,
                                                                CharacterSet::InvalidCharacterAction action) {
  AutoUString<IANANamedTextEncoding> result(encoding);
  if (text.IsEmpty())
    return result;
  const Transcoder<IANANamedTextEncoding, UTF8> toEncoding(encoding);
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = text.begin();
  const unsigned char* const end = text.end();
  while (p < end) {
    const unsigned char* percent = p;
    while (percent < end && *percent != '%')
      ++percent;
    if (percent > p)
      result += toEncoding(UStringRef<UTF8>(p, percent), action).Ref();
    if (percent == end)
      break;
    // The run of escapes: steps of 3 while a "%" stands at the position, never past the end.
    const unsigned char* runEnd = percent;
    while (runEnd < end && *runEnd == '%')
      runEnd = end - runEnd > 3 ? runEnd + 3 : end;
    AutoUString<UTF8> bytes = PercentDecodeUTF8(UStringRef<UTF8>(percent, runEnd));
    AutoUString<IANANamedTextEncoding> converted =
        toEncoding(bytes.Ref(), CharacterSet::SubstituteInvalidCharacters);
    AutoUString<IANANamedTextEncoding> escaped;
    const uint32_t n = converted.SizeInUnits();
    escaped.Reset(encoding, 3 * n, 3 * n);
    unsigned char* out = escaped.begin();
    for (unsigned char b : converted.Ref()) {
      *out++ = '%';
      *out++ = static_cast<unsigned char>(kHex[b >> 4]);
      *out++ = static_cast<unsigned char>(kHex[b & 15]);
    }
    result += escaped.Ref();
    p = runEnd;
  }
  return result;
}
