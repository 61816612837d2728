#include "text/FloatText.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/Numerals.h"

namespace {

// The text is composed on the stack and copied once into the result.
class TextBuffer {
public:
  void Append(ConstData d) {
    for (uint32_t i = 0; i < d.Length() && length_ < sizeof(bytes_); ++i)
      bytes_[length_++] = d[i];
  }
  void Append(char c) {
    if (length_ < sizeof(bytes_))
      bytes_[length_++] = static_cast<unsigned char>(c);
  }
  void AppendRepeated(char c, int count) {
    for (int i = 0; i < count; ++i)
      Append(c);
  }
  void AppendDecimal(uint64_t n, unsigned minDigits) {
    // min(minDigits, 20): a wider request is a fraction of at most 14 digits, so never happens.
    Append(MakeAsciiDecimalNumeral64(n, minDigits > 20 ? 20 : minDigits).AsConstData());
  }
  ConstData Content() const { return ConstData(bytes_, length_); }
  USAsciiStringOfCapacity<24u> Result() const { return USAsciiStringOfCapacity<24u>(Content()); }

private:
  unsigned char bytes_[24];
  uint32_t length_ = 0;
};

double PowerOfTen(int e) {
  return std::pow(10.0, e);
}

// floor(log10(m)) for a finite m > 0, corrected where log10 rounds across a
// power of ten (log10(999999999999999.0) is 15.0), so that the digit count of
// the integer part is right.
int DecimalExponentOf(double m) {
  int l = static_cast<int>(std::floor(std::log10(m)));
  if (l > -300 && l < 300) {
    if (PowerOfTen(l) > m)
      --l;
    else if (PowerOfTen(l + 1) <= m)
      ++l;
  }
  return l;
}

} // namespace

namespace FloatText {

double FloatingPointSpacing(double x) {
  const double a = std::fabs(x);
  const double d = a - std::nextafter(a, -1.0);
  if (std::isnan(d) || d < DBL_MIN)
    return DBL_MIN;
  return d;
}

int FloatingPointDecimalExponent(double x, double resolution) {
  double m = FloatingPointSpacing(std::fabs(x));
  if (!std::isnan(resolution) && resolution > m)
    m = resolution;
  // An infinite resolution is the coarsest there is; near DBL_MAX the quotient itself overflows. Either way
  // the exponent must stay finite: converting an infinite floor to int is undefined.
  if (std::isinf(m))
    m = DBL_MAX;
  const double q = m / 0.95;
  const double l = std::isfinite(q) ? std::log10(q) : std::log10(m) - std::log10(0.95);
  return static_cast<int>(std::floor(l));
}

USAsciiStringOfCapacity<24u> NonFiniteFloatingPointText(double x) {
  if (std::isnan(x))
    return USAsciiStringOfCapacity<24u>(ConstData("NaN"));
  return USAsciiStringOfCapacity<24u>(x > 0 ? ConstData("+infinity") : ConstData("-infinity"));
}

} // namespace FloatText

using FloatText::FloatingPointDecimalExponent;
using FloatText::FloatingPointSpacing;
using FloatText::NonFiniteFloatingPointText;

USAsciiStringOfCapacity<24u> StandardNotation(double value, double resolution) {
  if (!std::isfinite(value))
    return NonFiniteFloatingPointText(value);
  if (value == 0.0)
    return USAsciiStringOfCapacity<24u>(ConstData("0.0"));
  TextBuffer text;
  if (std::signbit(value))
    text.Append('-');
  const double magnitude = std::fabs(value);
  const int e = FloatingPointDecimalExponent(magnitude, resolution);
  const double p = PowerOfTen(e);
  if (magnitude <= p * 0.5) {
    // Vanishes at this resolution.
    text.Append('0');
    if (e < 0) {
      text.Append('.');
      text.AppendRepeated('0', -e < 15 ? -e : 15);
    }
    return text.Result();
  }
  const int l = DecimalExponentOf(magnitude);
  const int lPositive = l > 0 ? l : 0;
  if (lPositive > 14)
    throw TooLargeForStandardNotation();
  // Place of the last digit: at most 15 significant digits and 14 decimals.
  const int k = e > lPositive - 14 ? e : lPositive - 14;
  uint64_t ip = static_cast<uint64_t>(magnitude);
  const double frac = magnitude - static_cast<double>(ip);
  if (k < 0 && frac != 0.0) {
    const double x = frac * PowerOfTen(-k);
    // Rounds x to the nearest whole number, an exact half downwards; each step is exact.
    const double r = std::fmod(x, 2.0);
    const double d = r - 1.0 > 0.5 ? r - 2.0 : (r > 0.5 ? r - 1.0 : r);
    uint64_t f = static_cast<uint64_t>(x - d);
    if (static_cast<double>(f) == PowerOfTen(-k)) {
      ++ip;
      f = 0;
    }
    text.AppendDecimal(ip, 1);
    text.Append('.');
    text.AppendDecimal(f, static_cast<unsigned>(-k));
  } else {
    text.AppendDecimal(frac != 0.0 ? ip + 1 : ip, 1);
    text.Append(ConstData(".0"));
  }
  return text.Result();
}

