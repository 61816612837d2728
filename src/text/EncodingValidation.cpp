/*
 * Decides whether text can be represented in a character set and words the answer for a user. The
 * ValidateEncoding overloads funnel down to two workers: one scans UTF-8 bytes directly, the other
 * converts a named-encoding view into the target set and, when that set is UTF-8, passes the
 * converted bytes to the scanner. The message and character lookups start again from the set name
 * rather than from a validation result. ThrowIfNotVDF joins the check to the message and turns a
 * failure into an exception.
 */
#include "text/EncodingValidation.h"

#include "core/Numerals.h"
#include "text/CharacterSet.h"
#include "text/CharacterSetNames.h"
#include "text/Format.h"
#include "text/ProcessEncodings.h"
#include "text/Transcode.h"
#include "text/internal/Utf8Classifier.h"

VDFEncodingRestrictionError::VDFEncodingRestrictionError(const UStringRef<UTF8>& message)
    : message_(message) {}

namespace {

// An empty operation name is passed on as a null pointer, the same form the UTF-8 scan uses when
// no ICU function is involved.
CharacterSetResult Failure(const ICUResult& error) {
  return CharacterSetResult(
      ICUResult(error.ErrorCode(), error.Operation().empty() ? nullptr : error.Operation().c_str()));
}

std::string SetName(const IANANamedTextEncoding& set) {
  return MakeString(set.Name());
}

} // namespace

CharacterSetResult ValidateEncoding(const UStringRef<UTF8>& text) {
  const uint8_t* p = text.begin();
  const uint8_t* const end = text.end();
  // Each pass skips a run of ASCII, then takes one well-formed sequence; the first byte that
  // starts neither ends the scan. Empty text never enters the loop and succeeds.
  while (p < end) {
    p = Utf8Classifier::SkipAscii(p, end);
    // The rest was ASCII. Leaving here keeps *p below from reading past the end.
    if (p == end)
      break;
    const std::size_t n = Utf8Classifier::WellFormedLength(p, end);
    if (n != 0) {
      p += n;
      continue;
    }
    // The offending bytes: the lead and the trail bytes the wide form announces for it, as far as they go.
    const unsigned announced = Utf8Classifier::AnnouncedLength(*p);
    // Starts at one, so a stray byte is still reported. For E2 82 41 the lead announces three
    // bytes, 82 is a trail byte and 41 is not, so the count stops at 2. The end check covers text
    // cut off inside a sequence.
    std::size_t count = 1;
    while (count < announced && p + count < end && Utf8Classifier::IsTrail(p[count]))
      ++count;
    return CharacterSetResult(ICUResult(U_INVALID_CHAR_FOUND, nullptr), reinterpret_cast<const char*>(p),
                              static_cast<int>(count));
  }
  return CharacterSetResult(ICUResult());
}

CharacterSetResult ValidateEncoding(const UStringRef<IANANamedTextEncoding>& text,
                                    const std::string& setName) {
  // Both CharacterSet constructors sit inside the try because a set that cannot be opened arrives
  // as a thrown ICUResult; exceptions of other types still leave the function.
  try {
    const CharacterSet source(text.Encoding().Name(), CharacterSet::StopOnInvalidCharacter, false);
    const CharacterSet target(setName, CharacterSet::StopOnInvalidCharacter, false);
    AutoUString<IANANamedTextEncoding> converted(
        IANANamedTextEncoding(ConstData(setName.data(), setName.data() + setName.size())));
    // Tagged with the source set's own name, so that another spelling of UTF-8 is still read as UTF-8.
    const IANANamedTextEncoding sourceName(
        ConstData(source.Name().data(), source.Name().data() + source.Name().size()));
    CharacterSetResult result = source.Convert(
        UStringRef<IANANamedTextEncoding>(text.begin(), text.end(), sourceName), target, converted);
    // Runs after a successful conversion only. The scan's result then replaces the conversion's,
    // so any offending bytes it reports belong to the converted text.
    if (result.IsSuccess() && target.IsUTF8())
      result = ValidateEncoding(MakeUTF8Ref(converted.Ref()));
    return result;
  } catch (const ICUResult& error) {
    return Failure(error);
  }
}

CharacterSetResult ValidateEncoding(const UStringRef<IANANamedTextEncoding>& text,
                                    const IANANamedTextEncoding& set) {
  return ValidateEncoding(text, SetName(set));
}

// Relabels the same bytes as a named-encoding view, without converting them, so that the
// conversion overload does the work.
CharacterSetResult ValidateEncoding(const UStringRef<UTF8>& text, const std::string& setName) {
  return ValidateEncoding(UStringRef<IANANamedTextEncoding>(text.begin(), text.end(), GetUTF8Encoding()),
                          setName);
}

