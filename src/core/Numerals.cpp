/*
 * Converts integers to ASCII numerals and back. A Numeral builds its digits from the end of its
 * own buffer towards the front, then puts the sign and a length byte before them, so its text is a
 * view and needs no copy. The Make functions return fixed-capacity strings and share one digit
 * loop. The readers share one unsigned 64-bit loop; signed and narrower forms add sign handling
 * and a range check on top, and report an outcome. The Read functions turn a failed outcome into
 * an exception, or into the caller's default in the WithDefault forms.
 */
#include "core/Numerals.h"

#include "core/Arithmetic.h"
#include "core/Ascii.h"

// ---- Numeral

void Numeral::WriteDigits(unsigned long long magnitude, uint32_t base) noexcept {
  // The loop body runs before the test, so zero yields one digit. Digits come out lowest first,
  // which is why next_ moves backwards.
  do {
    *--next_ = static_cast<unsigned char>(Digit(static_cast<uint32_t>(magnitude % base)));
    magnitude /= base;
  } while (magnitude != 0);
}

// Gives the same digits as WriteDigits but divides in 32 bits; the constructors for char, short
// and int magnitudes without sign use it.
void Numeral::WriteDigits32(uint32_t magnitude, uint32_t base) noexcept {
  do {
    *--next_ = static_cast<unsigned char>(Digit(magnitude % base));
    magnitude /= base;
  } while (magnitude != 0);
}

template <class Signed>
void Numeral::FromSigned(Signed value, uint32_t base) noexcept {
  // Widening first lets one path serve all signed types: a signed char of -128 becomes a magnitude
  // of 128, which its own type could not hold.
  const long long wide = value;
  sign_ = Sign(wide);
  negative_ = wide < 0;
  // Two's-complement negation in 64 bits: the most negative value keeps its magnitude.
  const unsigned long long magnitude =
      negative_ ? 0ull - static_cast<unsigned long long>(wide) : static_cast<unsigned long long>(wide);
  // negative_ must be set by now, because Finish reads it to place the minus sign.
  WriteDigits(magnitude, base);
  Finish();
}

// The minus sign and the length byte sit in front of the digits, so both conversions are plain views.
void Numeral::Finish() noexcept {
  // Works on a copy, so next_ stays on the first digit and Finish can run again after padding. For
  // -42, next_ points at '4', the minus sits one byte before it, and the byte before that holds
  // the length 3. Two bytes in front of the digits must therefore be free.
  unsigned char* text = next_;
  if (negative_)
    *--text = '-';
  text[-1] = static_cast<unsigned char>(buffer_ + sizeof buffer_ - text);
}

// next_ starts one past the end of the buffer, and each digit steps back before it is stored.
// Finish has to follow the digits, since the length is measured from where they begin.
#define QRN_UNSIGNED_NUMERAL(Type, Write)                                                                    \
  Numeral::Numeral(Type value, uint32_t base)                                                                \
      : next_(buffer_ + sizeof buffer_), sign_(Sign(value)), negative_(false), buffer_{} {                   \
    Write(value, base);                                                                                      \
    Finish();                                                                                                \
  }

QRN_UNSIGNED_NUMERAL(unsigned char, WriteDigits32)
QRN_UNSIGNED_NUMERAL(unsigned short, WriteDigits32)
QRN_UNSIGNED_NUMERAL(unsigned int, WriteDigits32)
QRN_UNSIGNED_NUMERAL(unsigned long, WriteDigits)
QRN_UNSIGNED_NUMERAL(unsigned long long, WriteDigits)
#undef QRN_UNSIGNED_NUMERAL

#define QRN_SIGNED_NUMERAL(Type)                                                                             \
  Numeral::Numeral(Type value, uint32_t base)                                                                \
      : next_(buffer_ + sizeof buffer_), sign_(' '), negative_(false), buffer_{} {                           \
    FromSigned(value, base);                                                                                 \
  }

