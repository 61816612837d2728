/*
 * Turns an ICU status into readable text and, for conversions, adds the rejected input and the
 * caller's context. The message is built by MakeErrorMessage() when what() asks for it and kept in
 * message_, so that the returned pointer has an owner. The conversion class puts its own parts
 * around the base class's text. It formats the rejected items in its constructors, so the caller's
 * buffer is not needed afterwards.
 */
#include "text/ICUResult.h"

#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>

#include "core/Ascii.h"
#include "core/DebuggableException.h"
#include "core/Numerals.h"
#include "core/Text.h"

ICUResult::ICUResult() noexcept : status_(U_ZERO_ERROR) {}

// The null test is needed because a std::string must not be built from a null pointer.
ICUResult::ICUResult(UErrorCode status, const char* operation)
    : status_(status), operation_(operation ? operation : "") {}

ICUResult::~ICUResult() = default;

const char* ICUResult::what() const noexcept {
  // Building the text can run out of memory, and an exception leaving a noexcept function would
  // end the program.
  try {
    message_ = MakeErrorMessage();
    return message_.c_str();
  } catch (...) {
    return DemangledClassName(typeid(*this));
  }
}

const UStringRef<UTF8> ICUResult::uwhat() const {
  return EncodingCast<UStringRef<UTF8>>(what());
}

bool ICUResult::IsSuccess() const {
  return U_SUCCESS(status_);
}

UErrorCode ICUResult::ErrorCode() const {
  return status_;
}

std::string ICUResult::ErrorName() const {
  return u_errorName(ErrorCode());
}

std::string ICUResult::MakeErrorMessage() const {
  // Warnings are negative; they are shown as ICU's unsigned 32-bit value.
  std::string text = "UErrorCode=";
  // A status of -128, for example, appears as 4294967168.
  text += MakeString(MakeAsciiDecimalNumeral(static_cast<uint32_t>(status_), 1));
  text += " [";
  text += ErrorName();
  text += "]";
  if (!operation_.empty()) {
    text += " in ";
    text += operation_;
  }
  return text;
}

namespace {

// Only the digits are raised, so the "x" stays lower case: the byte 0xE9 gives "\xE9".
void AppendHex(std::string& out, uint32_t value, unsigned digits) {
  out += "\\x";
  out += Ascii::RaiseCase(MakeAsciiHexNumeral(value, digits));
}

int BoundedCount(int count) {
  return std::min(count, CharacterSetResult::MaxOffendingItems);
}

} // namespace

CharacterSetResult::CharacterSetResult(const ICUResult& result) : ICUResult(result) {}

CharacterSetResult::CharacterSetResult(const ICUResult& result, const char* bytes, int count)
    : ICUResult(result) {
  // Without the cast, a signed char holding 0xE9 would widen to 0xFFFFFFE9. A negative count
  // passes through BoundedCount unchanged, and the loop then does not run.
  for (int i = 0, n = BoundedCount(count); i < n; ++i)
    AppendHex(offending_, static_cast<unsigned char>(bytes[i]), 2);
}

CharacterSetResult::CharacterSetResult(const ICUResult& result, const unsigned short* units, int count)
    : ICUResult(result) {
  for (int i = 0, n = BoundedCount(count); i < n; ++i)
    AppendHex(offending_, units[i], 4);
}

CharacterSetResult::CharacterSetResult(const ICUResult& result, const char16_t* units, int count)
    : CharacterSetResult(result, reinterpret_cast<const unsigned short*>(units), count) {}

CharacterSetResult::~CharacterSetResult() = default;

CharacterSetResult& CharacterSetResult::SetContext(const char* context) {
  if (context)
    context_ = context;
  else
    context_.clear();
  return *this;
}

const char* CharacterSetResult::what() const noexcept {
  try {
    message_ = MakeErrorMessage();
    return message_.c_str();
  } catch (...) {
    return DemangledClassName(typeid(*this));
  }
}

const UStringRef<UTF8> CharacterSetResult::uwhat() const {
  return EncodingCast<UStringRef<UTF8>>(what());
}

std::string CharacterSetResult::MakeErrorMessage() const {
  std::string text = "CharacterSetResult:";
  if (!context_.empty()) {
    text += ' ';
    text += context_;
    text += ':';
  }
  text += ' ';
  // The class name is required here: an unqualified call is virtual and would come back to this
  // method without end.
  text += ICUResult::MakeErrorMessage();
  if (!offending_.empty()) {
    text += " [\"";
    text += offending_;
    text += "\"]";
  }
  return text;
}
