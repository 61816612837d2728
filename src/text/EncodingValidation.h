#pragma once

// Checks of text against a character set named by its IANA name: is it representable (and, for UTF-8, well
// formed), which is the first character that is not, and what to tell a user. The checks return a
// CharacterSetResult instead of throwing.

#include <string>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/ICUResult.h"
#include "text/NamedEncoding.h"

// Text that the content-file encoding cannot represent. what()/uwhat() give the class name; Message() the
// text for the user.
class VDFEncodingRestrictionError : public DebuggableException {
public:
  explicit VDFEncodingRestrictionError(const UStringRef<UTF8>& message);
  const CopiedUString<UTF8>& Message() const noexcept { return message_; }

private:
  CopiedUString<UTF8> message_;
};

// Well-formed UTF-8 by the Unicode Standard's table (no overlong forms, surrogates or values above
// U+10FFFF). A failure carries U_INVALID_CHAR_FOUND, no ICU function and the offending bytes: the first byte
// of the bad sequence and the continuation bytes that follow it, at most as many as it announces.
CharacterSetResult ValidateEncoding(const UStringRef<UTF8>& text);

// The text (in the encoding its view carries; an unnamed view is read with ICU's default converter)
// converted into the set; a UTF-8 target is checked for well-formed UTF-8 as well. A set or encoding ICU
// cannot open is a failed result, not an exception.
CharacterSetResult ValidateEncoding(const UStringRef<IANANamedTextEncoding>& text,
                                    const std::string& setName);
CharacterSetResult ValidateEncoding(const UStringRef<IANANamedTextEncoding>& text,
                                    const IANANamedTextEncoding& set);
// The text read as the process UTF-8 or local encoding.
CharacterSetResult ValidateEncoding(const UStringRef<UTF8>& text, const std::string& setName);
CharacterSetResult ValidateEncoding(const UStringRef<UTF8>& text, const IANANamedTextEncoding& set);
CharacterSetResult ValidateEncoding(const UStringRef<Local8Bit>& text, const std::string& setName);
CharacterSetResult ValidateEncoding(const UStringRef<Local8Bit>& text, const IANANamedTextEncoding& set);

// "This text is restricted to the <set> (<description>) character set." (the description only when the set
// has one).
AutoUString<UTF8> GetInvalidEncodingMessage(const std::string& setName);
AutoUString<UTF8> GetInvalidEncodingMessage(const IANANamedTextEncoding& set);

// The first character of the text that the set cannot represent, as "'é' (U+00E9)"; empty when there is
// none.
AutoUString<UTF8> GetInvalidEncodingCharacter(const UStringRef<UTF8>& text, const std::string& setName);
AutoUString<UTF8> GetInvalidEncodingCharacter(const UStringRef<UTF8>& text, const IANANamedTextEncoding& set);

// Returns when the content-file encoding can represent the text; otherwise throws
// VDFEncodingRestrictionError with the prefix, a blank and the restriction sentence.
void ThrowIfNotVDF(const UStringRef<UTF8>& text, const UStringRef<UTF8>& prefix);
