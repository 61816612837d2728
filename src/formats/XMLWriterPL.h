#pragma once

// XMLWriterPL: writes the relay's own XML state files (server list, site-ID map, gather state) as lines to a
// LineReceiver, which decides the line ending (the files use CR LF). Unlike XMLWriter it checks element and
// attribute names before writing a tag, and it escapes every byte from 0x80 in text as its own character
// reference: that escaped form is how the state files are stored, and the small parser puts the bytes back
// together. What the writer emits is exactly what SimpleXMLParserPL reads back.

#include <cstdint>
#include <vector>

#include "core/Holders.h"
#include "core/Pair.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "formats/ListPL.h"
#include "text/Exceptions.h"

class InvalidXMLElementName : public ExceptionPL {
public:
  explicit InvalidXMLElementName(const UStringRef<UTF8>& name);
};

class InvalidXMLAttributeName : public ExceptionPL {
public:
  InvalidXMLAttributeName(const UStringRef<UTF8>& elementName, const UStringRef<UTF8>& attributeName);
};

using XMLAttributeListPL = ListPL<Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>>;

class XMLWriterPL {
public:
  // 0 indented with tabs, 1 line breaks only, anything else no line breaks.
  using XMLFormatStyle = uint32_t;
  static constexpr XMLFormatStyle Indented = 0;
  static constexpr XMLFormatStyle LineBreaks = 1;
  static constexpr XMLFormatStyle SingleLine = 2;

  static const XMLAttributeListPL m_emptyAttributeList;

  XMLWriterPL(LineReceiver& out, const XMLFormatStyle& style);
  XMLWriterPL(const XMLWriterPL&) = delete;
  XMLWriterPL& operator=(const XMLWriterPL&) = delete;

  // An empty encoding declares none.
  void BeginDocument(const UStringRef<UTF8>& rootName, const UStringRef<UTF8>& encoding);
  void BeginDocument(const UStringRef<UTF8>& rootName, const XMLAttributeListPL& attributes,
                     const NullOr<CopiedUString<UTF8>>& encoding);
  void EndDocument();

  // Throws InvalidXMLElementName or InvalidXMLAttributeName before any byte of the tag is written.
  void BeginElement(const UStringRef<UTF8>& name, const XMLAttributeListPL& attributes);
  // Only while an element is open.
  void EndElement();
  void WriteString(const UStringRef<UTF8>& text);
  // The text is not escaped.
  void WriteComment(const UStringRef<UTF8>& text);

  void WriteAttributeValue(const UStringRef<UTF8>& value);
  // With keepHighBytes the bytes from 0x80 are written as they are.
  void WriteCharacterData(const UStringRef<UTF8>& text, bool keepHighBytes);

  // Not empty, a letter, "_" or ":" first, then letters, digits, ".", "-", "_", ":" or the byte 0xB7.
  static bool IsValidName(const UStringRef<UTF8>& name) noexcept;

private:
  enum class Last { Nothing, StartTag, Text, EndTag };

  void Put(const UStringRef<UTF8>& text);
  void LineBreak();
  void Tabs(std::size_t count);

  LineReceiver& out_;
  XMLFormatStyle style_;
  std::vector<CopiedUString<UTF8>> open_;
  Last last_ = Last::Nothing;
};
