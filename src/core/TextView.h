#pragma once

// Views of the standard string types as this system's text and byte views, and back. Code that holds a
// std::string (a line built with a stream, a body read whole) hands it on as UStringRef<UTF8> or ConstData;
// one set of names here, so that no file keeps its own copy of the same cast. Nothing is copied, validated or
// transcoded: a view lives no longer than the string it views (a temporary lasts to the end of the full
// expression).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Bytes.h"
#include "core/Text.h"

namespace TextView {

// The string's bytes as UTF-8 text.
inline UStringRef<UTF8> Ref(const std::string& s) noexcept {
  return EncodingCast<UStringRef<UTF8>>(s);
}
inline UStringRef<UTF8> Ref(std::string_view s) noexcept {
  const auto* b = reinterpret_cast<const UnitOf<UTF8>*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}
// The bytes before the terminating zero; null gives the empty view.
inline UStringRef<UTF8> Ref(const char* s) noexcept {
  return EncodingCast<UStringRef<UTF8>>(s);
}
inline UStringRef<UTF8> Ref(ConstData bytes) noexcept {
  return UStringRef<UTF8>(bytes.begin(), bytes.end());
}

// The bytes of a string or of a text with one-byte units.
inline ConstData Bytes(const std::string& s) noexcept {
  return ConstData(s.data(), s.data() + s.size());
}
inline ConstData Bytes(std::string_view s) noexcept {
  return ConstData(s.data(), s.data() + s.size());
}
inline ConstData Bytes(const char* s) noexcept {
  return Bytes(std::string_view(s));
}
template <class E>
requires(sizeof(UnitOf<E>) == 1) ConstData Bytes(const UStringRef<E>& text)
noexcept {
  return ConstData(text.begin(), text.begin() + text.SizeInUnits());
}

// The text's bytes as a standard view, for streams and standard algorithms.
inline std::string_view StdView(const UStringRef<UTF8>& text) noexcept {
  return std::string_view(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

} // namespace TextView
