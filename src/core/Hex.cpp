#include "core/Hex.h"

#include <algorithm>

#include "core/Ascii.h"

unsigned char HexEncoder::Digit1(unsigned char b) noexcept {
  return Ascii::HexDigit(b >> 4);
}
unsigned char HexEncoder::Digit0(unsigned char b) noexcept {
  return Ascii::HexDigit(b & 0x0Fu);
}

void HexEncoder::operator()(ConstBuffer& in, Buffer& out) {
  if (pending_ != 0) {
    if (out.IsFull())
      return;
    out.Put(pending_);
    pending_ = 0;
  }
  static constexpr char digits[] = "0123456789abcdef";
  const uint32_t n = std::min(out.FreeLength() / 2, in.RemainingLength());
  const unsigned char* from = in.Next();
  unsigned char* to = out.Next();
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char b = from[i];
    to[2 * i] = static_cast<unsigned char>(digits[b >> 4]);
    to[2 * i + 1] = static_cast<unsigned char>(digits[b & 0x0Fu]);
  }
  in.Advance(n);
  out.Advance(2 * n);
  if (in.IsEmpty() || out.IsFull())
    return;
  const unsigned char b = in.Get();
  out.Put(Digit1(b));
  pending_ = Digit0(b);
}

void HexEncoder::Flush(Buffer& out) {
  if (pending_ != 0 && !out.IsFull()) {
    out.Put(pending_);
    pending_ = 0;
  }
}

unsigned char HexDecoder::GetFiltered(ConstBuffer& in, const ByteSet& set) {
  if (in.IsEmpty())
    return 0;
  const unsigned char b = in.Get();
  if (!set.Contains(b))
    throw InvalidHexDigit();
  return b;
}

unsigned char HexDecoder::Decode(unsigned char high, unsigned char low) noexcept {
  return static_cast<unsigned char>(Ascii::HexDigitValue(high) * 16 + Ascii::HexDigitValue(low));
}

void HexDecoder::operator()(ConstBuffer& in, Buffer& out) {
  const ByteSet& set = Ascii::HexDigits();
  if (pending_ == 0)
    pending_ = GetFiltered(in, set);
  while (pending_ != 0) {
    if (out.IsFull())
      return;
    const unsigned char second = GetFiltered(in, set);
    if (second == 0)
      return;
    out.Put(Decode(pending_, second));
    pending_ = GetFiltered(in, set);
  }
}

void HexDecoder::Flush(Buffer&) {
  if (pending_ != 0)
    throw InvalidHexDigit();
}

std::string HexEncode(ConstData data) {
  HexEncoder encoder;
  return ApplyFilter(data, encoder);
}

AutoUString<UTF8> HexEncodeU(ConstData data) {
  const std::string text = HexEncode(data);
  return MakeUString(EncodingCast<UStringRef<UTF8>>(text));
}

std::string HexDecode(ConstData data) {
  HexDecoder decoder;
  return ApplyFilter(data, decoder);
}
