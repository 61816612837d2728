/*
 * Builds and searches a tree in which each element holds its children by value. Attributes are
 * found through the ordered map, children by a linear scan of direct children in the order they
 * were added. The getters return views or references into the element's own storage, so later
 * changes to the element can invalidate them.
 */
#include "formats/XMLElement.h"

#include "text/NativeText.h"

XMLElement::XMLElement(const UStringRef<UTF8>& elementName, const XMLAttributeMap& elementAttributes)
    : name(MakeUString<UTF8>(elementName)), attributes(elementAttributes) {}

XMLElement::XMLElement(const char* elementName, const XMLAttributeMap& elementAttributes)
    : name(UnixPlatform::ToUTF8(EncodingCast<UStringRef<Local8Bit>>(elementName))),
      attributes(elementAttributes) {}

XMLElement& XMLElement::AddChildElement(const XMLElement& child) {
  // The tree gets its own copy of the subtree; later changes to the argument do not reach it, so
  // go on building through the returned reference.
  children.push_back(child);
  return children.back();
}

void XMLElement::AppendCharacters(const UStringRef<UTF8>& text) {
  // Text joins what is already there, and its place among the children is not recorded: "a", a
  // child, then "c" leaves "ac".
  value.insert(value.end(), text.begin(), text.end());
}

void XMLElement::SetName(const UStringRef<UTF8>& elementName) {
  name = MakeUString<UTF8>(elementName);
}

void XMLElement::SetAttribute(const UStringRef<UTF8>& attributeName, const UStringRef<UTF8>& attributeValue) {
  SharedUString<UTF8> v(MakeUString<UTF8>(attributeValue));
  // An existing name keeps its entry and gets the new value, so a name never occurs twice.
  const auto found = attributes.find(attributeName);
  if (found != attributes.end())
    found->second = v;
  else
    attributes.emplace(SharedUString<UTF8>(MakeUString<UTF8>(attributeName)), v);
}

UStringRef<UTF8> XMLElement::GetValue() const noexcept {
  return UStringRef<UTF8>(value.data(), value.data() + value.size());
}

bool XMLElement::HasAttribute(const UStringRef<UTF8>& attributeName) const {
  return attributes.find(attributeName) != attributes.end();
}

bool XMLElement::HasAttribute(const char* attributeName) const {
  // The bytes are viewed as UTF-8, without the locale conversion that the constructor applies to
  // its name.
  return HasAttribute(EncodingCast<UStringRef<UTF8>>(attributeName));
}

UStringRef<UTF8> XMLElement::GetAttribute(const UStringRef<UTF8>& attributeName) const {
  const auto found = attributes.find(attributeName);
  // An attribute that is present but empty gives an empty view; only an absent one throws.
  if (found == attributes.end())
    throw NoSuchAttribute();
  return found->second.Ref();
}

UStringRef<UTF8> XMLElement::GetAttribute(const char* attributeName) const {
  return GetAttribute(EncodingCast<UStringRef<UTF8>>(attributeName));
}

bool XMLElement::HasChildElement(const UStringRef<UTF8>& childName) const {
  for (const XMLElement& child : children)
    if (child.name.Ref() == childName)
      return true;
  return false;
}

const XMLElement& XMLElement::GetChildElement(const UStringRef<UTF8>& childName) const {
  for (const XMLElement& child : children)
    if (child.name.Ref() == childName)
      return child;
  throw NoSuchChildElement();
}
