#include "text/StringUtilities.h"

#include <cstring>

#include "core/Ascii.h"
#include "core/Streams.h"
#include "text/EncodingValidation.h"
#include "text/Transcode.h"

namespace {

using StringUtilitiesDetail::IsAsciiWhiteSpace;

template <class E>
const UnitOf<E>* EndOf(const UStringRef<E>& text) {
  return text.begin() + text.SizeInUnits();
}

// Units of the UTF-8 sequence led by b, by its lead byte alone.
unsigned SequenceLength(uint8_t b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}
unsigned SequenceLength(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF ? 2 : 1;
}

// Offsets at which the characters begin, walked until stop says so.
template <class E, class Stop>
void WalkCharacters(const UStringRef<E>& text, Stop stop) {
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  uint32_t offset = 0, index = 0;
  while (offset < size) {
    if (stop(offset, index))
      return;
    offset += SequenceLength(text.begin()[offset]);
    ++index;
  }
  stop(size, index);
}

template <class E>
uint32_t CharLengthOf(const UStringRef<E>& text) {
  uint32_t count = 0;
  WalkCharacters<E>(text, [&](uint32_t, uint32_t index) {
    count = index;
    return false;
  });
  return count;
}

template <class E>
uint32_t CharBytePositionOf(const UStringRef<E>& text, uint32_t n) {
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  uint32_t result = size;
  WalkCharacters<E>(text, [&](uint32_t offset, uint32_t index) {
    if (index == n) {
      result = offset;
      return true;
    }
    return false;
  });
  // A sequence cut off by the end of the text gives the length.
  if (result < size && result + SequenceLength(text.begin()[result]) > size)
    return size;
  return result;
}

template <class E>
uint32_t CharPosFromOffsetOf(const UStringRef<E>& text, uint32_t offset) {
  uint32_t result = 0;
  WalkCharacters<E>(text, [&](uint32_t begins, uint32_t index) {
    result = index;
    return begins >= offset;
  });
  return result;
}

// 16-bit units in host order, copied so that they are aligned.
std::vector<char16_t> UnitsOf16(const UStringRef<Binary8Bit>& bytes) {
  std::vector<char16_t> units(bytes.SizeInUnits() / 2);
  if (!units.empty())
    std::memcpy(units.data(), bytes.begin(), units.size() * 2);
  return units;
}

template <class E>
AutoUString<E> Copy(const UStringRef<E>& text) {
  return MakeUString<E>(text);
}

// Collects a byte stream into a UTF-8 string.
class Utf8Collector : public DataReceiver {
public:
  explicit Utf8Collector(uint32_t capacity) : result_(capacity) {}
  void Start() override {}
  void Receive(ConstData bytes) override { result_.Add(EncodingCast<UStringRef<UTF8>>(bytes)); }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  AutoUString<UTF8> Finish() { return result_.Finish(); }

private:
  StringUtilitiesDetail::Collector<UTF8> result_;
};

} // namespace

UStringRef<UTF8> TrimLeadingAsciiWhitespace(const UStringRef<UTF8>& text) {
  const uint8_t* b = text.begin();
  const uint8_t* e = EndOf(text);
  while (b != e && IsAsciiWhiteSpace<UTF8>(*b))
    ++b;
  return UStringRef<UTF8>(b, e);
}

UStringRef<UTF8> TrimTrailingAsciiWhitespace(const UStringRef<UTF8>& text) {
  const uint8_t* b = text.begin();
  const uint8_t* e = EndOf(text);
  while (e != b && IsAsciiWhiteSpace<UTF8>(e[-1]))
    --e;
  return UStringRef<UTF8>(b, e);
}

UStringRef<UTF8> TrimToLeadingAsciiWhitespace(const UStringRef<UTF8>& text) {
  const uint8_t* b = text.begin();
  const uint8_t* e = EndOf(text);
  while (b != e && *b < 0x80 && !IsAsciiWhiteSpace<UTF8>(*b))
    ++b;
  return UStringRef<UTF8>(b, e);
}

AutoUString<UTF8> RemoveLineBreaks(const UStringRef<UTF8>& text) {
  Utf8Collector collector(static_cast<uint32_t>(text.SizeInUnits()));
  LineFlattener flattener(LineFlattener::space, collector);
  LineMaker lines(flattener);
  lines.Start();
  lines.Receive(EncodingCast<ConstData>(text));
  lines.ReceiveEnd();
  return collector.Finish();
}

AutoUString<UTF16> RemoveLineBreaks(const UStringRef<UTF16>& text) {
  return Transcode<UTF16, UTF8>(RemoveLineBreaks(Transcode<UTF8, UTF16>(text).Ref()));
}

AutoUString<UTF32> RemoveLineBreaks(const UStringRef<UTF32>& text) {
  return Transcode<UTF32, UTF8>(RemoveLineBreaks(Transcode<UTF8, UTF32>(text).Ref()));
}

uint32_t CharLength(const UStringRef<UTF8>& text) {
  return CharLengthOf<UTF8>(text);
}
uint32_t CharLength(const UStringRef<UTF16>& text) {
  return CharLengthOf<UTF16>(text);
}
uint32_t CharBytePosition(const UStringRef<UTF8>& text, uint32_t n) {
  return CharBytePositionOf<UTF8>(text, n);
}
uint32_t CharBytePosition(const UStringRef<UTF16>& text, uint32_t n) {
  return CharBytePositionOf<UTF16>(text, n);
}
uint32_t CharPosFromOffset(const UStringRef<UTF8>& text, uint32_t offset) {
  return CharPosFromOffsetOf<UTF8>(text, offset);
}
uint32_t CharPosFromOffset(const UStringRef<UTF16>& text, uint32_t offset) {
  return CharPosFromOffsetOf<UTF16>(text, offset);
}

