/*
 * Writes XML to a line receiver with each start tag complete at once, because the attributes
 * arrive together with the name. BeginDocument starts the receiver and opens the root,
 * BeginElement and EndElement push and pop the open names, and EndDocument closes whatever remains
 * before ending the receiver. The kind of piece written last decides whether an end tag or a text
 * needs a line break in front of it.
 */
#include "formats/XMLWriterPL.h"

#include "formats/internal/XMLEscaping.h"
#include "text/Format.h"

NoMoreItemsException::NoMoreItemsException()
    : ExceptionPL(U8("A ListPL iterator walked off the end of the list.")) {}

InvalidXMLElementName::InvalidXMLElementName(const UStringRef<UTF8>& name)
    : ExceptionPL(MakeUString(UFormat(U8("Unable to write XML element with invalid element name '{s}'"),
                                      U8("Unable to write XML element with invalid element name '{s}'")) +
                              name)
                      .Ref()) {}

InvalidXMLAttributeName::InvalidXMLAttributeName(const UStringRef<UTF8>& elementName,
                                                 const UStringRef<UTF8>& attributeName)
    : ExceptionPL(MakeUString(UFormat(U8("Unable to write XML element '{elementName}' with invalid attribute "
                                         "name '{attributeName}'"),
                                      U8("Unable to write XML element '{elementName}' with invalid attribute "
                                         "name '{attributeName}'")) +
                              elementName + attributeName)
                      .Ref()) {}

const XMLAttributeListPL XMLWriterPL::m_emptyAttributeList;

