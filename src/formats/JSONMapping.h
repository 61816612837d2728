#pragma once

// The mapping between the system's values and JSON. One overloaded name serves both directions: with a
// JSONWriter first, JSONSerialize writes a value; with a node of a parsed tree first, it reads the value back
// into a variable. A record's mapping is therefore written once, as a template over the archive, and used
// both ways: BeginObject, one named member per field, EndObject. Reading fetches members by name, so their
// order in the text does not matter and members the mapping does not name are ignored; every named member
// must be there, an optional one too (null stands for its absence). Integers are signed 64-bit in JSON;
// values that do not fit either way throw NumeralTooLarge.

#include <concepts>
#include <cstdint>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Identifiers.h"
#include "core/Numerals.h"
#include "core/SharedUString.h"
#include "core/Text.h"
#include "core/UString.h"
#include "formats/JSONValue.h"
#include "formats/JSONWriter.h"
#include "platform/FileLocation.h"

// A node is not of the kind the target needs.
class JSONTypeMismatch : public DebuggableException {};
// A named member is absent from an object.
class NoSuchJSONValue : public DebuggableException {};

namespace JSONValueGet {
// JSONTypeMismatch when the node is of another kind.
template <class T>
const T& Get(const JSONValue& value) {
  const NullOrConstRef<T> node = TryGet<T>(value);
  if (node.IsNull())
    throw JSONTypeMismatch();
  return node.Value();
}
} // namespace JSONValueGet

template <class T>
const T& Get(const JSONValue& value) {
  return JSONValueGet::Get<T>(value);
}

// The archive a mapping reads from.
using JSONNode = const SharingPtr<JSONValue>;

// A missing node (an empty holder) is of no kind.
const JSONValue& JSONNodeValue(JSONNode& node);

inline void BeginObject(JSONWriter& writer) {
  writer.BeginObject();
}
inline void EndObject(JSONWriter& writer) {
  writer.EndObject();
}
inline void BeginObject(JSONNode& node) {
  Get<JSONObject>(JSONNodeValue(node));
}
inline void EndObject(JSONNode&) {}

// Text.
void JSONSerialize(JSONWriter& writer, const UStringRef<UTF8>& text);
void JSONSerialize(JSONWriter& writer, const char* text);
void JSONSerialize(JSONWriter& writer, const AutoUString<UTF8>& text);
void JSONSerialize(JSONWriter& writer, const SharedUString<UTF8>& text);
void JSONSerialize(JSONWriter& writer, const CopiedUString<UTF8>& text);
void JSONSerialize(JSONNode& node, AutoUString<UTF8>& text);
void JSONSerialize(JSONNode& node, SharedUString<UTF8>& text);
void JSONSerialize(JSONNode& node, CopiedUString<UTF8>& text);

// The location's full path text.
void JSONSerialize(JSONWriter& writer, const FileLocation& location);
void JSONSerialize(JSONNode& node, FileLocation& location);

void JSONSerialize(JSONWriter& writer, bool value);
void JSONSerialize(JSONNode& node, bool& value);

// The number as a JSON integer; reading takes the low 32 bits of any JSONInteger, without a range check.
void JSONSerialize(JSONWriter& writer, const ComputerID& id);
void JSONSerialize(JSONNode& node, ComputerID& id);

template <class T>
concept JSONIntegerType = std::integral<T> && !std::is_same_v<T, bool>;

// Widened to signed 64 bits; an unsigned value above 9223372036854775807 throws NumeralTooLarge.
template <JSONIntegerType T>
void JSONSaveInteger(JSONWriter& writer, T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long)) {
    if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw NumeralTooLarge();
  }
  writer.WriteInteger(static_cast<long long>(value));
}

// A JSONInteger (a JSONUnsignedInteger is a mismatch too) within the range of T, else NumeralTooLarge.
template <JSONIntegerType T>
void JSONLoadInteger(JSONNode& node, T& value) {
  const long long stored = Get<JSONInteger>(JSONNodeValue(node)).value;
  if constexpr (std::is_unsigned_v<T>) {
    if (stored < 0 || static_cast<unsigned long long>(stored) > std::numeric_limits<T>::max())
      throw NumeralTooLarge();
  } else if constexpr (sizeof(T) < sizeof(long long)) {
    if (stored < std::numeric_limits<T>::min() || stored > std::numeric_limits<T>::max())
      throw NumeralTooLarge();
  }
  value = static_cast<T>(stored);
}

template <JSONIntegerType T>
void JSONSerialize(JSONWriter& writer, T value) {
  JSONSaveInteger<T>(writer, value);
}
template <JSONIntegerType T>
void JSONSerialize(JSONNode& node, T& value) {
  JSONLoadInteger<T>(node, value);
}

