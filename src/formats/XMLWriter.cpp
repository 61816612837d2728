/*
 * Writes XML piece by piece to a receiver, leaving each start tag unfinished until a later call
 * shows that no more attributes follow. Calls that begin or end an element or write text first
 * complete that tag, and the state they leave behind tells the next call whether a line break is
 * due. The stack of open names supplies both the end tags and the indentation depth.
 */
#include "formats/XMLWriter.h"

#include "formats/XMLElement.h"
#include "formats/internal/XMLEscaping.h"

namespace {
const UStringRef<UTF8> kLineBreak = U8("\n");
const UStringRef<UTF8> kTab = U8("\t");
} // namespace

XMLWriter::XMLWriter(UTextReceiver<UTF8>& out, const XMLFormatStyle& style)
    : out_(out), layout_(style.layout) {}

void XMLWriter::Put(const UStringRef<UTF8>& text) {
  out_.Receive(ConstArrayOf<uint8_t>(text.begin(), text.end()));
}

void XMLWriter::LineBreakAndTabs(uint32_t tabs) {
  Put(kLineBreak);
  for (uint32_t i = 0; i < tabs; ++i)
    Put(kTab);
}

void XMLWriter::ClosePendingStartTag() {
  if (state_ == State::StartTagOpen) {
    Put(U8(">"));
    // Leaving StartTagOpen keeps a second call from writing another ">".
    state_ = State::StartTagClosed;
  }
}

XMLWriter& XMLWriter::BeginDocument(EncodingDeclaration encoding) {
  out_.Start(UTF8());
  Put(encoding == DeclareUTF8 ? U8("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")
                              : U8("<?xml version=\"1.0\"?>"));
  return *this;
}

XMLWriter& XMLWriter::BeginElement(const UStringRef<UTF8>& name) {
  ClosePendingStartTag();
  // Depth is read before the push, so the root gets no tab and its child gets one.
  if (layout_ == Indented)
    LineBreakAndTabs(Depth());
  else if (layout_ == LineBreaks)
    Put(kLineBreak);
  Put(U8("<"));
  Put(name);
  open_.push_back(SharedUString<UTF8>(MakeUString<UTF8>(name)));
  state_ = State::StartTagOpen;
  return *this;
}

XMLWriter& XMLWriter::BeginElement(const char* name) {
  return BeginElement(EncodingCast<UStringRef<UTF8>>(name));
}

XMLWriter& XMLWriter::AddAttribute(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  Put(U8(" "));
  Put(name);
  Put(U8("=\""));
  WriteEscaped(value, true);
  Put(U8("\""));
  return *this;
}

XMLWriter& XMLWriter::AddAttribute(const char* name, const UStringRef<UTF8>& value) {
  return AddAttribute(EncodingCast<UStringRef<UTF8>>(name), value);
}

XMLWriter& XMLWriter::EndElement() {
  ClosePendingStartTag();
  if (!open_.empty()) {
    // A break is due only when a child has just ended; after text or a start tag it would add
    // white space to the element's value. The name is still on the stack here, hence Depth() - 1:
    // with two open, the inner end tag gets one tab, as its start tag did.
    if (state_ == State::AfterEndTag) {
      if (layout_ == Indented)
        LineBreakAndTabs(Depth() - 1);
      else if (layout_ == LineBreaks)
        Put(kLineBreak);
    }
    Put(U8("</"));
    Put(open_.back());
    Put(U8(">"));
    open_.pop_back();
  }
  state_ = State::AfterEndTag;
  return *this;
}

XMLWriter& XMLWriter::BeginWritingTagContent() {
  ClosePendingStartTag();
  // Text after a child's end tag starts on a new line. Directly after the start tag it must follow
  // unbroken, or the break would become part of the value.
  if ((layout_ == Indented || layout_ == LineBreaks) && state_ == State::AfterEndTag)
    Put(kLineBreak);
  return *this;
}

XMLWriter& XMLWriter::AfterWritingTagContent() {
  // Set even when the text was empty, so EndElement puts the end tag directly behind the content.
  state_ = State::AfterText;
  return *this;
}

XMLWriter& XMLWriter::WriteString(const UStringRef<UTF8>& text) {
  BeginWritingTagContent();
  WriteEscaped(text, false);
  return AfterWritingTagContent();
}

XMLWriter& XMLWriter::WriteCData(const UStringRef<UTF8>& text) {
  BeginWritingTagContent();
  Put(U8("<![CDATA["));
  Put(text);
  Put(U8("]]>"));
  return AfterWritingTagContent();
}

XMLWriter& XMLWriter::WriteXMLElement(const XMLElement& element) {
  BeginElement(element.name.Ref());
  for (const auto& [name, value] : element.attributes)
    AddAttribute(name.Ref(), value.Ref());
  // The value goes out in one piece ahead of the children, so its position among them is not kept.
  WriteString(element.GetValue());
  for (const XMLElement& child : element.children)
    WriteXMLElement(child);
  return EndElement();
}

XMLWriter& XMLWriter::EndDocument(EndDocumentStyle style) {
  // Each pass pops one name, innermost first, so the loop ends with every element closed before
  // the receiver is told of the end.
  while (!open_.empty())
    EndElement();
  if (style == FinalLineBreak)
    Put(kLineBreak);
  out_.ReceiveEnd();
  return *this;
}

void XMLWriter::WriteEscaped(const UStringRef<UTF8>& text, bool attribute) {
  XMLEscaping::PutEscaped(text, attribute, [this](const UStringRef<UTF8>& run) { Put(run); });
}
