#pragma once

// Short makers of text views and encodings for tests. Header-only: the support
// library itself links none of the project's libraries.

#include <cstdint>
#include <cstring>
#include <string>

#include "core/Bytes.h"
#include "core/Hex.h"
#include "core/TextView.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"

namespace TestSupport {

// Views of a string's bytes as UTF-8 text (Ref) and as bytes (Bytes): the sources' own (core/TextView.h).
// The string must outlive the view (a temporary lasts to the end of the full expression).
using TextView::Bytes;
using TextView::Ref;
inline UStringRef<UTF8> Utf8(const std::string& s) {
  return Ref(s);
}
// The same bytes as an 8-bit binary text.
inline UStringRef<Binary8Bit> BinaryRef(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<Binary8Bit>(b, b + s.size());
}

// The bytes of a text, as a string.
inline std::string Str(const UStringRef<UTF8>& text) {
  return EncodingCast<std::string>(text);
}
inline std::string Str(const UStringRef<Binary8Bit>& text) {
  return EncodingCast<std::string>(text);
}
inline std::string Str(const AutoUString<UTF8>& s) {
  return Str(s.Ref());
}
inline std::string Str(ConstData bytes) {
  return MakeString(bytes);
}
// The code units of a text in any encoding, as bytes in host order.
template <class E>
std::string Str(const UStringRef<E>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits() * sizeof(UnitOf<E>));
}
template <class E>
std::string Str(const AutoUString<E>& s) {
  return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits() * sizeof(UnitOf<E>));
}
template <uint32_t N>
std::string Str(const USAsciiStringOfCapacity<N>& text) {
  return std::string(text.CString(), text.Length());
}
inline std::string Text(const UStringRef<UTF8>& text) {
  return Str(text);
}

// Lower-case hexadecimal of a string's bytes.
inline std::string Hex(const std::string& bytes) {
  return HexEncode(ConstData(bytes.data(), bytes.data() + bytes.size()));
}
inline std::string Hex(ConstData bytes) {
  return HexEncode(bytes);
}

// Lower-case hexadecimal with a space between bytes ("00 0a ff").
inline std::string SpacedHex(const std::string& bytes) {
  const std::string plain = Hex(bytes);
  std::string out;
  for (std::size_t i = 0; i < plain.size(); i += 2) {
    if (i != 0)
      out += ' ';
    out.append(plain, i, 2);
  }
  return out;
}

// The bytes of a hexadecimal text; spaces between the digits are skipped ("00 0a ff").
inline std::string FromHex(std::string hex) {
  std::erase(hex, ' ');
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The encoding of a charset name.
inline IANANamedTextEncoding Encoding(const char* name) {
  return IANANamedTextEncoding(ConstData(name, name + std::strlen(name)));
}

} // namespace TestSupport
