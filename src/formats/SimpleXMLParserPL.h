#pragma once

// A small, forgiving XML reader for the files the relay writes itself through XMLWriterPL (server list,
// site-ID map, gather state). SimpleXMLParserPL walks UTF-8 text byte by byte through a state machine and
// reports tags, character data and processing instructions to an XMLHandler; XMLTreeParserPL builds a tree
// of XMLElementPL nodes from those events. It reports no errors and has no limits of its own: malformed input
// yields whatever events the machine produces, and a reader judges the result (no root, elements still open).
// Documents may be fed whole or in pieces; the result is the same. Other XML goes to the Xerces-based reader.
//
// Quirks kept on purpose (the relay's own files never contain them): only a space separates names inside a
// tag; a "-" in a tag name counts toward a comment opener and is dropped; a reference in text runs to the
// next ";" whatever lies between. An empty-element tag (<a/>, <a x="1"/>) reads as a start tag and an end
// tag.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "core/Holders.h"
#include "core/Pair.h"
#include "core/SharedUString.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/StringUtilities.h"

using XMLAttributePL = Pair<SharedUString<UTF8>, SharedUString<UTF8>>;

// The views and pairs handed to an operation belong to the parser and live only during the call.
class XMLHandler {
public:
  virtual ~XMLHandler() = default;
  virtual void StartElement(const UStringRef<UTF8>& name,
                            const std::vector<const XMLAttributePL*>& attributes) = 0;
  virtual void EndElement(const UStringRef<UTF8>& name) = 0;
  virtual void Characters(const UStringRef<UTF8>& text) = 0;
  // The name keeps its "?": the declaration arrives as "?xml" with version and encoding as attributes.
  virtual void DoProcessingInstructionElement(const UStringRef<UTF8>& name,
                                              const std::vector<const XMLAttributePL*>& attributes);
};

class SimpleXMLParserPL : public XMLHandler {
public:
  enum class State {
    Text,
    TextReference,
    TagName,
    EndTag,
    AttributeList,
    AttributeName,
    AfterEquals,
    AttributeValue,
    ValueReference,
    Comment,
    CData
  };

  // Reports to itself: the handler operations do nothing unless a derived class overrides them.
  SimpleXMLParserPL();
  explicit SimpleXMLParserPL(XMLHandler& handler);
  SimpleXMLParserPL(const SimpleXMLParserPL&) = delete;
  SimpleXMLParserPL& operator=(const SimpleXMLParserPL&) = delete;

  // Feeds the bytes in order; the state carries over to the next call.
  void Parse(const UStringRef<UTF8>& text);

  void StartElement(const UStringRef<UTF8>&, const std::vector<const XMLAttributePL*>&) override {}
  void EndElement(const UStringRef<UTF8>&) override {}
  void Characters(const UStringRef<UTF8>&) override {}

  State CurrentState() const noexcept { return state_; }

protected:
  void TransitionState(State next);
  // The reference buffer ("&...;") as text: the five predefined forms, "&#x" below 256 as one byte, anything
  // else unchanged.
  UStringRef<UTF8> DecodeEscapeString();

private:
  void Step(uint8_t byte);
  void ReportTag();

  XMLHandler& handler_;
  State state_ = State::Text;
  uint8_t current_ = 0;
  uint8_t heldOlder_ = 0;
  uint8_t heldNewer_ = 0;
  uint8_t quote_ = 0;
  uint32_t dashes_ = 0;
  bool emptyElement_ = false;
  std::vector<uint8_t> text_;
  std::vector<uint8_t> reference_;
  uint8_t decoded_[1] = {0};
  std::vector<uint8_t> tagName_;
  // The attribute being read; copied into the pool when its value is complete.
  std::vector<uint8_t> attributeName_;
  std::vector<uint8_t> attributeValue_;
  std::vector<XMLAttributePL> pool_;
  uint32_t count_ = 0;
  std::vector<const XMLAttributePL*> reported_;
};

class XMLElementPL {
public:
  XMLElementPL(const UStringRef<UTF8>& name, const std::vector<XMLAttributePL>& attributes);
  XMLElementPL(const UStringRef<UTF8>& name, const std::vector<const XMLAttributePL*>& attributes);
  // A copy of the subtree; the copy has no reuse cursor.
  XMLElementPL(const XMLElementPL& other);
  XMLElementPL& operator=(const XMLElementPL& other);

  XMLElementPL& AddChildElement(const XMLElementPL& child);
  // Reuses the child under the reuse cursor when there is one.
  XMLElementPL& AddChildElement(const UStringRef<UTF8>& name,
                                const std::vector<const XMLAttributePL*>& attributes);
  // New name and attributes, empty text; the children stay, to be reused in order.
  void Reset(const UStringRef<UTF8>& name, const std::vector<const XMLAttributePL*>& attributes);

  // Names compared ignoring ASCII case.
  bool HasAttribute(const UStringRef<UTF8>& name) const;
  // Empty when absent.
  UStringRef<UTF8> GetAttribute(const UStringRef<UTF8>& name) const;
  // Erases the children left over from an earlier parse and not reused.
  const std::list<XMLElementPL>& GetElementList() const;

  UStringRef<UTF8> Name() const { return name_.Ref(); }
  const std::vector<XMLAttributePL>& Attributes() const noexcept { return attributes_; }
  // All character data reported while this was the innermost open element, the white space between its
  // children included.
  UStringRef<UTF8> Text() const noexcept {
    return UStringRef<UTF8>(text_.data(), text_.data() + text_.size());
  }
  void AppendText(const UStringRef<UTF8>& text) { text_.insert(text_.end(), text.begin(), text.end()); }

private:
  void AssignAttributes(const std::vector<const XMLAttributePL*>& attributes);

  CopiedUString<UTF8> name_;
  std::vector<XMLAttributePL> attributes_;
  std::vector<uint8_t> text_;
  mutable DuplicatingPtr<std::list<XMLElementPL>> children_;
  mutable std::optional<std::list<XMLElementPL>::iterator> reuse_;
};

class XMLTreeParserPL : public SimpleXMLParserPL {
public:
  XMLTreeParserPL() = default;

  // Empties the open-element stack; the root stays.
  void Reset() { open_.clear(); }

  // Null until the first start tag.
  XMLElementPL* Root() const noexcept { return root_.get(); }
  const std::vector<XMLElementPL*>& OpenElements() const noexcept { return open_; }

  void StartElement(const UStringRef<UTF8>& name,
                    const std::vector<const XMLAttributePL*>& attributes) override;
  void EndElement(const UStringRef<UTF8>& name) override;
  void Characters(const UStringRef<UTF8>& text) override;

private:
  std::unique_ptr<XMLElementPL> root_;
  std::vector<XMLElementPL*> open_;
};
