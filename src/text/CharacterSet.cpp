/*
 * Converts text between character sets with ICU, with one converter and one policy for invalid
 * input per CharacterSet. Construct opens the converter, installs the policy's callbacks and
 * records the standardized name that later decides the shortcuts. Apart from plain copies, whole
 * texts go through ConvertWhole, either directly between UTF-8 and the set or by way of UTF-16;
 * the pointer-based Convert works piece by piece on its caller's buffers. Failures come back as a
 * CharacterSetResult, which the Transcoder operators turn into exceptions. ICU changes a converter
 * while converting, so a set serves one thread at a time.
 */
#include "text/CharacterSet.h"

#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "text/CharacterSetNames.h"

// A question mark in UTF-16 and its terminator. The terminator is required, as the length is taken
// with u_strlen.
const unsigned short CHARACTER_SET_CONVERTER_DEFAULT_SUBST_USTR[2] = {0x003F, 0x0000};

namespace {

// ICU takes lengths and capacities as int32_t.
constexpr int64_t kMaxICULength = std::numeric_limits<int32_t>::max();

// A change of pointer type only: both types are 16-bit units, and nothing is copied or converted.
const UChar* AsUChars(const unsigned short* units) {
  return reinterpret_cast<const UChar*>(units);
}

// The shared pattern of the one-shot ICU conversions: size the output from the input, call once, and on
// U_BUFFER_OVERFLOW_ERROR call once more with exactly the length ICU asked for.
//   call(outputUnits, capacity, status) -> length ICU wrote (or needs)
//   onFailure(result) -> the failed result with the offending items
template <class OutE, class Call, class OnFailure>
CharacterSetResult ConvertWhole(const char* operation, std::size_t sourceLength, int64_t capacity,
                                AutoUString<OutE>& out, Call call, OnFailure onFailure) {
  ICUResult result(U_ZERO_ERROR, operation);
  if (sourceLength > static_cast<std::size_t>(kMaxICULength)) {
    // More than ICU can take in one call; reported as ICU reports a length it cannot handle.
    *result.StatusPointer() = U_INDEX_OUTOFBOUNDS_ERROR;
    return CharacterSetResult(result);
  }
  // Callers compute the capacity in 64 bits, so a large product arrives here intact and is cut to
  // what ICU can be told. If the cut buffer is too small, the retry below decides.
  if (capacity > kMaxICULength)
    capacity = kMaxICULength;
  UStringBody<OutE> body(OutE(), 0, static_cast<uint32_t>(capacity));
  int32_t length = call(body.begin(), static_cast<int32_t>(body.CapacityInUnits()), result.StatusPointer());
  if (result.ErrorCode() == U_BUFFER_OVERFLOW_ERROR) {
    // The first output is of no use, so its storage is released before the new one is allocated.
    body.Dispose();
    body.Allocate(0, length > 0 ? static_cast<uint32_t>(length) : 0u);
    // With the overflow still in the status, ICU would return from the second call without
    // converting.
    result.ResetStatus();
    length = call(body.begin(), static_cast<int32_t>(body.CapacityInUnits()), result.StatusPointer());
  }
  // The caller's handler runs straight after the failed call, while the converter still remembers
  // the input it rejected.
  if (!result.IsSuccess())
    return onFailure(result);
  // Guards the pointer arithmetic below: a length outside the buffer is thrown as an exception,
  // not reported as a conversion failure.
  if (length < 0 || static_cast<uint32_t>(length) > body.CapacityInUnits())
    throw std::out_of_range("SetEnd out of range");
  body.SetEnd(body.begin() + length);
  // The output is assigned on success only; after a failure it still holds what the caller had in
  // it.
  out = AutoUString<OutE>(std::move(body));
  return CharacterSetResult(result);
}

// The pivot routes need a "UTF-8" set with the caller's action. Opening one per call is what the routes would
// cost otherwise; the sets are private to their thread and ICU resets a converter at the start of each
// one-shot conversion, so a cached one behaves exactly like a fresh one.
const CharacterSet& UTF8PivotSet(CharacterSet::InvalidCharacterAction action) {
  // One slot per action, filled at first use on each thread. ConvertFromUTF8 and ConvertToUTF8
  // send the substituting action another way, so the pivot routes ask for the stopping and
  // escaping sets.
  thread_local std::unique_ptr<CharacterSet> sets[3];
  // Only the three actions exist once a set is constructed.
  std::unique_ptr<CharacterSet>& set = sets[static_cast<int>(action)];
  if (!set)
    set = std::make_unique<CharacterSet>("UTF-8", action, true);
  return *set;
}

// Labels bytes that are already in the named encoding; no conversion takes place.
AutoUString<IANANamedTextEncoding> WithEncoding(const UnitOf<IANANamedTextEncoding>* begin,
                                                const UnitOf<IANANamedTextEncoding>* end,
                                                const std::string& name) {
  return MakeUString<IANANamedTextEncoding>(UStringRef<IANANamedTextEncoding>(
      begin, end, IANANamedTextEncoding(ConstData(name.data(), static_cast<uint32_t>(name.size())))));
}

} // namespace

