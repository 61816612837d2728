#pragma once

// Views between the string family (UTF-8 views at the settings interfaces) and the byte strings of the INI
// engine; no copies are made.

#include <charconv>
#include <string>
#include <string_view>

#include "core/Text.h"

namespace ConfigText {

inline std::string_view View(const UStringRef<UTF8>& text) noexcept {
  return std::string_view(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

inline UStringRef<UTF8> Ref(std::string_view text) noexcept {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

// Decimal digits of a number ("-" in front of a negative one), no blanks or leading zeros.
template <class Number>
std::string Digits(Number number) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, number);
  return std::string(text, result.ptr);
}

inline std::string String(const UStringRef<UTF8>& text) {
  return std::string(View(text));
}

} // namespace ConfigText
