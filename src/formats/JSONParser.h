#pragma once

// A push parser of JSON text: chunks cut anywhere (inside a literal, an escape, a surrogate pair or a number)
// go in, events come out to a JSONReceiver, and the document is never held. Strings are passed on as slices
// of the input without copying. Because the text may come from a peer, nesting is limited to 256 arrays and
// objects, numbers to 128 characters, and string bytes must be strict UTF-8.

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "text/TextReceiver.h"

// Any syntax error; the events delivered before it stay delivered.
class InvalidJSON : public DebuggableException {};

// The events of one document. An object is BeginObject, per member BeginKey, the key's text, EndKey and the
// value's events, then EndObject; an array is BeginArray, the values, EndArray; a string is BeginString, its
// text in zero or more pieces, EndString.
class JSONReceiver {
public:
  virtual ~JSONReceiver() = default;
  virtual void BeginDocument() = 0;
  virtual void EndDocument() = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void BeginKey() = 0;
  virtual void EndKey() = 0;
  virtual void BeginString() = 0;
  virtual void EndString() = 0;
  // A piece of the current key or string: a run of plain bytes, one decoded escape, or what a chunk boundary
  // cut off. A piece may end inside a multi-byte character.
  virtual void Receive(const UStringRef<UTF8>& text) = 0;
  // Integers from -2^63 to 2^63 - 1.
  virtual void ReceiveInteger(long long value) = 0;
  // Integers from 2^63 to 2^64 - 1.
  virtual void ReceiveUnsignedInteger(unsigned long long value) = 0;
  // Numbers with a fraction or an exponent; beyond the largest double they are InvalidJSON, below the
  // smallest they round to zero.
  virtual void ReceiveFloatingPoint(long double value) = 0;
  virtual void ReceiveBool(bool value) = 0;
  virtual void ReceiveNull() = 0;
};

// Ignores every event: for a document that only has to be checked, or parsed for its cost alone.
class IgnoringJSONReceiver : public JSONReceiver {
public:
  void BeginDocument() override {}
  void EndDocument() override {}
  void BeginObject() override {}
  void EndObject() override {}
  void BeginArray() override {}
  void EndArray() override {}
  void BeginKey() override {}
  void EndKey() override {}
  void BeginString() override {}
  void EndString() override {}
  void Receive(const UStringRef<UTF8>&) override {}
  void ReceiveInteger(long long) override {}
  void ReceiveUnsignedInteger(unsigned long long) override {}
  void ReceiveFloatingPoint(long double) override {}
  void ReceiveBool(bool) override {}
  void ReceiveNull() override {}
};

// Start begins a document (BeginDocument), ReceiveEnd finishes it (EndDocument) or throws InvalidJSON. The
// document is one value surrounded by whitespace; a leading UTF-8 byte order mark is skipped. A number longer
// than 128 characters throws DataOverflow. After an exception, Start again before the next use.
class JSONParser : public UTextReceiver<UTF8> {
public:
  static constexpr uint32_t kMaximumDepth = 256;
  static constexpr uint32_t kMaximumNumberLength = 128;

  JSONParser() = default;
  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;

  UTextReceiver<UTF8>& operator()(JSONReceiver& receiver) {
    receiver_ = &receiver;
    return *this;
  }

  void Start(const UTF8&) override;
  void Receive(ConstArrayOf<uint8_t> units) override;
  void ReceiveEnd() override;

private:
  // The handler that takes the next input bytes. A byte rather than a member-function pointer: the state
  // moves through the stack on every token, and small values keep that cheap.
  enum class State : uint8_t {
    IgnoreByteOrderMark,
    IgnoreWhitespace,
    ParseValue,
    ParseObject,
    ParseString,
    ParseColon,
    ContinueObject,
    ParseArray,
    ContinueArray,
    ParseStringBody,
    ParseEscape,
    ParseUnicode,
    ParseLowSurrogate,
    ParseTrue,
    ParseFalse,
    ParseNull,
    ParseNumber,
    StartNumber,
    ParseDigits,
    MaybeParseDigits,
    ParseFraction,
    ParseExponent,
    ParseExponentSign,
  };

  void Run(ConstBuffer& in);
  // Inline: the parser moves through the stack on every token.
  void Push(State state) {
    if (stackSize_ == kStackCapacity)
      ThrowInvalid();
    stack_[stackSize_++] = state;
  }
  void Pop() {
    if (stackSize_ == 0)
      ThrowInvalid();
    state_ = stack_[--stackSize_];
  }
  [[noreturn]] static void ThrowInvalid();
  [[noreturn]] static void ThrowOverflow();
  void OpenBlock();
  void BeginMember(ConstBuffer& in);
  void SkipWhitespace(ConstBuffer& in);
  bool ReachNext(ConstBuffer& in, State next);
  void BeginStringBody();
  void SendNumber();
  void Store(unsigned char byte) {
    if (numberLength_ == kMaximumNumberLength)
      ThrowOverflow();
    numberText_[numberLength_++] = byte;
  }

  void IgnoreByteOrderMark(ConstBuffer& in);
  void IgnoreWhitespace(ConstBuffer& in);
  void ParseValue(ConstBuffer& in);
  void ParseObject(ConstBuffer& in);
  void ParseString(ConstBuffer& in);
  void ParseColon(ConstBuffer& in);
  void ContinueObject(ConstBuffer& in);
  void ParseArray(ConstBuffer& in);
  void ContinueArray(ConstBuffer& in);
  void ParseStringBody(ConstBuffer& in);
  void ParseEscape(ConstBuffer& in);
  void ParseUnicode(ConstBuffer& in);
  void ParseLowSurrogate(ConstBuffer& in);
  void ParseTrue(ConstBuffer& in);
  void ParseFalse(ConstBuffer& in);
  void ParseNull(ConstBuffer& in);
  // True when the literal is complete.
  bool MatchLiteral(ConstBuffer& in, ConstData literal);
  void ParseNumber(ConstBuffer& in);
  void StartNumber(ConstBuffer& in);
  void ParseDigits(ConstBuffer& in);
  void MaybeParseDigits(ConstBuffer& in);
  void ParseFraction(ConstBuffer& in);
  void ParseExponent(ConstBuffer& in);
  void ParseExponentSign(ConstBuffer& in);

  State state_ = State::IgnoreByteOrderMark;
  // Each open block keeps one state here, the innermost member at most three more.
  static constexpr uint32_t kStackCapacity = kMaximumDepth + 8;
  State stack_[kStackCapacity] = {};
  uint32_t stackSize_ = 0;
  uint32_t depth_ = 0;
  JSONReceiver* receiver_ = nullptr;
  bool keyMode_ = false;
  // Strict UTF-8 across chunks: continuation bytes still owed and the range the next one must lie in.
  uint8_t utf8Owed_ = 0;
  uint8_t utf8Low_ = 0x80;
  uint8_t utf8High_ = 0xBF;
  uint16_t units_[2] = {0, 0};
  uint8_t unitIndex_ = 0;
  uint8_t digitCount_ = 0;
  uint8_t literalMatched_ = 0;
  uint8_t numberPhase_ = 0;
  // A fraction or an exponent makes the number floating point.
  bool numberIsFloat_ = false;
  uint8_t numberLength_ = 0;
  unsigned char numberText_[kMaximumNumberLength];
  unsigned char markBytes_[3] = {0, 0, 0};
  uint8_t markCount_ = 0;
};
