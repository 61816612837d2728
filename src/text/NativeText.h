#pragma once

// Text in the encoding of the process's C-library locale (Local8Bit) to and
// from Unicode, Convert between the string family and standard strings (which
// hold local 8-bit text), and the display text of numbers.

#include <concepts>
#include <cstdint>
#include <string>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"
#include "text/Transcode.h"

namespace UnixPlatform {

class MultiByteToWideConvertError : public DebuggableException {};
class WideToMultiByteConvertError : public DebuggableException {};

// The locale's character set as the C library names it, asked again on every call.
IANANamedTextEncoding IANAEncodingName(Local8Bit);

// Through the C library's wide characters (UTF-32 code points on this platform).
AutoUString<UTF32> ToNativeUnicode(const UStringRef<Local8Bit>& text);
AutoUString<Local8Bit> FromNativeUnicode(const UStringRef<UTF32>& text);

// ASCII text (no zero byte) is copied as it is in any locale, and in a UTF-8 locale ToUTF8 copies any
// bytes unchecked; the others validate.
AutoUString<UTF8> ToUTF8(const UStringRef<Local8Bit>& text);
AutoUString<UTF16> ToUTF16(const UStringRef<Local8Bit>& text);
AutoUString<UTF32> ToUTF32(const UStringRef<Local8Bit>& text);
AutoUString<Local8Bit> ToLocal8Bit(const UStringRef<UTF8>& text);
AutoUString<Local8Bit> ToLocal8Bit(const UStringRef<UTF16>& text);
AutoUString<Local8Bit> ToLocal8Bit(const UStringRef<UTF32>& text);

// The plain numeral: no sign for unsigned values, no digit grouping, no locale.
AutoUString<UTF8> FormattedNumber(const UStringRef<USAscii>& numeral, uint32_t unused);
AutoUString<UTF8> FormattedNumber(unsigned long long n);
AutoUString<UTF8> FormattedNumber(long double value, long double resolution);
// Other integer types; a negative value gets a minus sign.
template <std::integral T>
requires(!std::same_as<T, unsigned long long> &&
         !std::same_as<T, bool>) AutoUString<UTF8> FormattedNumber(T n) {
  if constexpr (std::signed_integral<T>) {
    if (n < 0) {
      AutoUString<UTF8> text = MakeUString<UTF8>(U8("-"));
      text += FormattedNumber(0ull - static_cast<unsigned long long>(n)).Ref();
      return text;
    }
  }
  return FormattedNumber(static_cast<unsigned long long>(n));
}

} // namespace UnixPlatform

// The general conversion reaches the locale conversions for Local8Bit.
template <>
struct Transcoder<UTF8, Local8Bit> {
  AutoUString<UTF8> operator()(const UStringRef<Local8Bit>& text) const { return UnixPlatform::ToUTF8(text); }
};
template <>
struct Transcoder<Local8Bit, UTF8> {
  AutoUString<Local8Bit> operator()(const UStringRef<UTF8>& text) const {
    return UnixPlatform::ToLocal8Bit(text);
  }
};
template <>
struct Transcoder<Local8Bit, UTF16> {
  AutoUString<Local8Bit> operator()(const UStringRef<UTF16>& text) const {
    return UnixPlatform::ToLocal8Bit(text);
  }
};

// Moves text between the string family and standard strings, which always
// hold local 8-bit text. (EncodingCast copies bytes without transcoding.)
template <class To, class From>
struct StringConversion; // one specialisation per pair

template <>
struct StringConversion<AutoUString<UTF8>, std::string> {
  static AutoUString<UTF8> Apply(const std::string& s);
};
template <>
struct StringConversion<std::string, UStringRef<UTF8>> {
  static std::string Apply(const UStringRef<UTF8>& text);
};
template <>
struct StringConversion<std::string, UStringRef<UTF16>> {
  static std::string Apply(const UStringRef<UTF16>& text);
};
template <>
struct StringConversion<std::string, UStringRef<Local8Bit>> {
  static std::string Apply(const UStringRef<Local8Bit>& text);
};

template <class To, class From>
To Convert(const From& from) {
  return StringConversion<To, From>::Apply(from);
}