USAsciiStringOfCapacity<24u> ScientificNotation(double value, double resolution) {
  if (!std::isfinite(value))
    return NonFiniteFloatingPointText(value);
  if (value == 0.0)
    return USAsciiStringOfCapacity<24u>(ConstData("0.0"));
  const double magnitude = std::fabs(value);
  const int e = FloatingPointDecimalExponent(magnitude, resolution);
  const int l = static_cast<int>(std::floor(std::log10(magnitude)));
  const int x = e > l ? e : l;
  const double s = PowerOfTen(x);
  TextBuffer text;
  text.Append(StandardNotation(value / s, resolution / s).AsConstData());
  if (x != 0) {
    text.Append('e');
    text.Append(x > 0 ? '+' : '-');
    text.AppendDecimal(static_cast<uint64_t>(x > 0 ? x : -x), 1);
  }
  return text.Result();
}

USAsciiStringOfCapacity<24u> MakeAsciiFloatingPoint(double value, double resolution) {
  if (!std::isfinite(value))
    return NonFiniteFloatingPointText(value);
  // Standard notation only where it can show the value (below 10^15); every
  // larger finite value is written in scientific notation rather than refused.
  const double magnitude = std::fabs(value);
  const bool fitsStandard = magnitude == 0.0 || DecimalExponentOf(magnitude) <= 14;
  if (fitsStandard && FloatingPointDecimalExponent(value, resolution) > -23)
    return StandardNotation(value, resolution);
  return ScientificNotation(value, resolution);
}

USAsciiStringOfCapacity<24u> MakeAsciiFloatingPoint(double value) {
  USAsciiStringOfCapacity<24u> text = MakeAsciiFloatingPoint(value, 1.0 / PowerOfTen(15));
  ConstData d = text.AsConstData();
  if (!d.Contains('.') || d.Contains('e'))
    return text;
  uint32_t n = d.Length();
  while (n > 0 && d[n - 1] == '0')
    --n;
  if (n > 0 && d[n - 1] == '.')
    --n;
  return USAsciiStringOfCapacity<24u>(ConstData(d.Start(), n));
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// Only the space is a blank inside a numeral.
constexpr ByteSet kBlank = ByteSet().Add(' ');

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

bool IsWord(ConstData d, const char* word) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(word));
  if (d.Length() != n)
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char c = d[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<unsigned char>(c + ('a' - 'A'));
    if (c != static_cast<unsigned char>(word[i]))
      return false;
  }
  return true;
}

bool IsInfinityWord(ConstData d) {
  return IsWord(d, "inf") || IsWord(d, "infinity");
}

// The digits of a part, blanks skipped; all digits of the mantissa are gathered for one correctly rounded
// conversion.
struct Digits {
  uint32_t count = 0;
  uint32_t trailingZeros = 0;
};

void ReadDigits(const unsigned char* b, const unsigned char* e, Digits& digits, std::string& all) {
  for (; b != e; ++b) {
    if (kBlank.Contains(*b))
      continue;
    if (!IsDigit(*b))
      throw NotAFloatingPoint();
    all += static_cast<char>(*b);
    ++digits.count;
    digits.trailingZeros = *b == '0' ? digits.trailingZeros + 1 : 0;
  }
}

// Far beyond every exponent a double can take, yet far from overflowing int64_t.
constexpr int64_t kExponentLimit = 1000000000000LL;

// The nearest double to sign x 0.digits x 10^exponent (digits without leading zeros). Beyond the range of
// doubles the result is an infinity or a zero of the sign.
double CorrectlyRounded(bool negative, const std::string& digits, int64_t exponent) {
  if (exponent > 400)
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (exponent < -400)
    return negative ? -0.0 : 0.0;
  std::string text;
  text.reserve(digits.size() + 12);
  if (negative)
    text += '-';
  text += "0.";
  text += digits;
  text += 'e';
  text += std::to_string(exponent);
  double value = 0.0;
  // The text is well formed by construction: the only failure left is a result out of range.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range)
    value = negative ? (exponent > 0 ? -HUGE_VAL : -0.0) : (exponent > 0 ? HUGE_VAL : 0.0);
  return value;
}

// Skips leading blanks and one sign; returns the sign.
double ReadSign(const unsigned char*& b, const unsigned char* e) {
  while (b != e && kBlank.Contains(*b))
    ++b;
  if (b != e && (*b == '-' || *b == '+'))
    return *b++ == '-' ? -1.0 : 1.0;
  return 1.0;
}

} // namespace