QRN_SIGNED_NUMERAL(signed char)
QRN_SIGNED_NUMERAL(short)
QRN_SIGNED_NUMERAL(int)
QRN_SIGNED_NUMERAL(long)
QRN_SIGNED_NUMERAL(long long)
#undef QRN_SIGNED_NUMERAL

void Numeral::PadTo(uint32_t width) noexcept {
  // The width counts digits without the minus sign, and 64 digits are what a 64-bit value needs in
  // base 2.
  if (width > 64)
    width = 64;
  // The zeros overwrite the old minus sign and length byte, and Finish writes both anew: -42
  // padded to 4 becomes "-0042" with length 5. A numeral that is already wide enough keeps its
  // text.
  while (DigitCount() < width)
    *--next_ = '0';
  Finish();
}

// The view points into this object's buffer, so it must not be used after the Numeral is gone, and
// PadTo makes an earlier view stale.
ConstData Numeral::Text() const noexcept {
  const unsigned char* end = buffer_ + sizeof buffer_;
  return ConstData(negative_ ? next_ - 1 : next_, end);
}

AutoUString<UTF8> Numeral::MakeAutoUTF8String() const {
  AutoUString<UTF8> text;
  text += EncodingCast<UStringRef<UTF8>>(Text());
  return text;
}

// ---- writers

namespace {

// Digits written from the back of a local buffer of the result's capacity; more than that is refused.
template <uint32_t Capacity>
USAsciiStringOfCapacity<Capacity> Digits(unsigned long long value, uint32_t minDigits, uint32_t base) {
  unsigned char digits[Capacity];
  unsigned char* next = digits + Capacity;
  uint32_t written = 0;
  // Once the value is used up, the remainder is zero and the loop goes on as padding: 42 with
  // minDigits 4 gives "0042". Zero with minDigits 0 gives the empty text.
  while (value != 0 || written < minDigits) {
    if (written == Capacity)
      throw ConstDataCapacityExceeded();
    *--next = Ascii::HexDigit(static_cast<uint32_t>(value % base));
    value /= base;
    ++written;
  }
  return USAsciiStringOfCapacity<Capacity>(ConstData(next, digits + Capacity));
}

} // namespace

// The largest value, 18446744073709551615, has exactly 20 digits, so only a minDigits above 20 can
// throw.
USAsciiStringOfCapacity<20u> MakeAsciiDecimalNumeral64(unsigned long long value, uint32_t minDigits) {
  return Digits<20u>(value, minDigits, 10);
}

// Four bits to a digit make 16 digits enough for any value; a larger minDigits throws.
USAsciiStringOfCapacity<16u> MakeAsciiHexNumeral64(unsigned long long value, uint32_t minDigits) {
  return Digits<16u>(value, minDigits, 16);
}

USAsciiStringOfCapacity<21u> MakeAsciiSignedDecimalNumeral64(long long value, uint32_t minDigits) {
  if (value >= 0)
    return USAsciiStringOfCapacity<21u>(
        MakeAsciiDecimalNumeral64(static_cast<unsigned long long>(value), minDigits));
  // Negating as unsigned also works for the lowest value, whose magnitude 9223372036854775808 has
  // no positive long long. minDigits leaves the minus out of its count: -5 with 3 gives "-005".
  const auto magnitude = MakeAsciiDecimalNumeral64(0ull - static_cast<unsigned long long>(value), minDigits);
  return USAsciiStringOfCapacity<21u>(MakeRope("-", magnitude.AsConstData()));
}

// A 32-bit value has at most ten digits (4294967295), so only a minDigits above 10 makes a text
// longer than this capacity.
USAsciiStringOfCapacity<10u> MakeAsciiDecimalNumeral(uint32_t value, uint32_t minDigits) {
  return USAsciiStringOfCapacity<10u>(MakeAsciiDecimalNumeral64(value, minDigits));
}

USAsciiStringOfCapacity<8u> MakeAsciiHexNumeral(uint32_t value, uint32_t minDigits) {
  return USAsciiStringOfCapacity<8u>(MakeAsciiHexNumeral64(value, minDigits));
}

