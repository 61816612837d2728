#pragma once

// The outcome of one ICU call, and of one character-set conversion. Both are values that are returned and
// copied freely, and exceptions that callers throw when they decide a failure matters.

#include <unicode/utypes.h>

#include <exception>
#include <string>

struct UTF8;
template <class Encoding>
class UStringRef;

// The ICU status of one call together with the name of that call. Wrapping code makes a result with a zero
// status and the function's name, hands StatusPointer() to ICU, and returns or throws the result afterwards.
class ICUResult : public std::exception {
public:
  ICUResult() noexcept;
  // A null operation is the empty one (the result stands for no particular call).
  ICUResult(UErrorCode status, const char* operation);
  ICUResult(const ICUResult& other) = default;
  ICUResult& operator=(const ICUResult& other) = default;
  ~ICUResult() override;

  // The diagnostic text; the pointer stays valid until the next what() on this object. Never throws: when the
  // text cannot be built the class name is returned instead.
  const char* what() const noexcept override;
  virtual const UStringRef<UTF8> uwhat() const;
  // ICU's own test: warnings (negative statuses) count as success.
  virtual bool IsSuccess() const;
  virtual UErrorCode ErrorCode() const;
  // ICU's symbolic name of the status, e.g. "U_INVALID_CHAR_FOUND".
  virtual std::string ErrorName() const;
  // "UErrorCode=<status as unsigned 32-bit> [<name>]" and " in <operation>" when there is one.
  virtual std::string MakeErrorMessage() const;

  // The status field itself, to be passed as an ICU call's UErrorCode* argument.
  UErrorCode* StatusPointer() noexcept { return &status_; }
  // Back to U_ZERO_ERROR, as ICU requires before a call is retried.
  void ResetStatus() noexcept { status_ = U_ZERO_ERROR; }
  const std::string& Operation() const noexcept { return operation_; }

private:
  UErrorCode status_;
  std::string operation_;
  mutable std::string message_;
};

// An ICUResult of a text conversion, with the bytes or UTF-16 units the converter rejected and the caller's
// context.
class CharacterSetResult : public ICUResult {
public:
  // Each list holds at most 127 items (ICU's invalid-character buffers are that size); a count of 0 or less
  // lists nothing.
  static constexpr int MaxOffendingItems = 127;

  explicit CharacterSetResult(const ICUResult& result);
  // Lists each byte as "\x" and two upper-case hexadecimal digits.
  CharacterSetResult(const ICUResult& result, const char* bytes, int count);
  // Lists each UTF-16 unit as "\x" and four upper-case hexadecimal digits.
  CharacterSetResult(const ICUResult& result, const unsigned short* units, int count);
  CharacterSetResult(const ICUResult& result, const char16_t* units, int count);
  CharacterSetResult(const CharacterSetResult& other) = default;
  CharacterSetResult& operator=(const CharacterSetResult& other) = default;
  ~CharacterSetResult() override;

  // A null pointer removes the context. Returns this object, so a caller can set the context and throw at
  // once.
  CharacterSetResult& SetContext(const char* context);

  const char* what() const noexcept override;
  const UStringRef<UTF8> uwhat() const override;
  // "CharacterSetResult:", " <context>:" when set, " " and the ICU message, and " [\"<offending>\"]" when
  // any.
  std::string MakeErrorMessage() const override;

  const std::string& Context() const noexcept { return context_; }
  const std::string& Offending() const noexcept { return offending_; }

private:
  std::string context_;
  std::string offending_;
  mutable std::string message_;
};
