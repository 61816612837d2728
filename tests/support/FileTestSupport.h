#pragma once

// Helpers for tests that work on file locations. Header-only: the support
// library itself links none of the project's libraries.

#include <string>

#include "core/UString.h"
#include "platform/FileLocation.h"
#include "support/TextTestSupport.h"

namespace TestSupport {

// The location of a path given as UTF-8.
inline FileLocation Loc(const std::string& path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

} // namespace TestSupport