// ---------------------------------------------------------------------------------------------------------------

UTF8StringBuilder& UTF8StringBuilder::operator=(const UStringRef<UTF8>& text) {
  std::vector<uint8_t> copy(text.begin(), EndOf(text)); // text may view this builder
  bytes_.swap(copy);
  return *this;
}

UTF8StringBuilder& UTF8StringBuilder::operator+=(const UStringRef<UTF8>& text) {
  const std::vector<uint8_t> copy(text.begin(), EndOf(text));
  bytes_.insert(bytes_.end(), copy.begin(), copy.end());
  return *this;
}

UStringRef<UTF8> UTF8StringBuilder::Ref() const {
  if (bytes_.empty())
    return UStringRef<UTF8>();
  return UStringRef<UTF8>(bytes_.data(), bytes_.data() + bytes_.size());
}

// ---------------------------------------------------------------------------------------------------------------

bool IsUTF8(const UStringRef<Binary8Bit>& bytes) {
  if (bytes.IsEmpty())
    return true;
  // The same strict rules as the transcoder, without building the UTF-16 text.
  return ValidateEncoding(UStringRef<UTF8>(bytes.begin(), EndOf(bytes))).IsSuccess();
}

bool IsUTF16(const UStringRef<Binary8Bit>& bytes) {
  if (bytes.IsEmpty())
    return true;
  if (bytes.SizeInUnits() % 2 != 0)
    return false;
  try {
    const std::vector<char16_t> units = UnitsOf16(bytes);
    Transcode<UTF8, UTF16>(UStringRef<UTF16>(units.data(), units.data() + units.size()));
    return true;
  } catch (...) {
    return false;
  }
}

UStringRef<UTF8> MakeUTF8Ref(const UStringRef<Binary8Bit>& bytes) {
  if (!IsUTF8(bytes))
    throw UnrepresentableBinaryStringU8();
  return UStringRef<UTF8>(bytes.begin(), EndOf(bytes));
}

UStringRef<UTF16> MakeUTF16Ref(const UStringRef<Binary8Bit>& bytes) {
  if (!IsUTF16(bytes))
    throw UnrepresentableBinaryStringU16();
  const char16_t* b = reinterpret_cast<const char16_t*>(bytes.begin());
  return UStringRef<UTF16>(b, b + bytes.SizeInUnits() / 2);
}

AutoUString<UTF8> ToUTF8(const UStringRef<Binary8Bit>& bytes) {
  return Copy<UTF8>(MakeUTF8Ref(bytes));
}

AutoUString<UTF16> ToUTF16(const UStringRef<Binary8Bit>& bytes) {
  if (!IsUTF16(bytes))
    throw UnrepresentableBinaryStringU16();
  const std::vector<char16_t> units = UnitsOf16(bytes);
  return Copy<UTF16>(UStringRef<UTF16>(units.data(), units.data() + units.size()));
}

AutoUString<UTF8> ConvertFromUTF16(const UStringRef<Binary8Bit>& bytes) {
  if (bytes.IsEmpty())
    return AutoUString<UTF8>();
  // An odd count cannot be UTF-16; reported like any other decoding failure.
  if (bytes.SizeInUnits() % 2 != 0)
    throw BinaryManipulationNotSupported();
  try {
    const std::vector<char16_t> units = UnitsOf16(bytes);
    return Transcode<UTF8, UTF16>(UStringRef<UTF16>(units.data(), units.data() + units.size()));
  } catch (const InvalidTextEncoding&) {
    throw BinaryManipulationNotSupported();
  }
}

AutoUString<Binary8Bit> ToBinary8Bit(const UStringRef<UTF16>& text) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(text.begin());
  return Copy<Binary8Bit>(UStringRef<Binary8Bit>(b, b + text.SizeInBytes()));
}

UStringRef<Binary8Bit> MakeBinary8Bit8Ref(const UStringRef<UTF8>& text) {
  return UStringRef<Binary8Bit>(text.begin(), EndOf(text));
}

AutoNullTerminated<Local8Bit> MakeBinaryLocalString(const UStringRef<Binary8Bit>& bytes) {
  const char* b = reinterpret_cast<const char*>(bytes.begin());
  return AutoNullTerminated<Local8Bit>(
      MakeUString<Local8Bit>(UStringRef<Local8Bit>(b, b + bytes.SizeInUnits())), false);
}

AutoUString<UTF8> MakeHexFromBinary8Bit(const UStringRef<Binary8Bit>& bytes) {
  StringUtilitiesDetail::Collector<UTF8> result(uint64_t(bytes.SizeInUnits()) * 2);
  for (const uint8_t* p = bytes.begin(); p != EndOf(bytes); ++p) {
    const uint8_t digits[2] = {Ascii::HexDigit(*p >> 4), Ascii::HexDigit(*p & 0x0F)};
    result.Add(UStringRef<UTF8>(digits, digits + 2));
  }
  return result.Finish();
}

AutoUString<Binary8Bit> MakeBinary8BitFromHex(const UStringRef<UTF8>& text) {
  const size_t size = text.SizeInUnits();
  if (size % 2 != 0)
    throw NotValidHEX();
  StringUtilitiesDetail::Collector<Binary8Bit> result(size / 2);
  for (size_t i = 0; i < size; i += 2) {
    const uint8_t high = text.begin()[i], low = text.begin()[i + 1];
    if (!Ascii::HexDigits().Contains(high) || !Ascii::HexDigits().Contains(low))
      throw NotValidHEX();
    const uint8_t byte = static_cast<uint8_t>(Ascii::HexDigitValue(high) * 16 + Ascii::HexDigitValue(low));
    result.Add(UStringRef<Binary8Bit>(&byte, &byte + 1));
  }
  return result.Finish();
}
