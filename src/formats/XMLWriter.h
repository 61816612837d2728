#pragma once

// XMLWriter: streams XML text into a UTextReceiver<UTF8> from calls (begin element, attribute, text, end
// element), holding only the names of the open elements. It writes what it is told: names are not checked,
// attributes are not reordered and nothing is validated, so the caller is responsible for a well-formed
// document. The text goes out as views (fixed pieces, names, unescaped runs), never through a document
// buffer.

#include <cstdint>
#include <vector>

#include "core/SharedUString.h"
#include "core/Text.h"
#include "text/TextReceiver.h"

class XMLElement;

class XMLWriter {
public:
  // Layout: 0 indented with tabs, 1 line breaks only, 2 and above one line.
  struct XMLFormatStyle {
    uint32_t layout = 0;
  };
  static constexpr uint32_t Indented = 0;
  static constexpr uint32_t LineBreaks = 1;
  static constexpr uint32_t Compact = 2;

  enum EncodingDeclaration { DeclareUTF8 = 0, NoEncoding = 1 };
  enum EndDocumentStyle { FinalLineBreak = 0, NoFinalLineBreak = 1 };

  // The receiver must outlive the writer.
  XMLWriter(UTextReceiver<UTF8>& out, const XMLFormatStyle& style);
  XMLWriter(const XMLWriter&) = delete;
  XMLWriter& operator=(const XMLWriter&) = delete;

  // Starts the receiver and writes the declaration (no line break after it).
  XMLWriter& BeginDocument(EncodingDeclaration encoding);
  XMLWriter& BeginElement(const UStringRef<UTF8>& name);
  // The bytes are taken as UTF-8 unchanged.
  XMLWriter& BeginElement(const char* name);
  // Only directly after BeginElement or another AddAttribute; elsewhere the text lands where the output
  // stands.
  XMLWriter& AddAttribute(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value);
  XMLWriter& AddAttribute(const char* name, const UStringRef<UTF8>& value);
  // With nothing open it writes nothing, but still counts as after an end tag.
  XMLWriter& EndElement();
  // Escapes "<", "&" and ">"; quotes, CR and LF pass unchanged.
  XMLWriter& WriteString(const UStringRef<UTF8>& text);
  // The text unchanged in one CDATA section: a text holding "]]>" would end it early.
  XMLWriter& WriteCData(const UStringRef<UTF8>& text);
  // The element, its attributes in the map's byte order, its value (also when empty), its children.
  XMLWriter& WriteXMLElement(const XMLElement& element);
  // Closes what is open, adds one LF for FinalLineBreak, ends the receiver.
  XMLWriter& EndDocument(EndDocumentStyle style);

  XMLWriter& BeginWritingTagContent();
  XMLWriter& AfterWritingTagContent();

  uint32_t Depth() const noexcept { return static_cast<uint32_t>(open_.size()); }

private:
  enum class State { Initial, StartTagOpen, StartTagClosed, AfterText, AfterEndTag };

  void ClosePendingStartTag();
  void Put(const UStringRef<UTF8>& text);
  void LineBreakAndTabs(uint32_t tabs);
  // Sends text in runs between the bytes that need replacing; quotes are replaced only in attributes.
  void WriteEscaped(const UStringRef<UTF8>& text, bool attribute);

  UTextReceiver<UTF8>& out_;
  uint32_t layout_;
  std::vector<SharedUString<UTF8>> open_;
  State state_ = State::Initial;
};
