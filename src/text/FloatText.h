#pragma once

// Decimal text of doubles at a resolution (the smallest difference that
// matters), and reading such text back with the resolution its digits imply.

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"

class TooLargeForStandardNotation : public DebuggableException {};
class NotAFloatingPoint : public DebuggableException {};

struct ReadAsciiFloatingPoint_Result {
  // Bits of flags.
  static constexpr uint32_t kOutOfRange = 1u; // set with either of the two below
  static constexpr uint32_t kUnderflow = 4u;  // written digits vanished to zero or a subnormal
  static constexpr uint32_t kOverflow = 8u;   // the digits gave a value that is not finite

  double value = 0.0;
  double resolution = 1.0;
  uint32_t flags = 0;
};

// Zero, a negative or a NaN resolution ask for the finest one the value allows.
// Throws TooLargeForStandardNotation for finite magnitudes of 10^15 and more.
USAsciiStringOfCapacity<24u> StandardNotation(double value, double resolution);
USAsciiStringOfCapacity<24u> ScientificNotation(double value, double resolution);
// Standard notation where it can show the value, scientific otherwise; never
// throws for a finite value.
USAsciiStringOfCapacity<24u> MakeAsciiFloatingPoint(double value, double resolution);
// The shortest text at the finest resolution (trailing zeros dropped).
USAsciiStringOfCapacity<24u> MakeAsciiFloatingPoint(double value);

// Throws NotAFloatingPoint.
ReadAsciiFloatingPoint_Result ReadAsciiFloatingPoint(ConstData text);

// The first run of decimal digits anywhere in the text, or 0 when there is none
// or it does not fit; everything around the run (a minus sign too) is ignored.
uint32_t StringEatingReadNumeral(const char* text);
uint64_t StringEatingReadNumeral64(const char* text);
uint32_t UStringEatingReadNumeral(const UStringRef<UTF8>& text);
uint64_t UStringEatingReadNumeral64(const UStringRef<UTF8>& text);

namespace FloatText {
// Gap between |x| and the next smaller double, at least the smallest normal double.
double FloatingPointSpacing(double x);
// Exponent k of the coarsest decimal place 10^k shown at this resolution.
int FloatingPointDecimalExponent(double x, double resolution);
USAsciiStringOfCapacity<24u> NonFiniteFloatingPointText(double x);
} // namespace FloatText
