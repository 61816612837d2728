/*
 * Builds a tree of JSON nodes from the parser's events and compares finished trees. The maker
 * keeps three pieces of state: a text buffer for the key or string being received, a stack of
 * names still waiting for their values, and a stack of containers still open. A finished value
 * goes through JSONValueMaker::AddValue, which hangs it into the container on top or, with no
 * container open, keeps it as the root. Closing a container pops it and sends it the same way, so
 * after a whole document just the root is left for Result. Comparison checks the kinds first and
 * then recurses through the holders.
 */
#include "formats/JSONValue.h"

#include <utility>

#include "core/StreamReaders.h"
#include "platform/FileReader.h"
#include "text/TextReceiver.h"

void JSONValue::AddValue(SharingPtr<JSONValue>) {
  throw CannotAddJSONValue();
}

void JSONValue::AddPair(CopiedUString<UTF8>, SharingPtr<JSONValue>) {
  throw CannotAddJSONPair();
}

// The same body is repeated in each class because *this has the concrete type only there, and that
// type selects the Visit overload.
void JSONString::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}
void JSONInteger::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}
void JSONUnsignedInteger::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}
void JSONFloat::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}
void JSONBool::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}
void JSONNull::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}
void JSONArray::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}
void JSONObject::Accept(JSONVisitor& visitor) const {
  visitor.Visit(*this);
}

void JSONArray::AddValue(SharingPtr<JSONValue> value) {
  elements.push_back(std::move(value));
}

void JSONObject::AddPair(CopiedUString<UTF8> key, SharingPtr<JSONValue> value) {
  // JSONValueMaker::AddValue fills members without calling this, so a change to the rule for
  // repeated keys has to be made in both places.
  members.insert_or_assign(std::move(key), std::move(value));
}

// ---------------------------------------------------------------------------------------------------------------

void JSONValueMaker::AddValue(std::shared_ptr<JSONValue> value) {
  // An empty stack means that the value is the root. For [1] the array is pushed by BeginArray,
  // takes the 1, is popped by EndContainer and comes back here to an empty stack, where it stays
  // for Result.
  if (values_.empty()) {
    values_.push_back(std::move(value));
    return;
  }
  JSONValue& top = *values_.back();
  // Arrays and objects are filled in place, so the value's share moves instead of being copied.
  switch (top.GetKind()) {
  case JSONValue::Kind::Array: {
    std::vector<SharingPtr<JSONValue>>& elements = static_cast<JSONArray&>(top).elements;
    if (elements.empty())
      elements.reserve(4);
    elements.emplace_back(std::move(value));
    return;
  }
  case JSONValue::Kind::Object: {
    if (keys_.empty())
      throw NoJSONValue();
    JSONObject::Members& members = static_cast<JSONObject&>(top).members;
    // One search serves both outcomes: lower_bound finds either the equal key or the place where
    // the new one belongs, which then serves as the insertion hint.
    const auto at = members.lower_bound(keys_.back());
    if (at != members.end() && at->first == keys_.back())
      at->second = SharingPtr<JSONValue>(std::move(value));
    else
      members.emplace_hint(at, std::move(keys_.back()), std::move(value));
    // The name is dropped only now because both branches above still use it. In {"a":{"b":1}} this
    // removes "b" first, which brings "a" back on top for the inner object.
    keys_.pop_back();
    return;
  }
  // A scalar is on top only when it is already the root, so a further value has nowhere to go and
  // the base AddValue throws CannotAddJSONValue.
  default:
    top.AddValue(SharingPtr<JSONValue>(std::move(value)));
  }
}

void JSONValueMaker::EndContainer() {
  if (values_.empty())
    throw NoJSONValue();
  // The container must leave the stack before AddValue runs; otherwise it would be the top itself
  // and be added to itself.
  std::shared_ptr<JSONValue> finished = std::move(values_.back());
  values_.pop_back();
  AddValue(std::move(finished));
}

// A view into text_, valid only until the next clear or append, so a caller has to turn it into a
// string of its own at once.
UStringRef<UTF8> JSONValueMaker::Collected() const {
  const auto* b = reinterpret_cast<const UnitOf<UTF8>*>(text_.data());
  return UStringRef<UTF8>(b, b + text_.size());
}

// The new object is not linked to its parent yet; that happens in EndContainer, and until then the
// parent's pending name stays below on keys_.
void JSONValueMaker::BeginObject() {
  values_.push_back(std::make_shared<JSONObject>());
}

void JSONValueMaker::EndObject() {
  EndContainer();
}

void JSONValueMaker::BeginArray() {
  values_.push_back(std::make_shared<JSONArray>());
}

void JSONValueMaker::EndArray() {
  EndContainer();
}

void JSONValueMaker::BeginKey() {
  text_.clear();
}

