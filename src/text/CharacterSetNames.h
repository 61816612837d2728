#pragma once

// Canonical character-set names, equivalence of names, the list of sets the converters offer with their
// descriptions, ICU start-up, and the use of named-encoding text as UTF-8 when that is safe.

#include <list>
#include <string>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/ICUResult.h"
#include "text/NamedEncoding.h"

// Text in a named encoding other than UTF-8 that holds a byte of 0x80 or above was to be read as UTF-8.
class NamedNotIANAUTF8Encoding : public DebuggableException {};

// ICU's name of the set in the IANA standard, with the Windows Korean and Thai code pages pinned to
// "windows-949-2000" and "windows-874-2000"; a name ICU does not know comes back unchanged.
std::string StandardizedCharacterSetName(const std::string& name);
// The same for a UTF-8 name; a name with a character outside US-ASCII comes back unchanged.
AutoUString<UTF8> StandardizedCharacterSetName(const UStringRef<UTF8>& name);

// Whether two names denote the same character set. Two empty names do, an empty and a non-empty one do not;
// names outside US-ASCII are compared byte for byte with ASCII case folded.
bool EquivalentCharacterSets(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b);

// The standardized name of ICU's default converter (which follows the C library's locale).
std::string GetDefaultCharacterSetName();

// The human-readable description of a standardized name (exact match), or the empty string. The reference
// stays valid until the process ends.
const std::string& GetIANACharacterSetDescription(const std::string& name);

// Fills names with the canonical IANA names of all converters ICU offers, sorted by bytes, each once.
void GetIANACharacterSets(std::list<std::string>& names);

// The same bytes as a UTF-8 view, without copying, when the text is tagged UTF-8 or is pure US-ASCII;
// otherwise throws NamedNotIANAUTF8Encoding.
const UStringRef<UTF8> MakeUTF8Ref(const UStringRef<IANANamedTextEncoding>& text);

// Takes the C library's locale from the environment and starts ICU. The character-type locale comes from
// LC_ALL/LC_CTYPE/LANG, else "en"; when that leaves the C or POSIX locale, "C.UTF-8" is taken instead.
// Called once at start-up, before other threads use the locale or ICU. Returns the u_init result; on failure
// u_cleanup has already run.
ICUResult InitializeICU();
