#include "text/NativeText.h"

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Numerals.h"
#include "text/FloatText.h"

static_assert(sizeof(wchar_t) == 4, "the C library's wide characters are taken to be UTF-32 code points");

namespace UnixPlatform {

namespace {

bool LocalEncodingIsUTF8() {
  const IANANamedTextEncoding local = IANAEncodingName(Local8Bit());
  return local == IANANamedTextEncoding(ConstData("UTF-8")) ||
         local == IANANamedTextEncoding(ConstData("UTF8"));
}

UStringRef<UTF8> AsUTF8(const UStringRef<Local8Bit>& text) {
  return UStringRef<UTF8>(Reinterpret<uint8_t>(text.begin()),
                          Reinterpret<uint8_t>(text.begin() + text.SizeInUnits()));
}

// Every local character set of this platform has ASCII as its first 128 characters: text of those alone
// reads the same in each, and most paths are such text. A zero byte takes the converting path, which ends
// the text there.
template <typename Unit>
bool IsASCII(const Unit* begin, std::size_t units) noexcept {
  for (std::size_t i = 0; i < units; ++i) {
    const auto byte = static_cast<unsigned char>(begin[i]);
    if (byte == 0 || byte >= 0x80)
      return false;
  }
  return true;
}

AutoUString<Local8Bit> AsLocal(const UStringRef<UTF8>& text) {
  const char* b = Reinterpret<char>(text.begin());
  return MakeUString<Local8Bit>(UStringRef<Local8Bit>(b, b + text.SizeInUnits()));
}

} // namespace

IANANamedTextEncoding IANAEncodingName(Local8Bit) {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr)
    codeset = "";
  return IANANamedTextEncoding(ConstData(codeset, static_cast<uint32_t>(std::strlen(codeset))));
}

AutoUString<UTF32> ToNativeUnicode(const UStringRef<Local8Bit>& text) {
  // mbstowcs reads a zero-terminated string, so text stops at a zero byte.
  const std::string terminated(text.begin(), text.SizeInUnits());
  const size_t length = std::mbstowcs(nullptr, terminated.c_str(), 0);
  if (length == static_cast<size_t>(-1))
    throw MultiByteToWideConvertError();
  std::vector<wchar_t> wide(length + 1);
  if (std::mbstowcs(wide.data(), terminated.c_str(), length) == static_cast<size_t>(-1))
    throw MultiByteToWideConvertError();
  std::vector<uint32_t> units(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(length));
  return MakeUString<UTF32>(UStringRef<UTF32>(units.data(), units.data() + units.size()));
}

AutoUString<Local8Bit> FromNativeUnicode(const UStringRef<UTF32>& text) {
  std::vector<wchar_t> wide(text.begin(), text.begin() + text.SizeInUnits());
  wide.push_back(L'\0');
  const size_t length = std::wcstombs(nullptr, wide.data(), 0);
  if (length == static_cast<size_t>(-1))
    throw WideToMultiByteConvertError();
  std::vector<char> bytes(length + 1);
  if (std::wcstombs(bytes.data(), wide.data(), length) == static_cast<size_t>(-1))
    throw WideToMultiByteConvertError();
  return MakeUString<Local8Bit>(UStringRef<Local8Bit>(bytes.data(), bytes.data() + length));
}

AutoUString<UTF8> ToUTF8(const UStringRef<Local8Bit>& text) {
  if (IsASCII(text.begin(), text.SizeInUnits()) || LocalEncodingIsUTF8())
    return MakeUString<UTF8>(AsUTF8(text));
  return Transcode<UTF8, UTF32>(ToNativeUnicode(text));
}

AutoUString<UTF16> ToUTF16(const UStringRef<Local8Bit>& text) {
  if (LocalEncodingIsUTF8())
    return Transcode<UTF16, UTF8>(AsUTF8(text));
  return Transcode<UTF16, UTF32>(ToNativeUnicode(text));
}

AutoUString<UTF32> ToUTF32(const UStringRef<Local8Bit>& text) {
  if (LocalEncodingIsUTF8())
    return Transcode<UTF32, UTF8>(AsUTF8(text));
  return Transcode<UTF32, UTF32>(ToNativeUnicode(text));
}

AutoUString<Local8Bit> ToLocal8Bit(const UStringRef<UTF8>& text) {
  if (IsASCII(text.begin(), text.SizeInUnits()) || LocalEncodingIsUTF8())
    return AsLocal(text);
  return FromNativeUnicode(Transcode<UTF32, UTF8>(text));
}

AutoUString<Local8Bit> ToLocal8Bit(const UStringRef<UTF16>& text) {
  if (LocalEncodingIsUTF8())
    return AsLocal(Transcode<UTF8, UTF16>(text));
  return FromNativeUnicode(Transcode<UTF32, UTF16>(text));
}

AutoUString<Local8Bit> ToLocal8Bit(const UStringRef<UTF32>& text) {
  if (LocalEncodingIsUTF8())
    return AsLocal(Transcode<UTF8, UTF32>(text));
  return FromNativeUnicode(Transcode<UTF32, UTF32>(text));
}

AutoUString<UTF8> FormattedNumber(const UStringRef<USAscii>& numeral, uint32_t) {
  return Transcode<UTF8, USAscii>(numeral);
}

AutoUString<UTF8> FormattedNumber(unsigned long long n) {
  const USAsciiStringOfCapacity<20u> digits = MakeAsciiDecimalNumeral64(n, 1);
  return FormattedNumber(EncodingCast<UStringRef<USAscii>>(digits.AsConstData()), 0);
}

AutoUString<UTF8> FormattedNumber(long double value, long double resolution) {
  const USAsciiStringOfCapacity<24u> text =
      MakeAsciiFloatingPoint(static_cast<double>(value), static_cast<double>(resolution));
  return FormattedNumber(EncodingCast<UStringRef<USAscii>>(text.AsConstData()), 0);
}

} // namespace UnixPlatform

AutoUString<UTF8> StringConversion<AutoUString<UTF8>, std::string>::Apply(const std::string& s) {
  return Transcode<UTF8, Local8Bit>(EncodingCast<UStringRef<Local8Bit>>(s));
}

std::string StringConversion<std::string, UStringRef<UTF8>>::Apply(const UStringRef<UTF8>& text) {
  const AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF8>(text);
  return std::string(local.begin(), local.SizeInUnits());
}

std::string StringConversion<std::string, UStringRef<UTF16>>::Apply(const UStringRef<UTF16>& text) {
  const AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF16>(text);
  return std::string(local.begin(), local.SizeInUnits());
}

std::string StringConversion<std::string, UStringRef<Local8Bit>>::Apply(const UStringRef<Local8Bit>& text) {
  return std::string(text.begin(), text.SizeInUnits());
}
