#pragma once

// Views between the byte strings of the registration protocol's constants and answers and the UTF-8 views of
// the string family.

#include <string>

#include "core/Text.h"

namespace RegistrationText {

inline UStringRef<UTF8> Ref(const char* text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text);
  return UStringRef<UTF8>(begin, begin + std::char_traits<char>::length(text));
}

inline UStringRef<UTF8> Ref(const std::string& text) {
  return EncodingCast<UStringRef<UTF8>>(text);
}

inline std::string Str(const UStringRef<UTF8>& text) {
  return EncodingCast<std::string>(text);
}

} // namespace RegistrationText
