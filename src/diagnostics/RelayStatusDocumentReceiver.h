#pragma once

// A relay status document read straight from the parser's events into the entries, without a value tree:
// a post of a thousand entries would otherwise cost ten thousand tree nodes, each allocated and freed, for
// a map of a few thousand strings. It accepts and refuses exactly what the tree reader of RelayStatusMap.h
// does, with the same exceptions: members in any order, a repeated member counting by its last value, and
// the checks of an entry made in the tree reader's order once the entry's object has ended.

#include <cstdint>
#include <string>

#include "diagnostics/RelayStatusMap.h"
#include "formats/JSONParser.h"

class RelayStatusDocumentReceiver : public JSONReceiver {
public:
  explicit RelayStatusDocumentReceiver(RelayStatusEntries& entries) : entries_(entries) {}

  // After EndDocument: the document was JSON null (nothing read).
  bool NullDocument() const noexcept { return nullRoot_; }

  void BeginDocument() override;
  // NoJSONValue when no value came.
  void EndDocument() override;
  void BeginObject() override { Open(true); }
  void EndObject() override { Close(); }
  void BeginArray() override { Open(false); }
  void EndArray() override { Close(); }
  void BeginKey() override;
  void EndKey() override;
  void BeginString() override;
  void EndString() override { collecting_ = false; }
  void Receive(const UStringRef<UTF8>& text) override;
  void ReceiveInteger(long long value) override { Scalar(Kind::Integer, value); }
  void ReceiveUnsignedInteger(unsigned long long) override { Scalar(Kind::Other, 0); }
  void ReceiveFloatingPoint(long double) override { Scalar(Kind::Other, 0); }
  void ReceiveBool(bool) override { Scalar(Kind::Other, 0); }
  void ReceiveNull() override { Scalar(Kind::Null, 0); }

private:
  // What a member's value, once its object ends, makes the reader throw; None when it reads.
  enum class Failure : uint8_t { None, TypeMismatch, Missing, TooLarge, TooManySites };
  enum class Member : uint8_t { Other, ComputerID, Status, SiteURL, SiteVersion };
  enum class Kind : uint8_t { Integer, String, Null, Other };

  [[noreturn]] static void Throw(Failure failure);
  void Open(bool object);
  void Close();
  void Scalar(Kind kind, long long value);
  void EndSite();
  void EndEntry();

  RelayStatusEntries& entries_;
  // Open containers of the document (root array 1, entry 2, site array 3, site 4), and those of an ignored
  // or refused value below them.
  uint32_t level_ = 0;
  uint32_t skip_ = 0;
  bool rootSeen_ = false;
  bool nullRoot_ = false;
  bool inKey_ = false;
  bool collecting_ = false;
  std::string key_;
  Member member_ = Member::Other;
  Member siteMember_ = Member::Other;

  bool idSeen_ = false;
  Failure idFailure_ = Failure::None;
  unsigned long long id_ = 0;
  bool statusSeen_ = false;
  Failure statusFailure_ = Failure::None;
  SiteVersionMap statusSites_;

  bool urlSeen_ = false;
  Failure urlFailure_ = Failure::None;
  std::string url_;
  bool versionSeen_ = false;
  Failure versionFailure_ = Failure::None;
  uint32_t version_ = 0;
};
