/*
 * Turns a sequence of calls into compact JSON text and sends it to a UTF-8 receiver in small
 * pieces, without building the document in memory. Keys and values pass through StartElement and
 * opening brackets through StartBlock, which write the comma that the shared flag calls for. Text
 * is scanned for the bytes in kUnsafe: runs of other bytes go out as slices of the input, and each
 * unsafe byte is replaced by an escape. The standalone escape functions and the receiver handed
 * out by StartString share that scan.
 */
#include "formats/JSONWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "text/FloatText.h"

namespace {

// 0x00-0x1F, '"', '\'', '/', '\\', 0x7F.
constexpr ByteSet kUnsafe(0xFFFFFFFFu, (1u << (0x22 - 32)) | (1u << (0x27 - 32)) | (1u << (0x2F - 32)),
                          1u << (0x5C - 64), 1u << (0x7F - 96), 0, 0, 0, 0);

void Send(UTextReceiver<UTF8>& out, const uint8_t* begin, const uint8_t* end) {
  out.Receive(ConstArrayOf<uint8_t>(begin, end));
}

void Send(UTextReceiver<UTF8>& out, ConstData text) {
  Send(out, text.Start(), text.Start() + text.Length());
}

void SendEscape(UTextReceiver<UTF8>& out, unsigned char byte) {
  switch (byte) {
  case 0x08:
    return Send(out, "\\b");
  case 0x09:
    return Send(out, "\\t");
  case 0x0A:
    return Send(out, "\\n");
  case 0x0C:
    return Send(out, "\\f");
  case 0x0D:
    return Send(out, "\\r");
  case 0x22:
    return Send(out, "\\\"");
  case 0x5C:
    return Send(out, "\\\\");
  default: {
    const unsigned char escape[6] = {
        '\\', 'u', '0', '0', Ascii::HexDigit(byte >> 4), Ascii::HexDigit(byte & 15)};
    Send(out, escape, escape + 6);
  }
  }
}

} // namespace

bool UnsafeJSONCharacter(unsigned char byte) noexcept {
  return kUnsafe.Contains(byte);
}

void WriteJSONString(ConstData text, UTextReceiver<UTF8>& out) {
  const uint8_t* p = text.Start();
  const uint8_t* const end = p + text.Length();
  // Each round sends one plain run, if there is one, and then one escape: a"b goes out as a, then
  // \", then b.
  while (p != end) {
    const uint8_t* run = p;
    while (p != end && !kUnsafe.Contains(*p))
      ++p;
    if (p != run)
      Send(out, run, p);
    // Text that ends in a plain run stops here; without this test the next line would read the
    // byte past the end.
    if (p == end)
      break;
    SendEscape(out, *p++);
  }
}

void WriteJSONString(const UStringRef<UTF8>& text, UTextReceiver<UTF8>& out) {
  WriteJSONString(ConstData(text.begin(), text.end()), out);
}

AutoUString<UTF8> EscapeJavascriptString(const UStringRef<UTF8>& text) {
  UStringBuilder<UTF8> builder;
  // WriteJSONString sends units only, so the builder has to be started and ended here. EscapeJSON
  // gets the same from JSONEscaper, which passes both calls on.
  builder.Start(UTF8());
  WriteJSONString(text, builder);
  builder.ReceiveEnd();
  return builder.Finish();
}

JSONEncodedString EscapeJSON(const UStringRef<UTF8>& text) {
  UStringBuilder<UTF8> builder;
  JSONEscaper escaper(builder);
  StartReceiveAndEnd<UTF8>(escaper, text, UTF8());
  return JSONEncodedString(builder.Text().Ref());
}

void JSONEscaper::Receive(ConstArrayOf<uint8_t> units) {
  WriteJSONString(ConstData(units.begin(), units.end()), *target_);
}

void JSONWriter::Write(ConstData text) {
  Send(output_, text);
}

void JSONWriter::WriteLiteral(const UStringRef<UTF8>& text) {
  Write("\"");
  WriteJSONString(text, output_);
  Write("\"");
}

JSONWriter& JSONWriter::BeginDocument() {
  output_.Start(UTF8());
  return *this;
}

JSONWriter& JSONWriter::EndDocument() {
  output_.ReceiveEnd();
  return *this;
}

// The flag is set for whatever comes next. In [1,2] the bracket clears it, the 1 is written
// without a comma and sets it, and the 2 finds it set.
void JSONWriter::StartElement() {
  if (needSeparator_)
    Write(",");
  needSeparator_ = true;
}

void JSONWriter::StartBlock(ConstData text) {
  if (needSeparator_)
    Write(",");
  Write(text);
  needSeparator_ = false;
}

