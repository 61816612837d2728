#pragma once

// A parsed JSON document held as a tree of shared, typed nodes. JSONValueMaker turns the parser's events
// into a tree, and ParseJSONToTree wires parser and maker together for a reader, a file or a text. Nodes are
// never changed once the maker is done with them, so a finished tree may be read from several threads.
// Objects keep their members ordered by key bytes, not in document order, and a repeated key keeps its last
// value. The parser's nesting limit bounds how deep a tree can be, so building, comparing and destroying
// trees may recurse.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "formats/JSONParser.h"
#include "platform/FileLocation.h"

class JSONVisitor;

// The maker was asked for a value where it has none.
class NoJSONValue : public DebuggableException {};
// An element was added to a node that is not an array.
class CannotAddJSONValue : public DebuggableException {};
// A member was added to a node that is not an object.
class CannotAddJSONPair : public DebuggableException {};

class JSONValue {
public:
  // One per concrete kind; no kind derives from another.
  enum class Kind : uint8_t { String, Integer, UnsignedInteger, Float, Bool, Null, Array, Object };

  virtual ~JSONValue() = default;
  virtual void Accept(JSONVisitor& visitor) const = 0;
  virtual bool IsNull() const { return false; }
  virtual bool IsObject() const { return false; }
  virtual bool IsArray() const { return false; }
  // CannotAddJSONValue unless an array.
  virtual void AddValue(SharingPtr<JSONValue> value);
  // CannotAddJSONPair unless an object.
  virtual void AddPair(CopiedUString<UTF8> key, SharingPtr<JSONValue> value);

  Kind GetKind() const noexcept { return kind_; }

protected:
  explicit JSONValue(Kind kind) noexcept : kind_(kind) {}
  JSONValue(const JSONValue&) = default;

private:
  Kind kind_;
};

class JSONString : public JSONValue {
public:
  static constexpr Kind kKind = Kind::String;
  JSONString() : JSONValue(kKind) {}
  explicit JSONString(const UStringRef<UTF8>& text) : JSONValue(kKind), value(text) {}
  void Accept(JSONVisitor& visitor) const override;

  CopiedUString<UTF8> value;
};

class JSONInteger : public JSONValue {
public:
  static constexpr Kind kKind = Kind::Integer;
  explicit JSONInteger(long long v = 0) noexcept : JSONValue(kKind), value(v) {}
  void Accept(JSONVisitor& visitor) const override;

  long long value;
};

class JSONUnsignedInteger : public JSONValue {
public:
  static constexpr Kind kKind = Kind::UnsignedInteger;
  explicit JSONUnsignedInteger(unsigned long long v = 0) noexcept : JSONValue(kKind), value(v) {}
  void Accept(JSONVisitor& visitor) const override;

  unsigned long long value;
};

class JSONFloat : public JSONValue {
public:
  static constexpr Kind kKind = Kind::Float;
  explicit JSONFloat(long double v = 0) noexcept : JSONValue(kKind), value(v) {}
  void Accept(JSONVisitor& visitor) const override;

  long double value;
};

class JSONBool : public JSONValue {
public:
  static constexpr Kind kKind = Kind::Bool;
  explicit JSONBool(bool v = false) noexcept : JSONValue(kKind), value(v) {}
  void Accept(JSONVisitor& visitor) const override;

  bool value;
};

class JSONNull : public JSONValue {
public:
  static constexpr Kind kKind = Kind::Null;
  JSONNull() noexcept : JSONValue(kKind) {}
  void Accept(JSONVisitor& visitor) const override;
  bool IsNull() const override { return true; }
};

class JSONArray : public JSONValue {
public:
  static constexpr Kind kKind = Kind::Array;
  JSONArray() : JSONValue(kKind) {}
  void Accept(JSONVisitor& visitor) const override;
  bool IsArray() const override { return true; }
  void AddValue(SharingPtr<JSONValue> value) override;

  std::vector<SharingPtr<JSONValue>> elements;
};

