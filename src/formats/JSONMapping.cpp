#include "formats/JSONMapping.h"

namespace {

const CopiedUString<UTF8>& StringOf(JSONNode& node) {
  return Get<JSONString>(JSONNodeValue(node)).value;
}

} // namespace

const JSONValue& JSONNodeValue(JSONNode& node) {
  if (node.IsNull())
    throw JSONTypeMismatch();
  return *node;
}

JSONNode& JSONMember(JSONNode& node, const UStringRef<UTF8>& name) {
  const JSONObject& object = Get<JSONObject>(JSONNodeValue(node));
  const auto found = object.members.find(name);
  if (found == object.members.end())
    throw NoSuchJSONValue();
  return found->second;
}

void JSONSerialize(JSONWriter& writer, const UStringRef<UTF8>& text) {
  writer.WriteString(text);
}

void JSONSerialize(JSONWriter& writer, const char* text) {
  writer.WriteString(EncodingCast<UStringRef<UTF8>>(text));
}

void JSONSerialize(JSONWriter& writer, const AutoUString<UTF8>& text) {
  writer.WriteString(text.Ref());
}

void JSONSerialize(JSONWriter& writer, const SharedUString<UTF8>& text) {
  writer.WriteString(text.Ref());
}

void JSONSerialize(JSONWriter& writer, const CopiedUString<UTF8>& text) {
  writer.WriteString(text.Ref());
}

void JSONSerialize(JSONNode& node, AutoUString<UTF8>& text) {
  text = MakeUString<UTF8>(StringOf(node).Ref());
}

void JSONSerialize(JSONNode& node, SharedUString<UTF8>& text) {
  text = SharedUString<UTF8>(MakeUString<UTF8>(StringOf(node).Ref()));
}

void JSONSerialize(JSONNode& node, CopiedUString<UTF8>& text) {
  text = StringOf(node).Ref();
}

void JSONSerialize(JSONWriter& writer, const FileLocation& location) {
  writer.WriteString(location.PathRef());
}

void JSONSerialize(JSONNode& node, FileLocation& location) {
  location = FileLocation(StringOf(node).Ref());
}

void JSONSerialize(JSONWriter& writer, bool value) {
  writer.WriteBool(value);
}

void JSONSerialize(JSONNode& node, bool& value) {
  value = Get<JSONBool>(JSONNodeValue(node)).value;
}

void JSONSerialize(JSONWriter& writer, const ComputerID& id) {
  writer.WriteInteger(static_cast<long long>(id.Value()));
}

void JSONSerialize(JSONNode& node, ComputerID& id) {
  const long long stored = Get<JSONInteger>(JSONNodeValue(node)).value;
  id = ComputerID(static_cast<uint32_t>(static_cast<unsigned long long>(stored)));
}
