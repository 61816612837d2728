#pragma once

// Views between the string family (UTF-8 views at the settings interfaces) and the byte strings of the INI
// engine; no copies are made.

#include <charconv>
#include <string>
#include <string_view>

#include "core/Text.h"
#include "core/TextView.h"

namespace ConfigText {

// The views of core/TextView.h, under the names this library's files use.
using TextView::Ref;
using TextView::StdView;

// Decimal digits of a number ("-" in front of a negative one), no blanks or leading zeros.
template <class Number>
std::string Digits(Number number) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, number);
  return std::string(text, result.ptr);
}

inline std::string String(const UStringRef<UTF8>& text) {
  return std::string(StdView(text));
}

} // namespace ConfigText