class JSONObject : public JSONValue {
public:
  // Byte order of the keys, a proper prefix first; looked up by a view without a copy.
  using Members = std::map<CopiedUString<UTF8>, SharingPtr<JSONValue>, std::less<>>;
  static constexpr Kind kKind = Kind::Object;
  JSONObject() : JSONValue(kKind) {}
  void Accept(JSONVisitor& visitor) const override;
  bool IsObject() const override { return true; }
  // Replaces a value stored under the key before.
  void AddPair(CopiedUString<UTF8> key, SharingPtr<JSONValue> value) override;

  Members members;
};

class JSONVisitor {
public:
  virtual ~JSONVisitor() = default;
  virtual void Visit(const JSONString& value) = 0;
  virtual void Visit(const JSONInteger& value) = 0;
  virtual void Visit(const JSONUnsignedInteger& value) = 0;
  virtual void Visit(const JSONFloat& value) = 0;
  virtual void Visit(const JSONBool& value) = 0;
  virtual void Visit(const JSONNull& value) = 0;
  virtual void Visit(const JSONArray& value) = 0;
  virtual void Visit(const JSONObject& value) = 0;
};

namespace JSONValueGet {
// The node as T when it is of kind T, else null.
template <class T>
NullOrConstRef<T> TryGet(const JSONValue& value) noexcept {
  if (value.GetKind() == T::kKind)
    return NullOrConstRef<T>(static_cast<const T&>(value));
  return NullOrConstRef<T>();
}
} // namespace JSONValueGet

// Builds a tree from the events of one document. A pending member name waits on the key stack while an
// inner container is built; the shape of the document is the parser's to check.
class JSONValueMaker : public JSONReceiver {
public:
  JSONValueMaker() = default;
  JSONValueMaker(const JSONValueMaker&) = delete;
  JSONValueMaker& operator=(const JSONValueMaker&) = delete;

  void BeginDocument() override {}
  void EndDocument() override {}
  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void BeginKey() override;
  void EndKey() override;
  void BeginString() override;
  void EndString() override;
  void Receive(const UStringRef<UTF8>& text) override;
  void ReceiveInteger(long long value) override;
  void ReceiveUnsignedInteger(unsigned long long value) override;
  void ReceiveFloatingPoint(long double value) override;
  void ReceiveBool(bool value) override;
  void ReceiveNull() override;

  // A new share of the value on top of the stack; NoJSONValue when there is none.
  SharingPtr<JSONValue> Result() const;

private:
  // Standard holders inside: they move without touching the share count.
  void AddValue(std::shared_ptr<JSONValue> value);
  void EndContainer();
  UStringRef<UTF8> Collected() const;

  // The text of the key or string being received; it keeps its room from one text to the next.
  std::string text_;
  std::vector<CopiedUString<UTF8>> keys_;
  std::vector<std::shared_ptr<JSONValue>> values_;
};

// The whole document as a tree. InvalidJSON for malformed text (nothing is returned); file errors pass
// through from the file form.
SharingPtr<JSONValue> ParseJSONToTree(DataReader& reader);
SharingPtr<JSONValue> ParseJSONToTree(const FileLocation& location);
SharingPtr<JSONValue> ParseJSONToTree(const UStringRef<UTF8>& text);

// Same kind and equal value: 5, 5u and 5.0 all differ, NaN differs from itself, member order never
// matters. Two empty holders are equal.
bool operator==(const SharingPtr<JSONValue>& a, const SharingPtr<JSONValue>& b);
inline bool operator!=(const SharingPtr<JSONValue>& a, const SharingPtr<JSONValue>& b) {
  return !(a == b);
}
bool operator==(const JSONValue& a, const JSONValue& b);
bool operator==(const JSONObject& a, const JSONObject& b);
bool operator==(const JSONArray& a, const JSONArray& b);
bool operator==(const JSONString& a, const JSONString& b);

// Both null, or both present and equal.
template <class T>
bool NullOrEqual(const NullOrConstRef<T>& a, const NullOrConstRef<T>& b) {
  if (a.IsNull() || b.IsNull())
    return a.IsNull() && b.IsNull();
  return static_cast<const JSONValue&>(a.Value()) == static_cast<const JSONValue&>(b.Value());
}
