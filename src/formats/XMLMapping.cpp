/*
 * Converts basic values to and from the content or attributes of one XML element. The save side
 * turns a value into text and hands it to an XMLWriter that the caller has already positioned
 * inside an open element. The load side takes the text from a parsed XMLElement, converts it and
 * assigns the target as its last step, so an exception during conversion leaves the old value in
 * place. Both identifier types share one numeral reader, and the element and attribute forms of
 * bool share another helper, so their accepted spellings stay the same.
 */
#include "formats/XMLMapping.h"

#include "core/Hex.h"

namespace {

// ">" counts as markup too, so "a>b" takes the CDATA route in XMLSave.
bool HasMarkup(const UStringRef<UTF8>& text) {
  for (const uint8_t b : text)
    if (b == '<' || b == '&' || b == '>')
      return true;
  return false;
}

bool HoldsSectionEnd(const UStringRef<UTF8>& text) {
  const std::size_t n = text.SizeInUnits();
  // Written as i + 3 <= n because n - 3 would wrap for a text under three bytes; with n = 2 the
  // body never runs.
  for (std::size_t i = 0; i + 3 <= n; ++i)
    if (text.begin()[i] == ']' && text.begin()[i + 1] == ']' && text.begin()[i + 2] == '>')
      return true;
  return false;
}

bool ReadBool(const UStringRef<UTF8>& text) {
  // Only these two spellings are false: "False", "no" and an empty text all read as true.
  return !(text == U8("0") || text == U8("false"));
}

uint32_t ReadID(const UStringRef<UTF8>& text) {
  // Parsed in 64 bits so that the range test sees the full number: 4294967296 is refused here,
  // while the cast alone would turn it into 0.
  const unsigned long long value = ReadAsciiDecimalNumeral64(EncodingCast<ConstData>(text));
  if (value > 0xFFFFFFFFull)
    throw NumeralTooLarge();
  return static_cast<uint32_t>(value);
}

// InvalidHexDigit for anything but 0-9, a-f and A-F.
int HexDigitValue(unsigned char b) {
  if (b >= '0' && b <= '9')
    return b - '0';
  if (b >= 'a' && b <= 'f')
    return b - 'a' + 10;
  if (b >= 'A' && b <= 'F')
    return b - 'A' + 10;
  throw InvalidHexDigit();
}

} // namespace

void XMLSave(XMLWriter& writer, const UStringRef<UTF8>& text) {
  if (HasMarkup(text) && !HoldsSectionEnd(text))
    writer.WriteCData(text);
  else
    writer.WriteString(text);
}

void XMLSave(XMLWriter& writer, const char* text) {
  XMLSave(writer, EncodingCast<UStringRef<UTF8>>(text));
}

void XMLSave(XMLWriter& writer, bool value) {
  writer.WriteString(value ? U8("true") : U8("false"));
}

void XMLSave(XMLWriter& writer, const ActionID& id) {
  XMLSaveInteger(writer, id.Value());
}

void XMLSave(XMLWriter& writer, const ComputerID& id) {
  XMLSaveInteger(writer, id.Value());
}

void XMLSave(XMLWriter& writer, const OpenSSLHashValue& hash) {
  // The attribute has to precede WriteString, which finishes the start tag.
  if (!hash.IsEmpty())
    writer.AddAttribute(U8("hashAlgorithm"), hash.GetAlgorithmName().Ref());
  writer.WriteString(hash.AsHexUString().Ref());
}

void XMLSaveAttribute(XMLWriter& writer, const UStringRef<UTF8>& name, bool value) {
  writer.AddAttribute(name, value ? U8("true") : U8("false"));
}

void XMLSaveAttribute(XMLWriter& writer, const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  writer.AddAttribute(name, text);
}

void XMLSaveAttribute(XMLWriter& writer, const UStringRef<UTF8>& name, const char* text) {
  writer.AddAttribute(name, EncodingCast<UStringRef<UTF8>>(text));
}

void XMLLoad(const XMLElement& element, AutoUString<UTF8>& text) {
  text = MakeUString<UTF8>(element.GetValue());
}

void XMLLoad(const XMLElement& element, SharedUString<UTF8>& text) {
  text = MakeUString<UTF8>(element.GetValue());
}

void XMLLoad(const XMLElement& element, CopiedUString<UTF8>& text) {
  text = element.GetValue();
}

void XMLLoad(const XMLElement& element, bool& value) {
  value = ReadBool(element.GetValue());
}

void XMLLoad(const XMLElement& element, ActionID& id) {
  id = ActionID(ReadID(element.GetValue()));
}

void XMLLoad(const XMLElement& element, ComputerID& id) {
  id = ComputerID(ReadID(element.GetValue()));
}

void XMLLoad(const XMLElement& element, OpenSSLHashValue& hash) {
  const ConstData text = EncodingCast<ConstData>(element.GetValue());
  unsigned char bytes[OpenSSLHashValue::kMaxLength];
  uint32_t count = 0;
  const unsigned char* at = text.Start();
  // When the buffer is full, the digit after the last pair is still checked; the rest is not looked at.
  while (at != text.End()) {
    // Two digits make one byte: "4f" gives 4 << 4 | 15 = 79. A final digit without a partner is
    // checked and then left out, so "abc" yields the single byte 0xab.
    const int high = HexDigitValue(*at++);
    // Tested before bytes[count] is written, so count never passes kMaxLength.
    if (count == OpenSSLHashValue::kMaxLength)
      break;
    if (at == text.End())
      break;
    const int low = HexDigitValue(*at++);
    bytes[count++] = static_cast<unsigned char>(high << 4 | low);
  }
  const UStringRef<UTF8> name =
      element.HasAttribute(U8("hashAlgorithm")) ? element.GetAttribute(U8("hashAlgorithm")) : U8("?");
  // "?" stands for a missing attribute and skips the lookup; the constructor then receives 0 as
  // the algorithm.
  const long nid = name == U8("?") ? 0 : OpenSSLHashValue::GetAlgorithmByName(name);
  hash = OpenSSLHashValue(ConstData(bytes, count), nid);
}

void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, bool& value) {
  // HasAttribute comes first because GetAttribute throws for an absent name. An attribute that is
  // present but empty reads as true.
  value = element.HasAttribute(name) && ReadBool(element.GetAttribute(name));
}

void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, AutoUString<UTF8>& text) {
  text = MakeUString<UTF8>(element.GetAttribute(name));
}

void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, SharedUString<UTF8>& text) {
  text = MakeUString<UTF8>(element.GetAttribute(name));
}

void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, CopiedUString<UTF8>& text) {
  text = element.GetAttribute(name);
}