void JSONWriter::EndBlock(ConstData text) {
  // Set even if the block was empty: in [[],1] the inner bracket cleared the flag, and the 1 still
  // needs its comma.
  needSeparator_ = true;
  Write(text);
}

JSONWriter& JSONWriter::BeginObject() {
  StartBlock("{");
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  EndBlock("}");
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  StartBlock("[");
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  EndBlock("]");
  return *this;
}

JSONWriter& JSONWriter::AddKey(const UStringRef<UTF8>& key) {
  StartElement();
  WriteLiteral(key);
  Write(":");
  // StartElement has just set the flag for the key; left set, it would put a comma between the
  // colon and the value.
  needSeparator_ = false;
  return *this;
}

JSONWriter& JSONWriter::WriteString(const UStringRef<UTF8>& text) {
  StartElement();
  WriteLiteral(text);
  return *this;
}

// The text is sent without escaping or added quotation marks and counts as one element. It must
// not be empty, or the next value would put a comma after nothing.
JSONWriter& JSONWriter::WriteRawString(const UStringRef<UTF8>& text) {
  StartElement();
  Send(output_, text.begin(), text.end());
  return *this;
}

JSONWriter& JSONWriter::WriteInteger(long long value) {
  StartElement();
  Write(MakeAsciiSignedDecimalNumeral64(value, 1));
  return *this;
}

JSONWriter& JSONWriter::WriteUnsignedInteger(unsigned long long value) {
  StartElement();
  Write(MakeAsciiDecimalNumeral64(value, 1));
  return *this;
}

JSONWriter& JSONWriter::WriteIntegerOrNull(const NullOr<unsigned long>& value) {
  // WriteNull and WriteInteger each call StartElement, so it must not be called here as well, or a
  // second comma would appear. The overloads for floating-point values leave it to their callees
  // in the same way.
  if (value.IsNull())
    return WriteNull();
  return WriteInteger(static_cast<long long>(value.Value()));
}

JSONWriter& JSONWriter::WriteFloatingPoint(long double value) {
  // Narrowed before the test, so the value checked is the one that is written.
  const double d = static_cast<double>(value);
  if (!std::isfinite(d))
    return WriteNull();
  // The shortest numeral that reads back as the same double: what a reader gets is what was written. A
  // numeral without a point or an exponent gets ".0", so that it reads back as floating point too; where that
  // would pass 24 characters (-1233737775188888900000) the scientific form is taken, which never does.
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, d).ptr;
  if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    // For 5 the numeral has 1 character and grows to the 3 of "5.0". The long example above has 23
    // and would need 25, one more than the numeral type holds.
    if (end - text + 2 <= 24) {
      *end++ = '.';
      *end++ = '0';
    } else {
      end = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific).ptr;
    }
  }
  return WriteFloatingPoint(USAsciiStringOfCapacity<24>(ConstData(text, end)));
}

JSONWriter& JSONWriter::WriteFloatingPoint(long double value, long double precision) {
  const double d = static_cast<double>(value);
  if (!std::isfinite(d))
    return WriteNull();
  return WriteFloatingPoint(MakeAsciiFloatingPoint(d, static_cast<double>(precision)));
}

JSONWriter& JSONWriter::WriteFloatingPoint(const USAsciiStringOfCapacity<24>& numeral) {
  StartElement();
  const ConstData text = numeral;
  const uint32_t point = text.PositionOf('.');
  if (point == ConstData::NotFound) {
    Write(text);
    return *this;
  }
  // The part before the point goes out first, so that a missing zero can follow a sign: "-.5" is
  // sent as "-", "0" and ".5".
  if (point != 0)
    Write(ConstData(text.Start(), point));
  // The test for 0 has to come first, because point is unsigned and point - 1 would wrap around to
  // a huge index.
  if (point == 0 || text[point - 1] < '0' || text[point - 1] > '9')
    Write("0");
  Write(ConstData(text.Start() + point, text.End()));
  return *this;
}

JSONWriter& JSONWriter::WriteBool(bool value) {
  StartElement();
  Write(value ? ConstData("true") : ConstData("false"));
  return *this;
}

JSONWriter& JSONWriter::WriteNull() {
  StartElement();
  Write("null");
  return *this;
}

UTextReceiver<UTF8>& JSONWriter::StartString() {
  StartElement();
  Write("\"");
  // Text flows from escaper_ through appender_ to output_. The appender stands between them
  // because the escaper passes on Start and ReceiveEnd, which must not reach an output in the
  // middle of its document. Both are members that the next StartString sets up again, so only one
  // string can be open at a time.
  appender_(output_);
  escaper_(appender_);
  return escaper_;
}

// The separator flag was already set by StartElement in StartString, so the closing mark is all
// that remains.
void JSONWriter::EndString() {
  Write("\"");
}
