#pragma once

// The escaping that both XML writers share: markup characters in text and attribute values.

#include <cstdint>

#include "core/Text.h"

namespace XMLEscaping {

// Hands put the text in runs, with <, & and > (and " where quotes is set, for attribute values) replaced by
// their entity references; put never sees an empty run.
template <class Put>
void PutEscaped(const UStringRef<UTF8>& text, bool quotes, Put&& put) {
  const uint8_t* run = text.begin();
  const uint8_t* const end = text.end();
  for (const uint8_t* p = run; p < end; ++p) {
    UStringRef<UTF8> replacement;
    switch (*p) {
    case '<':
      replacement = U8("&lt;");
      break;
    case '&':
      replacement = U8("&amp;");
      break;
    case '>':
      replacement = U8("&gt;");
      break;
    case '"':
      if (!quotes)
        continue;
      replacement = U8("&quot;");
      break;
    default:
      continue;
    }
    if (p > run)
      put(UStringRef<UTF8>(run, p));
    put(replacement);
    run = p + 1;
  }
  if (end > run)
    put(UStringRef<UTF8>(run, end));
}

} // namespace XMLEscaping
