#pragma once

// XMLElement: one node of a parsed XML document held as a plain value (name, attributes, text, children);
// copying an element copies its subtree. The parsers build these trees, the loaders of state and report
// files read them and XMLWriter::WriteXMLElement writes one back. Lookups are exact byte comparisons: no case
// folding, no trimming, no namespaces. Names and texts are not checked for XML or UTF-8 well-formedness.

#include <cstdint>
#include <map>
#include <vector>

#include "core/DebuggableException.h"
#include "core/SharedUString.h"
#include "core/Text.h"

class NoSuchAttribute : public DebuggableException {};
class NoSuchChildElement : public DebuggableException {};

// Byte order of names, a proper prefix first; searchable by a view without making a string.
struct XMLNameOrder {
  using is_transparent = void;
  bool operator()(const SharedUString<UTF8>& a, const SharedUString<UTF8>& b) const noexcept {
    return a.Ref() < b.Ref();
  }
  bool operator()(const SharedUString<UTF8>& a, const UStringRef<UTF8>& b) const noexcept {
    return a.Ref() < b;
  }
  bool operator()(const UStringRef<UTF8>& a, const SharedUString<UTF8>& b) const noexcept {
    return a < b.Ref();
  }
};

using XMLAttributeMap = std::map<SharedUString<UTF8>, SharedUString<UTF8>, XMLNameOrder>;

class XMLElement {
public:
  SharedUString<UTF8> name;
  XMLAttributeMap attributes;
  std::vector<uint8_t> value;
  std::vector<XMLElement> children;

  XMLElement() = default;
  XMLElement(const UStringRef<UTF8>& elementName, const XMLAttributeMap& elementAttributes);
  // The name is text in the process's locale encoding.
  XMLElement(const char* elementName, const XMLAttributeMap& elementAttributes);

  // The reference lives until the next child is added to this element.
  XMLElement& AddChildElement(const XMLElement& child);
  void AppendCharacters(const UStringRef<UTF8>& text);
  void SetName(const UStringRef<UTF8>& elementName);
  void SetAttribute(const UStringRef<UTF8>& attributeName, const UStringRef<UTF8>& attributeValue);

  // Valid until the element changes.
  UStringRef<UTF8> GetValue() const noexcept;
  bool HasAttribute(const UStringRef<UTF8>& attributeName) const;
  bool HasAttribute(const char* attributeName) const;
  // Throws NoSuchAttribute.
  UStringRef<UTF8> GetAttribute(const UStringRef<UTF8>& attributeName) const;
  UStringRef<UTF8> GetAttribute(const char* attributeName) const;
  bool HasChildren() const noexcept { return !children.empty(); }
  bool HasChildElement(const UStringRef<UTF8>& childName) const;
  // The first child of the name; throws NoSuchChildElement.
  const XMLElement& GetChildElement(const UStringRef<UTF8>& childName) const;
};