CharacterSetResult ValidateEncoding(const UStringRef<UTF8>& text, const IANANamedTextEncoding& set) {
  return ValidateEncoding(text, SetName(set));
}

CharacterSetResult ValidateEncoding(const UStringRef<Local8Bit>& text, const std::string& setName) {
  return ValidateEncoding(UStringRef<IANANamedTextEncoding>(Reinterpret<uint8_t>(text.begin()),
                                                            Reinterpret<uint8_t>(text.end()),
                                                            GetLocalEncoding()),
                          setName);
}

CharacterSetResult ValidateEncoding(const UStringRef<Local8Bit>& text, const IANANamedTextEncoding& set) {
  return ValidateEncoding(text, SetName(set));
}

AutoUString<UTF8> GetInvalidEncodingMessage(const std::string& setName) {
  // The description goes into a copy, because the lookup needs the bare name.
  std::string shown = setName;
  const std::string& description = GetIANACharacterSetDescription(setName);
  if (!description.empty())
    shown += " (" + description + ")";
  return MakeUString(UFormat(U8("This text is restricted to the {setName} character set."),
                             U8("This text is restricted to the {setName} character set.")) +
                     EncodingCast<UStringRef<UTF8>>(shown));
}

AutoUString<UTF8> GetInvalidEncodingMessage(const IANANamedTextEncoding& set) {
  return GetInvalidEncodingMessage(SetName(set));
}

AutoUString<UTF8> GetInvalidEncodingCharacter(const UStringRef<UTF8>& text, const std::string& setName) {
  // Every character the set lacks becomes "{U+XXXX}" on the way there; the first such escape names it.
  AutoUString<UTF8> escaped;
  try {
    const CharacterSet set(setName, CharacterSet::EscapeInvalidCharacters, false);
    AutoUString<IANANamedTextEncoding> there;
    // If either direction fails, escaped stays empty, the search below has nothing to scan and the
    // caller gets an empty result.
    if (set.ConvertFromUTF8(text, there).IsSuccess()) {
      AutoUString<UTF8> back;
      if (set.ConvertToUTF8(there.Ref(), back).IsSuccess())
        escaped = back;
    }
  } catch (const ICUResult& error) {
    escaped = MakeUString<UTF8>(error.uwhat());
  }

  const UStringRef<UTF8> all = escaped.Ref();
  const uint8_t* from = all.begin();
  while (from < all.end()) {
    const uint8_t* marker = Find(Tail(all, from), U8("U+"));
    if (marker == all.end())
      break;
    const uint8_t* close = Find(Tail(all, marker + 2), uint8_t('}'));
    uint32_t codePoint = 0;
    // Accepts a marker only when a closing brace follows and everything between is one hex
    // numeral, so an ordinary "U+" in the text does not end the search. For "a{U+00E9}" the digits
    // are 00E9, the name is "U+00E9" and the result is "'é' (U+00E9)".
    if (close != all.end() &&
        TryReadAsciiHexNumeral(ConstData(marker + 2, close), codePoint) == ReadNumeralResult::Read) {
      const UStringRef<UTF8> name(marker, close);
      try {
        const uint32_t unit[1] = {codePoint};
        AutoUString<UTF8> character = Transcode<UTF8, UTF32>(UStringRef<UTF32>(unit, unit + 1));
        AutoUString<UTF8> result = MakeUString<UTF8>(U8("'"));
        result += character.Ref();
        result += U8("' (");
        result += name;
        result += U8(")");
        return result;
      } catch (...) {
        // The character itself could not be produced, so its code point name is returned alone.
        return MakeUString<UTF8>(name);
      }
    }
    // Moves past the rejected marker, which guarantees progress and lets a later escape still be
    // found.
    from = marker + 2;
  }
  return AutoUString<UTF8>();
}

AutoUString<UTF8> GetInvalidEncodingCharacter(const UStringRef<UTF8>& text,
                                              const IANANamedTextEncoding& set) {
  return GetInvalidEncodingCharacter(text, SetName(set));
}

void ThrowIfNotVDF(const UStringRef<UTF8>& text, const UStringRef<UTF8>& prefix) {
  // The check and the message use the same set name, and the message is built only after a
  // failure.
  if (ValidateEncoding(text, GetVDFEncodingName()).IsSuccess())
    return;
  AutoUString<UTF8> restriction = GetInvalidEncodingMessage(GetVDFEncodingName());
  AutoUString<UTF8> message = MakeUString<UTF8>(prefix);
  message += MakeUString(UFormat(U8(" {invalidEncodingMessage}"), U8(" {invalidEncodingMessage}")) +
                         restriction.Ref())
                 .Ref();
  throw VDFEncodingRestrictionError(message.Ref());
}
