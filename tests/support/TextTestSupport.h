#pragma once

// Short makers of text views and encodings for tests. Header-only: the support
// library itself links none of the project's libraries.

#include <cstring>
#include <string>

#include "core/Bytes.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"

namespace TestSupport {

// A view of the string's bytes; the string must outlive it.
inline UStringRef<UTF8> Utf8(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

inline std::string Text(const UStringRef<UTF8>& text) {
  return EncodingCast<std::string>(text);
}

inline std::string Str(const AutoUString<UTF8>& s) {
  return EncodingCast<std::string>(s.Ref());
}

// The encoding of a charset name.
inline IANANamedTextEncoding Encoding(const char* name) {
  return IANANamedTextEncoding(ConstData(name, name + std::strlen(name)));
}

} // namespace TestSupport