CharacterSet::CharacterSet(const char* name, InvalidCharacterAction action, bool stopOnIllegal)
    : isUTF8_(false), action_(action) {
  Construct(name, stopOnIllegal);
}

CharacterSet::CharacterSet(const std::string& name, InvalidCharacterAction action, bool stopOnIllegal)
    : isUTF8_(false), action_(action) {
  // An empty name becomes null, for which ICU opens its default converter.
  Construct(name.empty() ? nullptr : name.c_str(), stopOnIllegal);
}

CharacterSet::CharacterSet(const ConstData& name, InvalidCharacterAction action, bool stopOnIllegal)
    : isUTF8_(false), action_(action) {
  const std::string text = MakeString(name);
  Construct(text.empty() ? nullptr : text.c_str(), stopOnIllegal);
}

CharacterSet::~CharacterSet() = default;

// Shared by the three constructors, which set action_ first because the switch below reads it. On
// return the converter has its callbacks and the name is known; a failure in opening or in the
// callbacks is thrown.
void CharacterSet::Construct(const char* name, bool stopOnIllegal) {
  ICUResult open(U_ZERO_ERROR, "ucnv_open");
  // The holder takes the converter before the status is looked at, so it is closed as well when a
  // later step throws.
  converter_.adoptInstead(ucnv_open(name, open.StatusPointer()));
  if (!open.IsSuccess())
    throw open;

  ICUResult behaviour;
  switch (action_) {
  case StopOnInvalidCharacter:
    behaviour = SetStopOnInvalidCharacter();
    break;
  case EscapeInvalidCharacters:
    behaviour = SetEscapeInvalidCharacters(UCNV_ESCAPE_UNICODE);
    break;
  case SubstituteInvalidCharacters:
    behaviour = SetSubstituteInvalidCharacters(CHARACTER_SET_CONVERTER_DEFAULT_SUBST_USTR, stopOnIllegal);
    break;
  // A value cast from outside the enumeration is refused here. UTF8PivotSet relies on this when it
  // uses the action as an array index.
  default:
    behaviour = ICUResult(U_ILLEGAL_ARGUMENT_ERROR, "InvalidCharacterAction");
    break;
  }
  if (!behaviour.IsSuccess())
    throw behaviour;

  // The name comes from the converter that was opened, not from the name asked for, so two aliases
  // of one converter compare equal in Convert. If ICU gives no name, name_ stays empty and the
  // UTF-8 shortcuts are off.
  UErrorCode status = U_ZERO_ERROR;
  if (const char* opened = ucnv_getName(Converter(), &status); U_SUCCESS(status) && opened)
    name_ = StandardizedCharacterSetName(std::string(opened));
  isUTF8_ = name_ == "UTF-8";
}

// Tests for one ICU converter type, as does IsMultiByte. ICU has further types, one of them for
// UTF-8, so both can be false for the same set.
bool CharacterSet::IsSingleByte() const {
  return ucnv_getType(Converter()) == UCNV_SBCS;
}

bool CharacterSet::IsMultiByte() const {
  return ucnv_getType(Converter()) == UCNV_MBCS;
}

// The most bytes one UTF-16 unit may need, by which the conversions out of Unicode size their
// buffers.
int CharacterSet::MaxCharSize() const {
  return ucnv_getMaxCharSize(Converter());
}

int CharacterSet::MinCharSize() const {
  return ucnv_getMinCharSize(Converter());
}

std::string CharacterSet::StandardName(const char* standard) const {
  UErrorCode status = U_ZERO_ERROR;
  const char* name = ucnv_getStandardName(name_.c_str(), standard, &status);
  // ICU returns null when the standard has no name for this set; the caller then gets an empty
  // string, and the status adds nothing to that.
  return name ? std::string(name) : std::string();
}

