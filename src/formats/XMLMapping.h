#pragma once

// How a value of a basic type is written into, and read back from, one XML element: XMLSave writes the
// content of the element the caller has opened (attributes first, then text), XMLLoad reads the same from a
// parsed element, and the Attribute forms keep a value in a named attribute. Records persist themselves by
// composing these in field order. Loads leave the target unchanged when they fail.

#include <concepts>
#include <cstdint>

#include "core/Identifiers.h"
#include "core/Numerals.h"
#include "core/SharedUString.h"
#include "core/Text.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "formats/XMLElement.h"
#include "formats/XMLWriter.h"

// Plain decimal digits, "0" for zero.
template <std::unsigned_integral T>
void XMLSaveInteger(XMLWriter& writer, T value) {
  const auto digits = MakeAsciiDecimalNumeral64(static_cast<unsigned long long>(value), 1);
  writer.WriteString(EncodingCast<UStringRef<UTF8>>(ConstData(digits)));
}

// Text without "<", "&" and ">" as it stands; text with them in a CDATA section, unless it holds "]]>",
// which would end the section, and is then escaped instead.
void XMLSave(XMLWriter& writer, const UStringRef<UTF8>& text);
// Keeps a string literal away from the bool form.
void XMLSave(XMLWriter& writer, const char* text);
// "true" or "false".
void XMLSave(XMLWriter& writer, bool value);
void XMLSave(XMLWriter& writer, const ActionID& id);
void XMLSave(XMLWriter& writer, const ComputerID& id);
// The "hashAlgorithm" attribute (only for a value with bytes and an algorithm), then the digest in lower-case
// hex; call it right after the start tag.
void XMLSave(XMLWriter& writer, const OpenSSLHashValue& hash);

void XMLSaveAttribute(XMLWriter& writer, const UStringRef<UTF8>& name, bool value);
void XMLSaveAttribute(XMLWriter& writer, const UStringRef<UTF8>& name, const UStringRef<UTF8>& text);
void XMLSaveAttribute(XMLWriter& writer, const UStringRef<UTF8>& name, const char* text);

// The element's whole value.
void XMLLoad(const XMLElement& element, AutoUString<UTF8>& text);
void XMLLoad(const XMLElement& element, SharedUString<UTF8>& text);
void XMLLoad(const XMLElement& element, CopiedUString<UTF8>& text);
// False for exactly "0" or "false", true for anything else.
void XMLLoad(const XMLElement& element, bool& value);
// Decimal digits only (NotANumeral), at most 4294967295 (NumeralTooLarge).
void XMLLoad(const XMLElement& element, ActionID& id);
void XMLLoad(const XMLElement& element, ComputerID& id);
// Hex digits of either case (anything else, white space too, throws InvalidHexDigit) into at most 64 bytes,
// with the algorithm named by "hashAlgorithm"; no attribute, or a name the hash type does not know, throws
// OpenSSLBadHashValueAlgorithm.
void XMLLoad(const XMLElement& element, OpenSSLHashValue& hash);

// An absent attribute is false.
void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, bool& value);
// An absent attribute throws NoSuchAttribute.
void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, AutoUString<UTF8>& text);
void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, SharedUString<UTF8>& text);
void XMLLoadAttribute(const XMLElement& element, const UStringRef<UTF8>& name, CopiedUString<UTF8>& text);
