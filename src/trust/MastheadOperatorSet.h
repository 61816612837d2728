#pragma once

// The console operators a masthead lists in its "Operator-List" part: a "version=2" line, then one record per
// line of ":key=value:" items. The relay keeps the list with its masthead and does not act on it otherwise.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/DebuggableException.h"
#include "core/UString.h"

class BadOperatorIndex : public DebuggableException {};

struct MastheadOperator {
  MastheadOperator(uint32_t sequenceNumber, const UStringRef<UTF8>& commonName, const UStringRef<UTF8>& type,
                   const UStringRef<UTF8>& databaseName, bool actionsEnabled, bool dbis);

  uint32_t sequenceNumber;
  CopiedUString<UTF8> commonName;
  CopiedUString<UTF8> type;
  CopiedUString<UTF8> databaseName;
  bool actionsEnabled;
  // Cleared when another operator without the dbis flag has the same common name and type.
  bool unique = true;
  bool dbis;

  // Sequence number 0, type "Administrator": what the look-ups give when they find nothing.
  static const MastheadOperator AnyAdminOperator;

  // Database names ignoring ASCII case, the rest byte for byte; unique and dbis aside.
  friend bool operator==(const MastheadOperator& a, const MastheadOperator& b);
  friend bool operator<(const MastheadOperator& a, const MastheadOperator& b);
};

class MastheadOperatorSet {
public:
  MastheadOperatorSet() = default;
  MastheadOperatorSet(const MastheadOperatorSet& other) { *this = other; }
  // Adds each operator again, so the unique flags are worked out anew.
  MastheadOperatorSet& operator=(const MastheadOperatorSet& other);

  // Empties the set and adds the records of the text; false when its first line is not "version=2".
  bool LoadMastheadOperatorSet(const UStringRef<UTF8>& text, bool percentDecode);
  void AddMastheadOperator(uint32_t sequenceNumber, const UStringRef<UTF8>& commonName,
                           const UStringRef<UTF8>& type, const UStringRef<UTF8>& databaseName,
                           bool actionsEnabled, bool dbis);

  unsigned long Count() const { return operators_.size(); }
  // BadOperatorIndex when the index is not below the count.
  const MastheadOperator& Operator(unsigned long index) const;
  // The first by database name (ignoring ASCII case) or by sequence number, else AnyAdminOperator.
  const MastheadOperator& FindOperator(const UStringRef<UTF8>& databaseName) const;
  const MastheadOperator& FindOperator(unsigned long sequenceNumber) const;
  bool ContainsOperator(const UStringRef<UTF8>& databaseName) const;
  void RemoveOperator(const UStringRef<UTF8>& databaseName);
  void Clear() {
    operators_.clear();
    firstByName_.clear();
  }

  friend bool operator==(const MastheadOperatorSet& a, const MastheadOperatorSet& b) {
    return a.operators_ == b.operators_;
  }

private:
  void IndexNames();

  std::vector<MastheadOperator> operators_;
  // Of the operators without the dbis flag: the first index of each common name and type (ASCII case
  // ignored), so that adding one stays constant time in a list of any length.
  std::unordered_map<std::string, std::size_t> firstByName_;
};

// The decimal value between the pointers, blanks skipped anywhere; 0 for any other byte, an empty range or a
// value beyond 32 bits.
uint32_t PointersToUint32(const uint8_t* begin, const uint8_t* end);