namespace {

bool IsLetter(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

const char kHexDigits[] = "0123456789abcdef";

} // namespace

bool XMLWriterPL::IsValidName(const UStringRef<UTF8>& name) noexcept {
  if (name.IsEmpty())
    return false;
  const uint8_t first = *name.begin();
  if (!IsLetter(first) && first != '_' && first != ':')
    return false;
  // The test goes byte by byte, and from 0x80 upward only 0xB7 passes, so a name with a letter
  // outside ASCII is refused.
  for (const uint8_t* p = name.begin() + 1; p < name.end(); ++p) {
    const uint8_t b = *p;
    if (!IsLetter(b) && !(b >= '0' && b <= '9') && b != '.' && b != '-' && b != '_' && b != ':' && b != 0xB7)
      return false;
  }
  return true;
}

XMLWriterPL::XMLWriterPL(LineReceiver& out, const XMLFormatStyle& style) : out_(out), style_(style) {}

void XMLWriterPL::Put(const UStringRef<UTF8>& text) {
  // Empty pieces are dropped here, so WriteCharacterData can send its runs without checking them:
  // two replaced bytes in a row leave an empty run between them.
  if (!text.IsEmpty())
    out_.Receive(EncodingCast<ConstData>(text));
}

void XMLWriterPL::LineBreak() {
  out_.ReceiveLineBreak(Range<unsigned long long>{0, 0});
}

void XMLWriterPL::Tabs(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    Put(U8("\t"));
}

void XMLWriterPL::BeginDocument(const UStringRef<UTF8>& rootName, const UStringRef<UTF8>& encoding) {
  NullOr<CopiedUString<UTF8>> declared;
  if (!encoding.IsEmpty())
    declared = CopiedUString<UTF8>(encoding);
  BeginDocument(rootName, m_emptyAttributeList, declared);
}

void XMLWriterPL::BeginDocument(const UStringRef<UTF8>& rootName, const XMLAttributeListPL& attributes,
                                const NullOr<CopiedUString<UTF8>>& encoding) {
  out_.Start(0);
  Put(U8("<?xml version=\"1.0\""));
  if (!encoding.IsNull()) {
    Put(U8(" encoding=\""));
    Put(encoding.Value().Ref());
    Put(U8("\""));
  }
  Put(U8("?>"));
  // The root's names are checked only in this call, so an invalid one throws after the declaration
  // has already gone out.
  BeginElement(rootName, attributes);
}

void XMLWriterPL::EndDocument() {
  while (!open_.empty())
    EndElement();
  out_.ReceiveEnd(0);
}

void XMLWriterPL::BeginElement(const UStringRef<UTF8>& name, const XMLAttributeListPL& attributes) {
  if (!IsValidName(name))
    throw InvalidXMLElementName(name);
  // The names get a pass of their own because checking while writing would send part of the tag
  // before a bad later name is found.
  attributes.ResetEnum();
  while (attributes.IsNext()) {
    const auto& attribute = attributes.GetNext();
    if (!IsValidName(attribute.Name().Ref()))
      throw InvalidXMLAttributeName(name, attribute.Name().Ref());
  }
  if (style_ == Indented) {
    LineBreak();
    // Counted before the push below, so the root gets no tab and its children one.
    Tabs(open_.size());
  } else if (style_ == LineBreaks) {
    LineBreak();
  }
  Put(U8("<"));
  Put(name);
  // The list carries its own enumeration position, which the checking pass left at the end;
  // without this reset no attribute would be written.
  attributes.ResetEnum();
  while (attributes.IsNext()) {
    const auto& attribute = attributes.GetNext();
    Put(U8(" "));
    Put(attribute.Name().Ref());
    Put(U8("=\""));
    WriteAttributeValue(attribute.Value().Ref());
    Put(U8("\""));
  }
  Put(U8(">"));
  open_.push_back(CopiedUString<UTF8>(name));
  last_ = Last::StartTag;
}

void XMLWriterPL::EndElement() {
  // After a start tag or text the end tag follows directly, so an element without children stays
  // on one line.
  if (last_ == Last::EndTag) {
    if (style_ == Indented) {
      LineBreak();
      // The element's own name is still on the stack, so one less than the size matches the tabs
      // of its start tag. With nothing open the subtraction would wrap, which is why the caller
      // must have an element open.
      Tabs(open_.size() - 1);
    } else if (style_ == LineBreaks) {
      LineBreak();
    }
  }
  Put(U8("</"));
  Put(open_.back().Ref());
  Put(U8(">"));
  last_ = Last::EndTag;
  // Popped last, because both the indentation and the name above are read from the stack.
  open_.pop_back();
}

void XMLWriterPL::WriteString(const UStringRef<UTF8>& text) {
  // Text right behind a start tag gets no break, which would otherwise become part of the
  // element's text.
  if ((style_ == Indented || style_ == LineBreaks) && last_ == Last::EndTag)
    LineBreak();
  WriteCharacterData(text, false);
  last_ = Last::Text;
}

void XMLWriterPL::WriteComment(const UStringRef<UTF8>& text) {
  if (style_ == Indented || style_ == LineBreaks)
    LineBreak();
  bool multiLine = false;
  // The search starts at the second byte, so a leading line feed alone does not count: "a\nb" is
  // set off by breaks, "\nab" is not. The offset is 0 for an empty text to keep p within the
  // range.
  for (const uint8_t* p = text.begin() + (text.IsEmpty() ? 0 : 1); p < text.end(); ++p)
    if (*p == '\n') {
      multiLine = true;
      break;
    }
  Put(U8("<!-- "));
  if (multiLine)
    LineBreak();
  Put(text);
  if (multiLine)
    LineBreak();
  Put(U8(" -->"));
  // A comment counts as text, so an end tag after it follows without a break.
  last_ = Last::Text;
}

void XMLWriterPL::WriteAttributeValue(const UStringRef<UTF8>& value) {
  // The value stands between double quotes, so the attribute form is asked for, which replaces
  // quotes as well.
  XMLEscaping::PutEscaped(value, true, [this](const UStringRef<UTF8>& run) { Put(run); });
}

// Sends the text in runs: run marks the first byte not yet sent, and a byte that needs no
// replacement only moves p on. For "a<b" the receiver gets "a", the reference for "<", then "b".
void XMLWriterPL::WriteCharacterData(const UStringRef<UTF8>& text, bool keepHighBytes) {
  const uint8_t* run = text.begin();
  uint8_t reference[6] = {'&', '#', 'x', 0, 0, ';'};
  for (const uint8_t* p = run; p < text.end(); ++p) {
    UStringRef<UTF8> replacement;
    const uint8_t b = *p;
    if (b == '<') {
      replacement = U8("&lt;");
    } else if (b == '&') {
      replacement = U8("&amp;");
    } else if (b == '>') {
      replacement = U8("&gt;");
    } else if (b >= 0x80 && !keepHighBytes) {
      // The two hex digits of the byte fill the gaps in the template: 0xC3 gives indexes 12 and 3,
      // so "c" and "3". The replacement is a view of this array and must be sent before the next
      // high byte overwrites it.
      reference[3] = static_cast<uint8_t>(kHexDigits[b >> 4]);
      reference[4] = static_cast<uint8_t>(kHexDigits[b & 15]);
      replacement = UStringRef<UTF8>(reference, reference + sizeof reference);
    } else {
      continue;
    }
    Put(UStringRef<UTF8>(run, p));
    Put(replacement);
    run = p + 1;
  }
  // The tail after the last replaced byte, or the whole text when nothing was replaced.
  Put(UStringRef<UTF8>(run, text.end()));
}