// Eleven bytes hold the longest unpadded case, "-2147483648".
USAsciiStringOfCapacity<11u> MakeAsciiSignedDecimalNumeral(int32_t value, uint32_t minDigits) {
  return USAsciiStringOfCapacity<11u>(MakeAsciiSignedDecimalNumeral64(value, minDigits));
}

// ---- readers

namespace {

// The overflow test for each byte comes before the test that it is a digit.
ReadNumeralResult::Value ReadUnsigned(ConstData text, unsigned long long& value, unsigned long long base,
                                      const ByteSet& digits) noexcept {
  // Returns before value is touched; every later failure can leave a partial result in it. "12x"
  // leaves 120, so callers must go by the outcome.
  if (text.IsEmpty())
    return ReadNumeralResult::NotNumeral;
  value = 0;
  for (unsigned char b : text) {
    // Because of this order, a stray byte after 18446744073709551615 gives TooLarge, while "12x"
    // gives NotNumeral.
    if (!CanMultiply(value, base))
      return ReadNumeralResult::TooLarge;
    value *= base;
    if (!digits.Contains(b))
      return ReadNumeralResult::NotNumeral;
    // The hex lookup serves base 10 too, as the digit set has already refused letters there.
    const unsigned long long digit = Ascii::HexDigitValue(b);
    // For 18446744073709551616 the multiplication still fits, giving 18446744073709551610, and
    // adding the 6 fails here.
    if (!CanAdd(value, digit))
      return ReadNumeralResult::TooLarge;
    value += digit;
  }
  return ReadNumeralResult::Read;
}

// The magnitude of the lowest long long, one more than that of the highest.
constexpr unsigned long long twoTo63 = 1ull << 63;

// Writes value only when the outcome is Read. Each use pairs types of the same signedness, so the
// range comparisons mix no signed and unsigned operands.
template <class Narrow, class Wide>
ReadNumeralResult::Value Narrowed(ReadNumeralResult::Value outcome, Wide wide, Narrow& value) noexcept {
  if (outcome != ReadNumeralResult::Read)
    return outcome;
  if (wide < std::numeric_limits<Narrow>::min() || wide > std::numeric_limits<Narrow>::max())
    return ReadNumeralResult::TooLarge;
  value = static_cast<Narrow>(wide);
  return ReadNumeralResult::Read;
}

// Passes the value through on Read, so the throwing readers stay one call each.
template <class T>
T OrThrow(ReadNumeralResult::Value outcome, T value) {
  if (outcome == ReadNumeralResult::NotNumeral)
    throw NotANumeral();
  if (outcome == ReadNumeralResult::TooLarge)
    throw NumeralTooLarge();
  return value;
}

} // namespace

ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, unsigned long long& value) noexcept {
  return ReadUnsigned(text, value, 10, Ascii::Numeric());
}

ReadNumeralResult::Value TryReadAsciiHexNumeral(ConstData text, unsigned long long& value) noexcept {
  return ReadUnsigned(text, value, 16, Ascii::HexDigits());
}

ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, long long& value) noexcept {
  if (text.IsEmpty())
    return ReadNumeralResult::NotNumeral;
  const unsigned char first = text[0];
  const bool minus = first == '-';
  // One leading sign is taken off and the unsigned reader sees the rest, which accepts no sign
  // itself: "-" leaves an empty text and "+-5" a stray '-', both NotNumeral.
  const ConstData digits = (minus || first == '+') ? ConstData(text.Start() + 1, text.End()) : text;
  unsigned long long magnitude = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(digits, magnitude);
  if (outcome != ReadNumeralResult::Read)
    return outcome;
  if (magnitude < twoTo63) {
    value = minus ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return ReadNumeralResult::Read;
  }
  // The lowest value gets its own branch because its magnitude cannot be cast to a positive long
  // long and then negated.
  if (minus && magnitude == twoTo63) {
    value = std::numeric_limits<long long>::min();
    return ReadNumeralResult::Read;
  }
  return ReadNumeralResult::TooLarge;
}

ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, uint32_t& value) noexcept {
  // The type of wide picks the overload: unsigned long long selects the reader that refuses any
  // sign, so "+5" is NotNumeral here.
  unsigned long long wide = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, wide);
  return Narrowed(outcome, wide, value);
}

