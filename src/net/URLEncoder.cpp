#include "net/URLEncoder.h"

#include "core/Ascii.h"
#include "text/CharacterSet.h"

namespace {

// The next byte of an encoded text, an escape "%" hex hex taken as the one byte it stands for.
unsigned char NextDecoded(const unsigned char*& p, const unsigned char* end) noexcept {
  if (*p == '%' && end - p >= 3 && Ascii::HexDigits().Contains(p[1]) && Ascii::HexDigits().Contains(p[2])) {
    const unsigned char b =
        static_cast<unsigned char>(Ascii::HexDigitValue(p[1]) * 16 + Ascii::HexDigitValue(p[2]));
    p += 3;
    return b;
  }
  return *p++;
}

} // namespace

void URLEncodedData::DecodeInto(Buffer& out) const {
  URLDecoder decoder;
  ConstBuffer in(EncodingCast<ConstData>(text_));
  decoder(in, out);
  if (!out.IsFull())
    decoder.Flush(out);
}

AutoUString<UTF8> URLEncodedData::DecodedUText() const {
  const uint32_t length = static_cast<uint32_t>(text_.SizeInUnits());
  AutoUString<UTF8> result;
  result.Reset(UTF8(), length, length);
  Buffer out(Data(result.begin(), result.begin() + length));
  DecodeInto(out);
  result.SetEnd(result.begin() + out.WrittenLength());
  return result;
}

AutoUString<UTF8> URLEncodedData::DecodedUTextWithEncoding(const IANANamedTextEncoding& encoding) const {
  const AutoUString<UTF8> bytes = DecodedUText();
  const UStringRef<IANANamedTextEncoding> text(bytes.begin(), bytes.end(), encoding);
  return Transcoder<UTF8, IANANamedTextEncoding>()(text, CharacterSet::SubstituteInvalidCharacters);
}

bool operator==(const URLEncodedData& a, const URLEncodedData& b) noexcept {
  const unsigned char* pa = a.begin();
  const unsigned char* pb = b.begin();
  const unsigned char* const ea = a.IsEmpty() ? pa : a.end();
  const unsigned char* const eb = b.IsEmpty() ? pb : b.end();
  while (pa < ea && pb < eb)
    if (NextDecoded(pa, ea) != NextDecoded(pb, eb))
      return false;
  return pa >= ea && pb >= eb;
}

int Compare(const URLEncodedData& a, const URLEncodedData& b) noexcept {
  const unsigned char* pa = a.begin();
  const unsigned char* pb = b.begin();
  const unsigned char* const ea = a.IsEmpty() ? pa : a.end();
  const unsigned char* const eb = b.IsEmpty() ? pb : b.end();
  while (pa < ea && pb < eb) {
    const int ca = NextDecoded(pa, ea);
    const int cb = NextDecoded(pb, eb);
    if (ca != cb)
      return ca - cb;
  }
  return (pa < ea ? 1 : 0) - (pb < eb ? 1 : 0);
}