// The name has to leave the buffer here, since a string value that follows is collected in the
// same buffer.
void JSONValueMaker::EndKey() {
  keys_.emplace_back(Collected());
}

void JSONValueMaker::BeginString() {
  text_.clear();
}

void JSONValueMaker::EndString() {
  AddValue(std::make_shared<JSONString>(Collected()));
}

// Pieces are joined as bytes, so a character split between two of them is whole again once the
// second is appended.
void JSONValueMaker::Receive(const UStringRef<UTF8>& text) {
  text_.append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

void JSONValueMaker::ReceiveInteger(long long value) {
  AddValue(std::make_shared<JSONInteger>(value));
}

void JSONValueMaker::ReceiveUnsignedInteger(unsigned long long value) {
  AddValue(std::make_shared<JSONUnsignedInteger>(value));
}

void JSONValueMaker::ReceiveFloatingPoint(long double value) {
  AddValue(std::make_shared<JSONFloat>(value));
}

void JSONValueMaker::ReceiveBool(bool value) {
  AddValue(std::make_shared<JSONBool>(value));
}

void JSONValueMaker::ReceiveNull() {
  AddValue(std::make_shared<JSONNull>());
}

SharingPtr<JSONValue> JSONValueMaker::Result() const {
  if (values_.empty())
    throw NoJSONValue();
  return SharingPtr<JSONValue>(values_.back());
}

// ---------------------------------------------------------------------------------------------------------------

SharingPtr<JSONValue> ParseJSONToTree(DataReader& reader) {
  JSONValueMaker maker;
  JSONParser parser;
  TextEncodingDataLabeller<UTF8> labeller(parser(maker));
  ReadReader(reader, labeller);
  return maker.Result();
}

SharingPtr<JSONValue> ParseJSONToTree(const FileLocation& location) {
  FileReadingPath path(location, false);
  FileReader reader(path, 0);
  return ParseJSONToTree(reader);
}

SharingPtr<JSONValue> ParseJSONToTree(const UStringRef<UTF8>& text) {
  ConstDataReader reader(EncodingCast<ConstData>(text));
  return ParseJSONToTree(reader);
}

// ---------------------------------------------------------------------------------------------------------------

bool operator==(const JSONString& a, const JSONString& b) {
  return a.value == b.value;
}

bool operator==(const JSONArray& a, const JSONArray& b) {
  // Equal sizes are also what keeps the index valid for both vectors in the loop.
  if (a.elements.size() != b.elements.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!(a.elements[i] == b.elements[i]))
      return false;
  return true;
}

bool operator==(const JSONObject& a, const JSONObject& b) {
  if (a.members.size() != b.members.size())
    return false;
  // Both maps are sorted by the same key order, so equal objects show equal keys at each step,
  // whatever order the members were added in. With the sizes already equal, testing i alone is
  // enough to stop j in time.
  for (auto i = a.members.begin(), j = b.members.begin(); i != a.members.end(); ++i, ++j)
    if (!(i->first == j->first) || !(i->second == j->second))
      return false;
  return true;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  // The casts below depend on this check, as they turn both nodes into the type that the kind of a
  // stands for.
  if (a.GetKind() != b.GetKind())
    return false;
  switch (a.GetKind()) {
  case JSONValue::Kind::String:
    return static_cast<const JSONString&>(a) == static_cast<const JSONString&>(b);
  // The number and bool kinds compare their value fields because they have no operator== of their
  // own: comparing the nodes would select this function again and recurse without end.
  case JSONValue::Kind::Integer:
    return static_cast<const JSONInteger&>(a).value == static_cast<const JSONInteger&>(b).value;
  case JSONValue::Kind::UnsignedInteger:
    return static_cast<const JSONUnsignedInteger&>(a).value ==
           static_cast<const JSONUnsignedInteger&>(b).value;
  case JSONValue::Kind::Float:
    return static_cast<const JSONFloat&>(a).value == static_cast<const JSONFloat&>(b).value;
  case JSONValue::Kind::Bool:
    return static_cast<const JSONBool&>(a).value == static_cast<const JSONBool&>(b).value;
  case JSONValue::Kind::Null:
    return true;
  case JSONValue::Kind::Array:
    return static_cast<const JSONArray&>(a) == static_cast<const JSONArray&>(b);
  case JSONValue::Kind::Object:
    return static_cast<const JSONObject&>(a) == static_cast<const JSONObject&>(b);
  }
  return false;
}

bool operator==(const SharingPtr<JSONValue>& a, const SharingPtr<JSONValue>& b) {
  // This asks whether the holder is empty, not whether the node is a JSON null; an empty holder
  // and a holder of JSONNull are different.
  if (a.IsNull() || b.IsNull())
    return a.IsNull() && b.IsNull();
  // Two holders of one node are still compared in full, since a NaN inside makes a tree differ
  // from itself.
  return *a == *b;
}