ReadNumeralResult::Value TryReadAsciiHexNumeral(ConstData text, uint32_t& value) noexcept {
  unsigned long long wide = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiHexNumeral(text, wide);
  return Narrowed(outcome, wide, value);
}

ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, int32_t& value) noexcept {
  // A long long selects the reader that accepts a sign; the range check then turns 2147483648 into
  // TooLarge but lets -2147483648 through.
  long long wide = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, wide);
  return Narrowed(outcome, wide, value);
}

// The width of unsigned long depends on the platform: where it has 64 bits, the range check in
// Narrowed cannot fail.
ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, unsigned long& value) noexcept {
  unsigned long long wide = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, wide);
  return Narrowed(outcome, wide, value);
}

ReadNumeralResult::Value TryReadAsciiHexNumeral(ConstData text, unsigned long& value) noexcept {
  unsigned long long wide = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiHexNumeral(text, wide);
  return Narrowed(outcome, wide, value);
}

ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, long& value) noexcept {
  long long wide = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, wide);
  return Narrowed(outcome, wide, value);
}

// Throws NotANumeral for empty or malformed text and NumeralTooLarge above 4294967295.
uint32_t ReadAsciiDecimalNumeral(ConstData text) {
  uint32_t value = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, value);
  return OrThrow(outcome, value);
}

uint32_t ReadAsciiHexNumeral(ConstData text) {
  uint32_t value = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiHexNumeral(text, value);
  return OrThrow(outcome, value);
}

int32_t ReadAsciiSignedDecimalNumeral(ConstData text) {
  int32_t value = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, value);
  return OrThrow(outcome, value);
}

unsigned long long ReadAsciiDecimalNumeral64(ConstData text) {
  unsigned long long value = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, value);
  return OrThrow(outcome, value);
}

unsigned long long ReadAsciiHexNumeral64(ConstData text) {
  unsigned long long value = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiHexNumeral(text, value);
  return OrThrow(outcome, value);
}

// Takes an optional leading sign and throws the same two exceptions as the unsigned form.
long long ReadAsciiSignedDecimalNumeral64(ConstData text) {
  long long value = 0;
  const ReadNumeralResult::Value outcome = TryReadAsciiDecimalNumeral(text, value);
  return OrThrow(outcome, value);
}

// Empty, malformed and too large texts all give the default. The outcome decides, not the value,
// so "0" gives 0 even when the default differs.
uint32_t ReadAsciiDecimalNumeral32WithDefault(ConstData text, uint32_t defaultValue) noexcept {
  uint32_t value = 0;
  return TryReadAsciiDecimalNumeral(text, value) == ReadNumeralResult::Read ? value : defaultValue;
}

unsigned long long ReadAsciiDecimalNumeral64WithDefault(ConstData text,
                                                        unsigned long long defaultValue) noexcept {
  unsigned long long value = 0;
  // Testing the outcome also discards the partial value that a failed 64-bit read leaves behind.
  return TryReadAsciiDecimalNumeral(text, value) == ReadNumeralResult::Read ? value : defaultValue;
}

int32_t ReadAsciiSignedDecimalNumeral32WithDefault(ConstData text, int32_t defaultValue) noexcept {
  int32_t value = 0;
  return TryReadAsciiDecimalNumeral(text, value) == ReadNumeralResult::Read ? value : defaultValue;
}

// 9223372036854775808 is one too large and gives the default, while the same digits after a minus
// give the lowest long long.
long long ReadAsciiSignedDecimalNumeral64WithDefault(ConstData text, long long defaultValue) noexcept {
  long long value = 0;
  return TryReadAsciiDecimalNumeral(text, value) == ReadNumeralResult::Read ? value : defaultValue;
}
