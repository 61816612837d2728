#pragma once

// The one streaming writer of every JSON body the relay produces, and the byte-level escaping it uses. The
// output is compact (no blanks, no line breaks). Escaping works byte by byte: bytes of 0x80 and above pass
// unchanged, so UTF-8 letters stay as they are and the result does not depend on how text is split.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/TextAppender.h"
#include "text/TextReceiver.h"

// Control bytes, quotation mark, apostrophe, solidus, reverse solidus and DEL: the bytes written as escapes.
bool UnsafeJSONCharacter(unsigned char byte) noexcept;

// The escaped form of text, through Receive only (no Start, no ReceiveEnd, no quotation marks).
void WriteJSONString(const UStringRef<UTF8>& text, UTextReceiver<UTF8>& out);
void WriteJSONString(ConstData text, UTextReceiver<UTF8>& out);

// UTF-8 text already escaped for a JSON string literal (without its quotation marks).
class JSONEncodedString {
public:
  JSONEncodedString() = default;
  explicit JSONEncodedString(const UStringRef<UTF8>& escaped) : text_(escaped) {}

  UStringRef<UTF8> Ref() const { return text_.Ref(); }
  operator UStringRef<UTF8>() const { return text_.Ref(); } // NOLINT: implicit by design

private:
  CopiedUString<UTF8> text_;
};

AutoUString<UTF8> EscapeJavascriptString(const UStringRef<UTF8>& text);
JSONEncodedString EscapeJSON(const UStringRef<UTF8>& text);

// A text receiver that escapes what passes through it into its target; Start and ReceiveEnd are passed on.
class JSONEscaper : public UTextReceiver<UTF8> {
public:
  JSONEscaper() = default;
  explicit JSONEscaper(UTextReceiver<UTF8>& target) : target_(&target) {}

  UTextReceiver<UTF8>& operator()(UTextReceiver<UTF8>& target) {
    target_ = &target;
    return *this;
  }

  void Start(const UTF8& encoding) override { target_->Start(encoding); }
  void Receive(ConstArrayOf<uint8_t> units) override;
  void ReceiveEnd() override { target_->ReceiveEnd(); }

private:
  UTextReceiver<UTF8>* target_ = nullptr;
};

// Writes whatever sequence of calls it is given: it checks neither that blocks balance nor that keys stand
// only in objects. One flag, not a stack, decides the "," before a value: it is set when a value ends and
// cleared when a block opens or a key is written. Failures of the output pass through unchanged.
class JSONWriter {
public:
  explicit JSONWriter(UTextReceiver<UTF8>& output) : output_(output) {}
  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;
  virtual ~JSONWriter() = default;

  JSONWriter& BeginDocument();
  JSONWriter& EndDocument();

  virtual JSONWriter& AddKey(const UStringRef<UTF8>& key);
  virtual void StartElement();
  virtual void StartBlock(ConstData text);
  virtual void EndBlock(ConstData text);

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();

  JSONWriter& WriteString(const UStringRef<UTF8>& text);
  // The caller vouches that the text is valid JSON.
  JSONWriter& WriteRawString(const UStringRef<UTF8>& text);
  JSONWriter& WriteInteger(long long value);
  JSONWriter& WriteUnsignedInteger(unsigned long long value);
  JSONWriter& WriteIntegerOrNull(const NullOr<unsigned long>& value);
  // The shortest numeral that reads back as the same double. NaN and the infinities have no JSON form: they
  // are written as null.
  JSONWriter& WriteFloatingPoint(long double value);
  JSONWriter& WriteFloatingPoint(long double value, long double precision);
  // A numeral without a digit before its "." gets a "0" there (".5" becomes "0.5"); the rest is copied.
  JSONWriter& WriteFloatingPoint(const USAsciiStringOfCapacity<24>& numeral);
  JSONWriter& WriteBool(bool value);
  JSONWriter& WriteNull();

  // Opens a string value and returns the receiver of its text (Start, Receive..., ReceiveEnd: only the
  // escaped units reach the output); EndString closes it.
  UTextReceiver<UTF8>& StartString();
  void EndString();

private:
  void Write(ConstData text);
  void WriteLiteral(const UStringRef<UTF8>& text);

  UTextReceiver<UTF8>& output_;
  bool needSeparator_ = false;
  JSONEscaper escaper_;
  UTextAppender<UTF8> appender_;
};
