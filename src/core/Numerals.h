#pragma once

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

// Integers as ASCII text: Numeral (any width, any base), the decimal and hexadecimal writers returning inline
// strings, and strict readers. Readers accept only digits (and, for signed results, one leading sign): no
// blank, prefix or trailing byte.

// Thrown by the Read... functions when the text is not a numeral.
class NotANumeral : public DebuggableException {};
// Thrown by the Read... functions when the numeral does not fit the result type.
class NumeralTooLarge : public DebuggableException {};
// A value read from a stream or a file that does not fit the type it is to be held in.
class RequiredValueWouldOverflow : public DebuggableException {};

struct ReadNumeralResult {
  enum Value { Read = 0, NotNumeral = 1, TooLarge = 2 };
};

// The text of one integer in base 2 to 36 (small letters above 9), built at construction.
class Numeral {
public:
  Numeral(unsigned char value, uint32_t base);
  Numeral(signed char value, uint32_t base);
  Numeral(unsigned short value, uint32_t base);
  Numeral(short value, uint32_t base);
  Numeral(unsigned int value, uint32_t base);
  Numeral(int value, uint32_t base);
  Numeral(unsigned long value, uint32_t base);
  Numeral(long value, uint32_t base);
  Numeral(unsigned long long value, uint32_t base);
  Numeral(long long value, uint32_t base);
  // The text points into the object.
  Numeral(const Numeral&) = delete;
  Numeral& operator=(const Numeral&) = delete;

  // "-" for a negative value, "+" for a positive one, a blank for zero.
  static char Sign(int value) noexcept { return value < 0 ? '-' : (value > 0 ? '+' : ' '); }
  static char Sign(long value) noexcept { return value < 0 ? '-' : (value > 0 ? '+' : ' '); }
  static char Sign(long long value) noexcept { return value < 0 ? '-' : (value > 0 ? '+' : ' '); }
  static char Sign(unsigned int value) noexcept { return value > 0 ? '+' : ' '; }
  static char Sign(unsigned long value) noexcept { return value > 0 ? '+' : ' '; }
  static char Sign(unsigned long long value) noexcept { return value > 0 ? '+' : ' '; }
  // "0"-"9", then "a"-"z" for 10-35.
  static char Digit(uint32_t d) noexcept { return static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10)); }

  // Adds "0" digits in front until there are at least width digits (the sign not counted; at most 64).
  void PadTo(uint32_t width) noexcept;

  char SignCharacter() const noexcept { return sign_; }
  bool IsNegative() const noexcept { return negative_; }
  uint32_t DigitCount() const noexcept { return static_cast<uint32_t>(buffer_ + sizeof buffer_ - next_); }
  // The text, with "-" in front when negative; valid while the Numeral exists.
  ConstData Text() const noexcept;
  operator ConstData() const noexcept { return Text(); } // NOLINT: implicit by design
  // One byte holding the text's length, followed by the text.
  operator const unsigned char*() const noexcept { return Text().Start() - 1; } // NOLINT
  AutoUString<UTF8> MakeAutoUTF8String() const;

private:
  void WriteDigits(unsigned long long magnitude, uint32_t base) noexcept;
  void WriteDigits32(uint32_t magnitude, uint32_t base) noexcept;
  template <class Signed>
  void FromSigned(Signed value, uint32_t base) noexcept;
  void Finish() noexcept;

  unsigned char* next_;
  char sign_;
  bool negative_;
  // 64 binary digits of a 64-bit value, a minus sign and the length byte.
  unsigned char buffer_[66];
};

// Decimal digits, at least minDigits of them (leading zeros only to reach it); 0 with minDigits 0 is empty.
// Throws ConstDataCapacityExceeded when minDigits exceeds the capacity.
USAsciiStringOfCapacity<20u> MakeAsciiDecimalNumeral64(unsigned long long value, uint32_t minDigits);
// Small letters.
USAsciiStringOfCapacity<16u> MakeAsciiHexNumeral64(unsigned long long value, uint32_t minDigits);
// "-" and the magnitude's digits for a negative value; minDigits counts digits only.
USAsciiStringOfCapacity<21u> MakeAsciiSignedDecimalNumeral64(long long value, uint32_t minDigits);
USAsciiStringOfCapacity<10u> MakeAsciiDecimalNumeral(uint32_t value, uint32_t minDigits);
USAsciiStringOfCapacity<8u> MakeAsciiHexNumeral(uint32_t value, uint32_t minDigits);
USAsciiStringOfCapacity<11u> MakeAsciiSignedDecimalNumeral(int32_t value, uint32_t minDigits);

// Strict readers. The output is meaningful only for ReadNumeralResult::Read.
ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, unsigned long long& value) noexcept;
ReadNumeralResult::Value TryReadAsciiHexNumeral(ConstData text, unsigned long long& value) noexcept;
// One leading "-" or "+" allowed.
ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, long long& value) noexcept;
ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, uint32_t& value) noexcept;
ReadNumeralResult::Value TryReadAsciiHexNumeral(ConstData text, uint32_t& value) noexcept;
ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, int32_t& value) noexcept;
// 64-bit long and unsigned long, the same as the long long forms.
ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, unsigned long& value) noexcept;
ReadNumeralResult::Value TryReadAsciiHexNumeral(ConstData text, unsigned long& value) noexcept;
ReadNumeralResult::Value TryReadAsciiDecimalNumeral(ConstData text, long& value) noexcept;

// Throw NotANumeral or NumeralTooLarge.
uint32_t ReadAsciiDecimalNumeral(ConstData text);
uint32_t ReadAsciiHexNumeral(ConstData text);
int32_t ReadAsciiSignedDecimalNumeral(ConstData text);
unsigned long long ReadAsciiDecimalNumeral64(ConstData text);
unsigned long long ReadAsciiHexNumeral64(ConstData text);
long long ReadAsciiSignedDecimalNumeral64(ConstData text);

// The value read, or the default for either failure.
uint32_t ReadAsciiDecimalNumeral32WithDefault(ConstData text, uint32_t defaultValue) noexcept;
unsigned long long ReadAsciiDecimalNumeral64WithDefault(ConstData text,
                                                        unsigned long long defaultValue) noexcept;
int32_t ReadAsciiSignedDecimalNumeral32WithDefault(ConstData text, int32_t defaultValue) noexcept;
long long ReadAsciiSignedDecimalNumeral64WithDefault(ConstData text, long long defaultValue) noexcept;