ReadAsciiFloatingPoint_Result ReadAsciiFloatingPoint(ConstData text) {
  ReadAsciiFloatingPoint_Result result;
  const unsigned char* const begin = text.Start();
  const unsigned char* const end = begin + text.Length();

  if (text.Contains('n') || text.Contains('N')) {
    const unsigned char* p = begin;
    while (p != end && kBlank.Contains(*p))
      ++p;
    if (p != end && (*p == '-' || *p == '+')) {
      const bool negative = *p == '-';
      if (!IsInfinityWord(Trim(ConstData(p + 1, end), kBlank)))
        throw NotAFloatingPoint();
      result.value = negative ? -HUGE_VAL : HUGE_VAL;
    } else {
      const ConstData word = Trim(text, kBlank);
      if (IsWord(word, "nan"))
        result.value = std::nan("");
      else if (IsInfinityWord(word))
        result.value = HUGE_VAL;
      else
        throw NotAFloatingPoint();
    }
    result.resolution = 1.0;
    result.flags = 0;
    return result;
  }

  const unsigned char* marker = begin;
  while (marker != end && *marker != 'e' && *marker != 'E')
    ++marker;
  const bool hasExponent = marker != end;

  int64_t exponent = 0;
  if (hasExponent) {
    const unsigned char* p = marker + 1;
    const double sign = ReadSign(p, end);
    bool anyDigit = false;
    for (; p != end; ++p) {
      if (kBlank.Contains(*p))
        continue;
      if (!IsDigit(*p))
        throw NotAFloatingPoint();
      anyDigit = true;
      // Saturates: a longer exponent only says infinity or zero.
      if (exponent < kExponentLimit)
        exponent = exponent * 10 + (*p - '0');
    }
    if (!anyDigit)
      throw NotAFloatingPoint();
    if (sign < 0)
      exponent = -exponent;
  }

  const unsigned char* point = begin;
  while (point != marker && *point != '.')
    ++point;
  const bool hasPoint = point != marker;

  const unsigned char* p = begin;
  const double sign = ReadSign(p, point);
  Digits integer, fraction;
  std::string digits;
  ReadDigits(p, point, integer, digits);
  if (hasPoint)
    ReadDigits(point + 1, marker, fraction, digits);
  const uint32_t totalDigits = integer.count + fraction.count;
  if (totalDigits == 0)
    throw NotAFloatingPoint();
  if (exponent > kExponentLimit)
    exponent = kExponentLimit;
  if (exponent < -kExponentLimit)
    exponent = -kExponentLimit;

  const std::size_t leadingZeros = std::min(digits.find_first_not_of('0'), digits.size());
  double value = sign < 0 ? -0.0 : 0.0;
  if (leadingZeros < digits.size()) {
    digits.erase(0, leadingZeros);
    value =
        CorrectlyRounded(sign < 0, digits,
                         exponent + static_cast<int64_t>(integer.count) - static_cast<int64_t>(leadingZeros));
  }
  result.value = value;

  // Trailing zeros over the digits of both parts.
  const uint32_t trailingZeros = fraction.count > 0 && fraction.trailingZeros < fraction.count
                                     ? fraction.trailingZeros
                                 : fraction.count > 0 ? fraction.count + integer.trailingZeros
                                                      : integer.trailingZeros;
  int64_t q;
  if (!hasPoint && !hasExponent)
    q = trailingZeros < integer.count - 1 ? trailingZeros : integer.count - 1;
  else
    q = exponent - static_cast<int64_t>(fraction.count);
  if (q > 100000)
    q = 100000;
  if (q < -100000)
    q = -100000;
  const double placeValue = PowerOfTen(static_cast<int>(q));
  const double spacing = FloatingPointSpacing(value);
  result.resolution = placeValue > spacing ? placeValue : spacing;

  if (!std::isfinite(value))
    result.flags = ReadAsciiFloatingPoint_Result::kOverflow | ReadAsciiFloatingPoint_Result::kOutOfRange;
  else if ((value == 0.0 || std::fpclassify(value) == FP_SUBNORMAL) && trailingZeros < totalDigits)
    result.flags = ReadAsciiFloatingPoint_Result::kUnderflow | ReadAsciiFloatingPoint_Result::kOutOfRange;
  return result;
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

template <class Reader>
auto EatNumeral(const unsigned char* b, const unsigned char* e, Reader read) {
  while (b != e && !IsDigit(*b))
    ++b;
  const unsigned char* run = b;
  while (b != e && IsDigit(*b))
    ++b;
  return read(ConstData(run, b));
}

uint32_t Read32(ConstData run) {
  return run.Length() == 0 ? 0 : ReadAsciiDecimalNumeral32WithDefault(run, 0);
}
uint64_t Read64(ConstData run) {
  return run.Length() == 0 ? 0 : ReadAsciiDecimalNumeral64WithDefault(run, 0);
}

const unsigned char* Bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

} // namespace

uint32_t StringEatingReadNumeral(const char* text) {
  if (text == nullptr)
    return 0;
  return EatNumeral(Bytes(text), Bytes(text) + std::strlen(text), Read32);
}

uint64_t StringEatingReadNumeral64(const char* text) {
  if (text == nullptr)
    return 0;
  return EatNumeral(Bytes(text), Bytes(text) + std::strlen(text), Read64);
}

uint32_t UStringEatingReadNumeral(const UStringRef<UTF8>& text) {
  return EatNumeral(text.begin(), text.begin() + text.SizeInUnits(), Read32);
}

uint64_t UStringEatingReadNumeral64(const UStringRef<UTF8>& text) {
  return EatNumeral(text.begin(), text.begin() + text.SizeInUnits(), Read64);
}