// ICU keeps a separate callback for each direction, so both are set. The result carries the name
// of the call that failed, and a failure of the first leaves the second unset.
ICUResult CharacterSet::SetStopOnInvalidCharacter() {
  ICUResult from(U_ZERO_ERROR, "ucnv_setFromUCallBack");
  ucnv_setFromUCallBack(Converter(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        from.StatusPointer());
  if (!from.IsSuccess())
    return from;
  ICUResult to(U_ZERO_ERROR, "ucnv_setToUCallBack");
  ucnv_setToUCallBack(Converter(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, to.StatusPointer());
  return to;
}

// ICU stores the context pointer and not a copy of the text, so it must outlive the converter; the
// constant passed by Construct does.
ICUResult CharacterSet::SetEscapeInvalidCharacters(const char* context) {
  ICUResult from(U_ZERO_ERROR, "ucnv_setFromUCallBack");
  ucnv_setFromUCallBack(Converter(), UCNV_FROM_U_CALLBACK_ESCAPE, context, nullptr, nullptr,
                        from.StatusPointer());
  if (!from.IsSuccess())
    return from;
  ICUResult to(U_ZERO_ERROR, "ucnv_setToUCallBack");
  ucnv_setToUCallBack(Converter(), UCNV_TO_U_CALLBACK_ESCAPE, context, nullptr, nullptr, to.StatusPointer());
  return to;
}

ICUResult CharacterSet::SetSubstituteInvalidCharacters(const unsigned short* substitute, bool stopOnIllegal) {
  ICUResult subst(U_ZERO_ERROR, "ucnv_setSubstString");
  // This string stands in for characters the set cannot express. When decoding, ICU writes its own
  // replacement character instead.
  ucnv_setSubstString(Converter(), AsUChars(substitute), u_strlen(AsUChars(substitute)),
                      subst.StatusPointer());
  if (!subst.IsSuccess())
    return subst;
  // With the stop context, a valid character that the set lacks is still replaced, but malformed
  // input, such as a lone surrogate, ends the conversion with an error. With null both are
  // replaced.
  const void* context = stopOnIllegal ? UCNV_SUB_STOP_ON_ILLEGAL : nullptr;
  ICUResult from(U_ZERO_ERROR, "ucnv_setFromUCallBack");
  ucnv_setFromUCallBack(Converter(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, context, nullptr, nullptr,
                        from.StatusPointer());
  if (!from.IsSuccess())
    return from;
  ICUResult to(U_ZERO_ERROR, "ucnv_setToUCallBack");
  ucnv_setToUCallBack(Converter(), UCNV_TO_U_CALLBACK_SUBSTITUTE, context, nullptr, nullptr,
                      to.StatusPointer());
  return to;
}

CharacterSetResult CharacterSet::ConvertFromUTF8(const UStringRef<UTF8>& text,
                                                 AutoUString<Local8Bit>& out) const {
  // For a UTF-8 set both sides have the same bytes, so they are copied without calling ICU and the
  // action for invalid characters plays no part. Empty text takes the same way and gives an empty
  // output.
  if (text.IsEmpty() || isUTF8_) {
    out = MakeUString<Local8Bit>(
        UStringRef<Local8Bit>(Reinterpret<char>(text.begin()), Reinterpret<char>(text.end())));
    return CharacterSetResult(ICUResult());
  }
  // The algorithmic ICU call takes one converter and provides the UTF-8 side itself, where this
  // set's callbacks are not installed. Stopping and escaping must hold on both sides and so take
  // the pivot route, with a second set of the same action.
  if (action_ == SubstituteInvalidCharacters)
    return ConvertFromUTF8Algorithmic(text, out);
  return ConvertFromUTF8Pivot(text, out);
}

CharacterSetResult CharacterSet::ConvertToUTF8(const UStringRef<Local8Bit>& text,
                                               AutoUString<UTF8>& out) const {
  if (text.IsEmpty() || isUTF8_) {
    out = MakeUString<UTF8>(
        UStringRef<UTF8>(Reinterpret<uint8_t>(text.begin()), Reinterpret<uint8_t>(text.end())));
    return CharacterSetResult(ICUResult());
  }
  // The same choice as in ConvertFromUTF8, for the same reason.
  if (action_ == SubstituteInvalidCharacters)
    return ConvertToUTF8Algorithmic(text, out);
  return ConvertToUTF8Pivot(text, out);
}

// Converts to plain bytes first and labels them with the set's standardized name; a failure leaves
// the output as it was.
CharacterSetResult CharacterSet::ConvertFromUTF8(const UStringRef<UTF8>& text,
                                                 AutoUString<IANANamedTextEncoding>& out) const {
  AutoUString<Local8Bit> bytes;
  CharacterSetResult result = ConvertFromUTF8(text, bytes);
  if (result.IsSuccess())
    out = WithEncoding(Reinterpret<uint8_t>(bytes.begin()), Reinterpret<uint8_t>(bytes.end()), name_);
  return result;
}

// The encoding named in the text is not looked at: its bytes are read as this set's, so the caller
// must pass text that matches.
CharacterSetResult CharacterSet::ConvertToUTF8(const UStringRef<IANANamedTextEncoding>& text,
                                               AutoUString<UTF8>& out) const {
  return ConvertToUTF8(UStringRef<Local8Bit>(Reinterpret<char>(text.begin()), Reinterpret<char>(text.end())),
                       out);
}

CharacterSetResult CharacterSet::ConvertFromUTF16(const UStringRef<UTF16>& text,
                                                  AutoUString<Local8Bit>& out) const {
  const std::size_t units = text.SizeInUnits();
  // Room for ten units more than the text has, at the largest size: 5 units in a set of up to 2
  // bytes give (5 + 10) x 2 = 30 bytes. Escapes can exceed this: 20 characters written as {U+XXXX}
  // in a single-byte set need 160 bytes where 30 were reserved, and ConvertWhole calls again.
  return ConvertWhole(
      "ucnv_fromUChars", units, (static_cast<int64_t>(units) + 10) * MaxCharSize(), out,
      [&](char* target, int32_t capacity, UErrorCode* status) {
        return ucnv_fromUChars(Converter(), target, capacity, text.begin(), static_cast<int32_t>(units),
                               status);
      },
      [&](const ICUResult& failed) { return GetInvalidUChars(failed); });
}

CharacterSetResult CharacterSet::ConvertToUTF16(const UStringRef<Local8Bit>& text,
                                                AutoUString<UTF16>& out) const {
  const std::size_t bytes = text.SizeInUnits();
  // One unit per byte is normally enough: in UTF-8, 3 bytes of a euro sign give 1 unit and the 4
  // bytes of an emoji give 2. An escaped byte takes several units and may lead to the second call.
  return ConvertWhole(
      "ucnv_toUChars", bytes, static_cast<int64_t>(bytes), out,
      [&](UChar* target, int32_t capacity, UErrorCode* status) {
        return ucnv_toUChars(Converter(), target, capacity, text.begin(), static_cast<int32_t>(bytes),
                             status);
      },
      [&](const ICUResult& failed) { return GetInvalidChars(failed); });
}

CharacterSetResult CharacterSet::ConvertFromUTF8Algorithmic(const UStringRef<UTF8>& text,
                                                            AutoUString<Local8Bit>& out) const {
  const std::size_t bytes = text.SizeInUnits();
  return ConvertWhole(
      "ucnv_fromAlgorithmic", bytes, (static_cast<int64_t>(bytes) + 10) * MaxCharSize(), out,
      [&](char* target, int32_t capacity, UErrorCode* status) {
        // The converter is the target here, and UCNV_UTF8 names the form of the source;
        // ucnv_toAlgorithmic below takes the two the other way round.
        return ucnv_fromAlgorithmic(Converter(), UCNV_UTF8, target, capacity, Reinterpret<char>(text.begin()),
                                    static_cast<int32_t>(bytes), status);
      },
      [&](const ICUResult& failed) { return GetInvalidUChars(failed); });
}

CharacterSetResult CharacterSet::ConvertToUTF8Algorithmic(const UStringRef<Local8Bit>& text,
                                                          AutoUString<UTF8>& out) const {
  const std::size_t bytes = text.SizeInUnits();
  // One UTF-16 unit takes at most 3 bytes in UTF-8, hence the factor: 4 source bytes reserve (4 +
  // 10) x 3 = 42.
  return ConvertWhole(
      "ucnv_toAlgorithmic", bytes, (static_cast<int64_t>(bytes) + 10) * 3, out,
      [&](uint8_t* target, int32_t capacity, UErrorCode* status) {
        return ucnv_toAlgorithmic(UCNV_UTF8, Converter(), Reinterpret<char>(target), capacity, text.begin(),
                                  static_cast<int32_t>(bytes), status);
      },
      [&](const ICUResult& failed) { return GetInvalidChars(failed); });
}

// Decodes with the cached UTF-8 set, then encodes with this one. The stage that fails decides what
// the result holds: bytes of the input from the first, UTF-16 units from the second.
CharacterSetResult CharacterSet::ConvertFromUTF8Pivot(const UStringRef<UTF8>& text,
                                                      AutoUString<Local8Bit>& out) const {
  const CharacterSet& utf8 = UTF8PivotSet(action_);
  AutoUString<UTF16> units;
  CharacterSetResult result = utf8.ConvertToUTF16(
      UStringRef<Local8Bit>(Reinterpret<char>(text.begin()), Reinterpret<char>(text.end())), units);
  if (!result.IsSuccess())
    return result;
  return ConvertFromUTF16(units, out);
}

CharacterSetResult CharacterSet::ConvertToUTF8Pivot(const UStringRef<Local8Bit>& text,
                                                    AutoUString<UTF8>& out) const {
  AutoUString<UTF16> units;
  CharacterSetResult result = ConvertToUTF16(text, units);
  if (!result.IsSuccess())
    return result;
  // Fetched from the thread's cache for the encoding half. Its ConvertFromUTF16 goes straight to
  // ICU, so the pivot route does not call itself.
  const CharacterSet& utf8 = UTF8PivotSet(action_);
  AutoUString<Local8Bit> bytes;
  result = utf8.ConvertFromUTF16(units, bytes);
  if (result.IsSuccess())
    out = MakeUString<UTF8>(
        UStringRef<UTF8>(Reinterpret<uint8_t>(bytes.begin()), Reinterpret<uint8_t>(bytes.end())));
  return result;
}

// Picks the shortest route: a copy for equal names, one step when either side is UTF-8, otherwise
// two steps through UTF-16.
CharacterSetResult CharacterSet::Convert(const UStringRef<IANANamedTextEncoding>& text,
                                         const CharacterSet& target,
                                         AutoUString<IANANamedTextEncoding>& out) const {
  CharacterSetResult result{ICUResult()};
  // Emptied first, so a failed conversion leaves no earlier text behind. For the same reason the
  // source text must not be a view into this output.
  out.erase(0, 0xFFFFFFFFu);
  if (name_ == target.name_) {
    out = MakeUString<IANANamedTextEncoding>(text);
    return result;
  }
  // Here the target set does the work, so its action for invalid characters applies and this set's
  // is not consulted.
  if (isUTF8_)
    return target.ConvertFromUTF8(MakeUTF8Ref(text), out);
  const UStringRef<Local8Bit> bytes(Reinterpret<char>(text.begin()), Reinterpret<char>(text.end()));
  // In this direction this set converts, with its own action; the target lends only its name for
  // the label.
  if (target.isUTF8_) {
    AutoUString<UTF8> utf8;
    result = ConvertToUTF8(bytes, utf8);
    if (result.IsSuccess())
      out = WithEncoding(utf8.begin(), utf8.end(), target.name_);
    return result;
  }
  AutoUString<UTF16> units;
  // Without UTF-8 on either side the actions are split: this set's applies to decoding, the
  // target's to encoding.
  result = ConvertToUTF16(bytes, units);
  if (!result.IsSuccess())
    return result;
  AutoUString<Local8Bit> converted;
  result = target.ConvertFromUTF16(units, converted);
  if (result.IsSuccess())
    out = WithEncoding(Reinterpret<uint8_t>(converted.begin()), Reinterpret<uint8_t>(converted.end()),
                       target.name_);
  return result;
}

// Converts one piece of a stream. The four moving pointers are the caller's and are advanced, and
// the units between the pivot pointers are converted but not yet written, so the same pivot buffer
// and pointers must come back with the next call.
CharacterSetResult CharacterSet::Convert(const char** source, const char* sourceLimit,
                                         const CharacterSet& target, char** targetPosition,
                                         const char* targetLimit, unsigned short* pivotStart,
                                         const unsigned short* pivotLimit, unsigned short** pivotSource,
                                         unsigned short** pivotTarget) const {
  ICUResult result(U_ZERO_ERROR, "ucnv_convertEx");
  // Flushing is asked for only when no source is left on entry. After the last piece has been
  // consumed, the caller therefore calls once more with an empty source, so that a character cut
  // off at the end is noticed.
  const UBool flush = *source == sourceLimit;
  // ICU's pivot pointers are UChar*; ours are the same units typed unsigned short.
  UChar* start = reinterpret_cast<UChar*>(pivotStart);
  UChar* pivotFrom = reinterpret_cast<UChar*>(*pivotSource);
  UChar* pivotTo = reinterpret_cast<UChar*>(*pivotTarget);
  // The reset argument is false: both converters keep their state between calls, which lets a
  // character split across two pieces be joined.
  ucnv_convertEx(target.Converter(), Converter(), targetPosition, targetLimit, source, sourceLimit, start,
                 &pivotFrom, &pivotTo, reinterpret_cast<const UChar*>(pivotLimit), false, flush,
                 result.StatusPointer());
  *pivotSource = reinterpret_cast<unsigned short*>(pivotFrom);
  *pivotTarget = reinterpret_cast<unsigned short*>(pivotTo);
  // A full target is part of normal streaming: the caller empties it and calls again with the
  // advanced pointers.
  if (result.IsSuccess() || result.ErrorCode() == U_BUFFER_OVERFLOW_ERROR)
    return CharacterSetResult(result);
  // Nothing waiting in the pivot: the source side rejected its input.
  if (*pivotSource == pivotStart)
    return GetInvalidChars(result);
  // The input was decoded and then refused on the way out, so the target's converter is the one
  // that knows the offending units.
  return target.GetInvalidUChars(result);
}

CharacterSetResult CharacterSet::GetInvalidChars(const ICUResult& result) const {
  char buffer[CharacterSetResult::MaxOffendingItems];
  int8_t length = CharacterSetResult::MaxOffendingItems;
  UErrorCode status = U_ZERO_ERROR;
  // The length goes in as the room in the buffer and comes out as the number of bytes rejected.
  // The query has a status of its own: if it fails, the original error is still returned, just
  // without the bytes.
  ucnv_getInvalidChars(Converter(), buffer, &length, &status);
  if (U_SUCCESS(status))
    return CharacterSetResult(result, buffer, length);
  return CharacterSetResult(result);
}

CharacterSetResult CharacterSet::GetInvalidUChars(const ICUResult& result) const {
  UChar buffer[CharacterSetResult::MaxOffendingItems];
  int8_t length = CharacterSetResult::MaxOffendingItems;
  UErrorCode status = U_ZERO_ERROR;
  // The counterpart for encoding failures. It counts UTF-16 units, so one character outside the
  // basic plane shows up as 2.
  ucnv_getInvalidUChars(Converter(), buffer, &length, &status);
  if (U_SUCCESS(status))
    return CharacterSetResult(result, buffer, length);
  return CharacterSetResult(result);
}

AutoUString<UTF8>
Transcoder<UTF8, IANANamedTextEncoding>::operator()(const UStringRef<IANANamedTextEncoding> text,
                                                    CharacterSet::InvalidCharacterAction action) const {
  // The text's own label chooses the set, which is opened anew for each call.
  const CharacterSet set(text.Encoding().Name(), action, true);
  AutoUString<UTF8> out;
  CharacterSetResult result = set.ConvertToUTF8(text, out);
  // ICU's warnings are negative and its errors positive, so a warning does not throw.
  if (result.ErrorCode() > U_ZERO_ERROR)
    throw result;
  return out;
}

AutoUString<IANANamedTextEncoding>
Transcoder<IANANamedTextEncoding, UTF8>::operator()(UStringRef<UTF8> text,
                                                    CharacterSet::InvalidCharacterAction action) const {
  const CharacterSet set(target.Name(), action, true);
  // Created with the requested encoding; the conversion then replaces it with text labelled by the
  // set.
  AutoUString<IANANamedTextEncoding> out(target);
  CharacterSetResult result = set.ConvertFromUTF8(text, out);
  if (result.ErrorCode() > U_ZERO_ERROR)
    throw result;
  // Tagged with the encoding asked for, not the set's standardized spelling of it ("utf8" stays "utf8").
  out.Body().SetEncoding(target);
  return out;
}
