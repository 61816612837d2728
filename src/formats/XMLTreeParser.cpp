/*
 * Turns a stream of start, text and end events into an XMLElement tree. XMLTreeParser keeps a
 * stack of pointers to the elements still open, so children and text go to the innermost one,
 * while the root is owned separately and handed over when parsing is done. The parse functions
 * differ in the front end that feeds the events, but they all finish in TakeTree, which refuses a
 * document that produced no element.
 */
#include "formats/XMLTreeParser.h"

#include "formats/FormatError.h"

void XMLTreeParser::StartElement(const UStringRef<UTF8>& name, const XMLAttributeMap& attributes) {
  if (open_.empty()) {
    root_ = std::make_unique<XMLElement>(name, attributes);
    open_.push_back(root_.get());
    return;
  }
  // Checked before the push, so 1024 elements may be open at once and the start tag of the 1025th
  // throws.
  if (open_.size() >= kMaxDepth)
    throw FormatError();
  // open_ points into the tree itself. Only the innermost open element gains a child, and its
  // earlier children have all ended, so no stored pointer refers into the child list that grows
  // here.
  open_.push_back(&open_.back()->AddChildElement(XMLElement(name, attributes)));
}

void XMLTreeParser::EndElement() {
  if (!open_.empty())
    open_.pop_back();
}

void XMLTreeParser::Characters(const UStringRef<UTF8>& text) {
  if (!open_.empty())
    open_.back()->AppendCharacters(text);
}

std::unique_ptr<XMLElement> XMLTreeParser::TakeRoot() noexcept {
  // These pointers refer into the tree that is about to change owner; once they are cleared, later
  // events cannot alter it.
  open_.clear();
  return std::move(root_);
}

namespace {

std::unique_ptr<XMLElement> TakeTree(XMLTreeParser& treeParser) {
  std::unique_ptr<XMLElement> root = treeParser.TakeRoot();
  if (root == nullptr)
    throw FormatError();
  return root;
}

// The pattern must be in lower case, since only letters of the text are folded. Both must end
// together: against "utf-8", "UTF" fails inside the loop and "utf-80" at the final test.
bool EqualIgnoringAsciiCase(const UStringRef<UTF8>& text, const char* lower) {
  const uint8_t* p = text.begin();
  for (; *lower != '\0'; ++lower, ++p) {
    if (p == text.end())
      return false;
    uint8_t c = *p;
    if (c >= 'A' && c <= 'Z')
      c = static_cast<uint8_t>(c - 'A' + 'a');
    if (c != static_cast<uint8_t>(*lower))
      return false;
  }
  return p == text.end();
}

} // namespace

std::unique_ptr<XMLElement> ParseXMLToTree(const UStringRef<UTF8>& text, const NullOr<FileLocation>& schema,
                                           const UStringRef<UTF8>& unused) {
  return ParseXMLToTree(EncodingCast<ConstData>(text), schema, unused, nullptr);
}

std::unique_ptr<XMLElement> ParseXMLToTree(ConstData bytes, const NullOr<FileLocation>& schema,
                                           const UStringRef<UTF8>& unused, EntityResolver* resolver) {
  XMLTreeParser treeParser;
  SAXParser parser(treeParser, schema, unused, resolver);
  return ParseXMLToTree(&parser, &treeParser, bytes);
}

std::unique_ptr<XMLElement> ParseXMLToTree(SAXParser* parser, XMLTreeParser* treeParser, ConstData bytes) {
  parser->Parse(bytes);
  return TakeTree(*treeParser);
}

namespace SimpleXML {

void SAXParser::StartElement(const UStringRef<UTF8>& name, const std::vector<const XMLAttributePL*>& pairs) {
  XMLAttributeMap map;
  for (const XMLAttributePL* pair : pairs)
    map.insert_or_assign(pair->first, pair->second);
  receiver_.StartElement(name, map);
}

void SAXParser::EndElement(const UStringRef<UTF8>&) {
  receiver_.EndElement();
}

void SAXParser::Characters(const UStringRef<UTF8>& text) {
  receiver_.Characters(text);
}

bool SAXParser::HasUTF8Encoding(const std::vector<const XMLAttributePL*>& pairs) {
  for (const XMLAttributePL* pair : pairs)
    if (EqualIgnoringAsciiCase(pair->first.Ref(), "encoding"))
      return EqualIgnoringAsciiCase(pair->second.Ref(), "utf-8");
  return false;
}

std::unique_ptr<XMLElement> ParseXMLToTree(const UStringRef<UTF8>& text) {
  XMLTreeParser treeParser;
  SAXParser parser(treeParser);
  parser.Parse(text);
  return TakeTree(treeParser);
}

} // namespace SimpleXML
