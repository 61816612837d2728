#pragma once

// Whole XML documents as XMLElement trees. XMLTreeParser builds the tree from XMLReceiver events; the
// ParseXMLToTree functions feed it from the conforming Xerces front end (SAXParser, which can validate), and
// SimpleXML::ParseXMLToTree from the lenient SimpleXMLParserPL, which reports no syntax errors. Elements
// nested deeper than XMLTreeParser::kMaxDepth raise FormatError with either front end: copying and
// destroying a tree recurses, and request threads have small stacks.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Holders.h"
#include "formats/SAXParser.h"
#include "formats/SimpleXMLParserPL.h"
#include "formats/XMLElement.h"

class XMLTreeParser : public XMLReceiver {
public:
  static constexpr uint32_t kMaxDepth = 1024;

  XMLTreeParser() = default;
  XMLTreeParser(const XMLTreeParser&) = delete;
  XMLTreeParser& operator=(const XMLTreeParser&) = delete;

  // A start tag with nothing open replaces any earlier root. FormatError beyond kMaxDepth open elements.
  void StartElement(const UStringRef<UTF8>& name, const XMLAttributeMap& attributes) override;
  // Nothing when no element is open.
  void EndElement() override;
  // Text outside every element is dropped.
  void Characters(const UStringRef<UTF8>& text) override;

  // Null until the first start tag.
  XMLElement* Root() const noexcept { return root_.get(); }
  // The root, leaving the builder empty.
  std::unique_ptr<XMLElement> TakeRoot() noexcept;

private:
  std::unique_ptr<XMLElement> root_;
  std::vector<XMLElement*> open_;
};

// FormatError when the document yields no element; ExceptionPL for a document the reader rejects.
std::unique_ptr<XMLElement> ParseXMLToTree(const UStringRef<UTF8>& text, const NullOr<FileLocation>& schema,
                                           const UStringRef<UTF8>& unused);
std::unique_ptr<XMLElement> ParseXMLToTree(ConstData bytes, const NullOr<FileLocation>& schema,
                                           const UStringRef<UTF8>& unused, EntityResolver* resolver);
// With a parser the caller built around treeParser.
std::unique_ptr<XMLElement> ParseXMLToTree(SAXParser* parser, XMLTreeParser* treeParser, ConstData bytes);

namespace SimpleXML {

// The lenient tokenizer's events as XMLReceiver events; processing instructions leave no trace.
class SAXParser : public SimpleXMLParserPL {
public:
  explicit SAXParser(XMLReceiver& receiver) noexcept : receiver_(receiver) {}

  // A later pair with the same name replaces the earlier.
  void StartElement(const UStringRef<UTF8>& name, const std::vector<const XMLAttributePL*>& pairs) override;
  // The name is dropped: the innermost open element ends whatever its name.
  void EndElement(const UStringRef<UTF8>& name) override;
  void Characters(const UStringRef<UTF8>& text) override;
  void DoProcessingInstructionElement(const UStringRef<UTF8>&,
                                      const std::vector<const XMLAttributePL*>&) override {}

  void Parse(const UStringRef<UTF8>& text) { SimpleXMLParserPL::Parse(text); }

  // Whether the first pair named "encoding" says "utf-8", both ignoring ASCII case.
  static bool HasUTF8Encoding(const std::vector<const XMLAttributePL*>& pairs);

private:
  XMLReceiver& receiver_;
};

// FormatError when the text yields no element (empty, only a declaration, only comments).
std::unique_ptr<XMLElement> ParseXMLToTree(const UStringRef<UTF8>& text);

} // namespace SimpleXML
