#pragma once

// Unicode full case mapping of UTF-8 text, as ICU implements it. ASCII-only folding for names and comparisons
// is core/Ascii.h's business, not this one's.

#include <unicode/ucasemap.h>

#include "core/Text.h"
#include "core/UString.h"
#include "text/ICUResult.h"

// One ICU case map bound to a locale. Used by one thread at a time.
class CaseMap {
public:
  // Throws ICUResult ("ucasemap_open") when ICU cannot open the map. "" is ICU's root, language-independent
  // map.
  explicit CaseMap(const char* locale);
  CaseMap(const CaseMap&) = delete;
  CaseMap& operator=(const CaseMap&) = delete;
  ~CaseMap();

  // Throw ICUResult for an ICU failure; the text passed in is never changed.
  AutoUString<UTF8> ToLower(const UStringRef<UTF8>& text) const;
  AutoUString<UTF8> ToUpper(const UStringRef<UTF8>& text) const;

private:
  UCaseMap* map_;
};

// Each call opens its own root-locale case map, so these may run on any thread at the same time.
AutoUString<UTF8> ToLower(const UStringRef<UTF8>& text);
AutoUString<UTF8> ToUpper(const UStringRef<UTF8>& text);
AutoUString<UTF8> ToLower(const AutoUString<UTF8>& text);
AutoUString<UTF8> ToUpper(const AutoUString<UTF8>& text);
CopiedUString<UTF8> ToLower(const CopiedUString<UTF8>& text);
CopiedUString<UTF8> ToUpper(const CopiedUString<UTF8>& text);
