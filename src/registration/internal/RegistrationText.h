#pragma once

// Views between the byte strings of the registration protocol's constants and answers and the UTF-8 views of
// the string family.

#include <string>

#include "core/Text.h"
#include "core/TextView.h"

namespace RegistrationText {

// The view of core/TextView.h, under the name this library's files use.
using TextView::Ref;

inline std::string Str(const UStringRef<UTF8>& text) {
  return EncodingCast<std::string>(text);
}

} // namespace RegistrationText
