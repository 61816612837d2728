#pragma once

// A character set over one ICU converter, with a fixed policy for characters it cannot convert. Text in a
// character set is held as Local8Bit bytes, or as IANANamedTextEncoding text when the bytes must carry their
// encoding's name.

#include <unicode/localpointer.h>
#include <unicode/ucnv.h>

#include <string>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/ICUResult.h"
#include "text/NamedEncoding.h"
#include "text/Transcode.h"

// The substitute written for a character the set lacks: "?" as zero-terminated UTF-16.
extern const unsigned short CHARACTER_SET_CONVERTER_DEFAULT_SUBST_USTR[2];

// One opened ICU converter and what its conversions do with characters they cannot convert.
//
// An ICU converter keeps conversion state between calls, so one CharacterSet is used by one thread at a time
// (even through its const members); separate objects are independent.
//
// Conversions do not throw for bad text: they return a CharacterSetResult, which the caller throws when it is
// not a success. Construction throws ICUResult.
class CharacterSet {
public:
  enum InvalidCharacterAction {
    StopOnInvalidCharacter = 0, // the conversion stops and fails
    EscapeInvalidCharacters =
        1, // the character becomes an escape ({U+00E9}, %XE9) and the conversion goes on
    SubstituteInvalidCharacters = 2, // the character becomes a substitute and the conversion goes on
  };

  // A null name (or an empty one) opens ICU's default converter. stopOnIllegal only matters for
  // SubstituteInvalidCharacters: illegal and irregular sequences then still stop the conversion, and only
  // characters without a mapping are substituted.
  CharacterSet(const char* name, InvalidCharacterAction action, bool stopOnIllegal);
  CharacterSet(const std::string& name, InvalidCharacterAction action, bool stopOnIllegal);
  CharacterSet(const ConstData& name, InvalidCharacterAction action, bool stopOnIllegal);
  CharacterSet(const CharacterSet&) = delete;
  CharacterSet& operator=(const CharacterSet&) = delete;
  ~CharacterSet();

  // ucnv_getType is UCNV_SBCS / UCNV_MBCS; UTF-8 and the other algorithmic converters answer false to both.
  bool IsSingleByte() const;
  bool IsMultiByte() const;
  int MaxCharSize() const;
  int MinCharSize() const;
  // ICU's name of this set in another standard ("IANA", "MIME"); empty when it knows none.
  std::string StandardName(const char* standard) const;
  // The standardized name of the opened converter; empty when ICU reports none.
  const std::string& Name() const noexcept { return name_; }
  bool IsUTF8() const noexcept { return isUTF8_; }
  InvalidCharacterAction Action() const noexcept { return action_; }

  // Each returns the result of the first ICU call that failed, or of the last one. They change only the
  // callbacks: the action given at construction still chooses the route of the UTF-8 conversions.
  ICUResult SetStopOnInvalidCharacter();
  ICUResult SetEscapeInvalidCharacters(const char* context = UCNV_ESCAPE_UNICODE);
  ICUResult SetSubstituteInvalidCharacters(
      const unsigned short* substitute = CHARACTER_SET_CONVERTER_DEFAULT_SUBST_USTR,
      bool stopOnIllegal = true);

  // On failure the output is left as it was. Empty text, and any text when this set is UTF-8, is copied
  // unchanged without ICU (UTF-8 is not validated here).
  CharacterSetResult ConvertFromUTF8(const UStringRef<UTF8>& text, AutoUString<Local8Bit>& out) const;
  CharacterSetResult ConvertToUTF8(const UStringRef<Local8Bit>& text, AutoUString<UTF8>& out) const;
  // The result carries this set's name as its encoding.
  CharacterSetResult ConvertFromUTF8(const UStringRef<UTF8>& text,
                                     AutoUString<IANANamedTextEncoding>& out) const;
  // The bytes are read in this set; the encoding the view carries is not consulted.
  CharacterSetResult ConvertToUTF8(const UStringRef<IANANamedTextEncoding>& text,
                                   AutoUString<UTF8>& out) const;
  CharacterSetResult ConvertFromUTF16(const UStringRef<UTF16>& text, AutoUString<Local8Bit>& out) const;
  CharacterSetResult ConvertToUTF16(const UStringRef<Local8Bit>& text, AutoUString<UTF16>& out) const;

  // Text in this set into the target's; out is emptied first (keeping its encoding) and carries the target's
  // name on success. May throw NamedNotIANAUTF8Encoding when this set is UTF-8 and the text is tagged
  // otherwise.
  CharacterSetResult Convert(const UStringRef<IANANamedTextEncoding>& text, const CharacterSet& target,
                             AutoUString<IANANamedTextEncoding>& out) const;
  // One streaming step from this set into the target's through the caller's UTF-16 pivot buffer; the pointers
  // advance as ucnv_convertEx advances them. A U_BUFFER_OVERFLOW_ERROR result asks the caller to empty its
  // target buffer and call again. The input is flushed when the source is already used up.
  CharacterSetResult Convert(const char** source, const char* sourceLimit, const CharacterSet& target,
                             char** targetPosition, const char* targetLimit, unsigned short* pivotStart,
                             const unsigned short* pivotLimit, unsigned short** pivotSource,
                             unsigned short** pivotTarget) const;

  // Building blocks of the UTF-8 conversions.
  CharacterSetResult ConvertFromUTF8Algorithmic(const UStringRef<UTF8>& text,
                                                AutoUString<Local8Bit>& out) const;
  CharacterSetResult ConvertToUTF8Algorithmic(const UStringRef<Local8Bit>& text,
                                              AutoUString<UTF8>& out) const;
  CharacterSetResult ConvertFromUTF8Pivot(const UStringRef<UTF8>& text, AutoUString<Local8Bit>& out) const;
  CharacterSetResult ConvertToUTF8Pivot(const UStringRef<Local8Bit>& text, AutoUString<UTF8>& out) const;
  // The failed result with the bytes (or UTF-16 units) the converter rejected, at most 127.
  CharacterSetResult GetInvalidChars(const ICUResult& result) const;
  CharacterSetResult GetInvalidUChars(const ICUResult& result) const;

private:
  void Construct(const char* name, bool stopOnIllegal);
  UConverter* Converter() const noexcept { return converter_.getAlias(); }

  bool isUTF8_;
  std::string name_;
  icu::LocalUConverterPointer converter_;
  InvalidCharacterAction action_;
};

// Text in a run-time-named encoding into UTF-8; throws the CharacterSetResult of a failed conversion. Without
// an action (Transcode<UTF8, IANANamedTextEncoding>) bad input is substituted.
template <>
struct Transcoder<UTF8, IANANamedTextEncoding> {
  AutoUString<UTF8>
  operator()(const UStringRef<IANANamedTextEncoding> text,
             CharacterSet::InvalidCharacterAction action = CharacterSet::SubstituteInvalidCharacters) const;
};

// UTF-8 text into the encoding the transcoder holds; throws the CharacterSetResult of a failed conversion.
template <>
struct Transcoder<IANANamedTextEncoding, UTF8> {
  explicit Transcoder(const IANANamedTextEncoding& target) : target(target) {}
  AutoUString<IANANamedTextEncoding> operator()(UStringRef<UTF8> text,
                                                CharacterSet::InvalidCharacterAction action) const;

  IANANamedTextEncoding target;
};
