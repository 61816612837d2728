#pragma once

// Names and numbers of the digests the system knows, and HashAlgorithmSet, the ordered set of them passed
// wherever several digests are computed or allowed at once. Digests are identified by the crypto library's
// object numbers (NIDs) held in a long; only the numbers are the library's, so this file needs no crypto
// library and is pure. NID 0 means "no algorithm" and is never a member of a set.

#include <cstdint>
#include <set>

#include "core/Text.h"
#include "text/Exceptions.h"

namespace HashAlgorithmNID {
constexpr long kNone = 0;
constexpr long kMD5 = 4;
constexpr long kSHA1 = 64;
constexpr long kSHA256 = 672;
constexpr long kSHA384 = 673;
constexpr long kSHA512 = 674;
constexpr long kSHA224 = 675;
} // namespace HashAlgorithmNID

// "Invalid hash algorithm NID ({nid})".
class InvalidHashAlgorithmNID : public ExceptionPL {
public:
  explicit InvalidHashAlgorithmNID(long nid);
};

// "Invalid hash algorithm name ({name})"; for callers that validate configured names.
class InvalidHashAlgorithmName : public ExceptionPL {
public:
  explicit InvalidHashAlgorithmName(const UStringRef<UTF8>& name);
};

// The NID of a name as mastheads, signed-message headers and download requests write it: an optional "pgp-"
// or "rsa-" prefix, then "md5" or "sha" with an optional hyphen and 1, 224, 256, 384 or 512; letters in any
// case. 0 for anything else. Never throws.
long LookupHashAlgorithmNID(const UStringRef<UTF8>& name) noexcept;
// The plain lower-case name ("sha256"), a view of a static literal; InvalidHashAlgorithmNID for any number
// but the six known ones.
UStringRef<UTF8> LookupHashAlgorithmName(long nid);
bool IsValidHashAlgorithmNID(long nid) noexcept;
bool IsValidHashAlgorithmName(const UStringRef<UTF8>& name) noexcept;

// Distinct non-zero NIDs in ascending numeric order (so SHA-224, 675, comes last). Membership is not checked
// against the known digests.
class HashAlgorithmSet {
public:
  using const_iterator = std::set<long>::const_iterator;

  HashAlgorithmSet() = default;
  // An empty set, then Insert of each argument in order.
  explicit HashAlgorithmSet(long a) { Insert(a); }
  HashAlgorithmSet(long a, long b) {
    Insert(a);
    Insert(b);
  }
  HashAlgorithmSet(long a, long b, long c) {
    Insert(a);
    Insert(b);
    Insert(c);
  }

  // Nothing for 0 or a member.
  void Insert(long nid) {
    if (nid != HashAlgorithmNID::kNone)
      members_.insert(nid);
  }
  bool Contains(long nid) const { return members_.count(nid) != 0; }
  void Erase(long nid) { members_.erase(nid); }
  bool Empty() const { return members_.empty(); }
  uint32_t Size() const { return static_cast<uint32_t>(members_.size()); }
  void Clear() { members_.clear(); }

  // Union.
  HashAlgorithmSet& operator|=(const HashAlgorithmSet& other);
  // Intersection; the other set is not changed.
  HashAlgorithmSet& operator&=(const HashAlgorithmSet& other);

  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  friend bool operator==(const HashAlgorithmSet&, const HashAlgorithmSet&) = default;

private:
  std::set<long> members_;
};