// The enumeration's numeric code through its code type.
template <class E>
requires std::is_enum_v<E>
void JSONSerializeEnum(JSONWriter& writer, E value) {
  JSONSaveInteger<std::underlying_type_t<E>>(writer, static_cast<std::underlying_type_t<E>>(value));
}
template <class E>
requires std::is_enum_v<E>
void JSONSerializeEnum(JSONNode& node, E& value) {
  std::underlying_type_t<E> code{};
  JSONLoadInteger(node, code);
  value = static_cast<E>(code);
}

template <class E>
requires std::is_enum_v<E>
void JSONSerialize(JSONWriter& writer, E value) {
  JSONSerializeEnum(writer, value);
}
template <class E>
requires std::is_enum_v<E>
void JSONSerialize(JSONNode& node, E& value) {
  JSONSerializeEnum(node, value);
}

template <class T>
void JSONSerialize(JSONWriter& writer, const NullOr<T>& value);
template <class T>
void JSONSerialize(JSONNode& node, NullOr<T>& value);
template <class T>
void JSONSerialize(JSONWriter& writer, const NullOrConstRef<T>& value);
template <class T>
void JSONSaveContainer(JSONWriter& writer, const T& container);
template <class T>
void JSONLoadContainer(JSONNode& node, T& container);
template <class T>
void JSONSerialize(JSONWriter& writer, const std::vector<T>& values) {
  JSONSaveContainer(writer, values);
}
template <class T>
void JSONSerialize(JSONNode& node, std::vector<T>& values) {
  JSONLoadContainer(node, values);
}
template <class T>
void JSONSerialize(JSONWriter& writer, const std::set<T>& values) {
  JSONSaveContainer(writer, values);
}
template <class T>
void JSONSerialize(JSONNode& node, std::set<T>& values) {
  JSONLoadContainer(node, values);
}

// Null when empty.
template <class T>
void JSONSerialize(JSONWriter& writer, const NullOr<T>& value) {
  if (value.IsNull())
    writer.WriteNull();
  else
    JSONSerialize(writer, value.Value());
}
// Null makes the target empty; anything else is read as T into a fresh default value.
template <class T>
void JSONSerialize(JSONNode& node, NullOr<T>& value) {
  if (JSONNodeValue(node).IsNull()) {
    value.MakeNull();
    return;
  }
  value = T();
  JSONSerialize(node, *value.operator->());
}
template <class T>
void JSONSerialize(JSONWriter& writer, const NullOrConstRef<T>& value) {
  if (value.IsNull())
    writer.WriteNull();
  else
    JSONSerialize(writer, value.Value());
}

template <class T>
void JSONSaveContainer(JSONWriter& writer, const T& container) {
  writer.BeginArray();
  for (const auto& element : container)
    JSONSerialize(writer, element);
  writer.EndArray();
}
// Each element, in array order, is read into a new default element and then put at the end (a set keeps
// the first of equal elements). A failure keeps the elements read before it.
template <class T>
void JSONLoadContainer(JSONNode& node, T& container) {
  const JSONArray& array = Get<JSONArray>(JSONNodeValue(node));
  for (const SharingPtr<JSONValue>& element : array.elements) {
    typename T::value_type value{};
    JSONSerialize(element, value);
    container.insert(container.end(), std::move(value));
  }
}

// Named members: the key, then the value.
template <class T>
void JSONSerialize(JSONWriter& writer, const UStringRef<UTF8>& name, const T& value) {
  writer.AddKey(name);
  JSONSerialize(writer, value);
}
template <class T>
void JSONSerialize(JSONWriter& writer, const char* name, const T& value) {
  JSONSerialize(writer, EncodingCast<UStringRef<UTF8>>(name), value);
}

// The member by exact key; NoSuchJSONValue when absent.
JSONNode& JSONMember(JSONNode& node, const UStringRef<UTF8>& name);

template <class T>
void JSONSerialize(JSONNode& node, const UStringRef<UTF8>& name, T& value) {
  JSONSerialize(JSONMember(node, name), value);
}
template <class T>
void JSONSerialize(JSONNode& node, const char* name, T& value) {
  JSONSerialize(node, EncodingCast<UStringRef<UTF8>>(name), value);
}

// A whole document: the value's mapping between BeginDocument and EndDocument.
template <class T>
AutoUString<UTF8> JSONSerialize(const T& value) {
  UStringBuilder<UTF8> text(256);
  JSONWriter writer(text);
  writer.BeginDocument();
  JSONSerialize(writer, value);
  writer.EndDocument();
  return text.Finish();
}

// The value read from a parsed text; InvalidJSON for malformed text.
template <class T>
T JSONDeserialize(const UStringRef<UTF8>& text) {
  const SharingPtr<JSONValue> root = ParseJSONToTree(text);
  T value{};
  JSONSerialize(root, value);
  return value;
}
