#pragma once
// Product versions of up to four numbers (6.2.14.7), as clients and relays announce them. Reading never
// throws: invalid text is reported and gives 0.0.0.0.
//
// The comparisons look only at the parts both versions have, so 9 == 9.1 and neither is less than the
// other while 9.1 != 9.2: this is not a strict weak ordering. Never use WinVersion as a key of an ordered
// container or sort by it.
#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"

class WinVersion {
public:
  WinVersion() = default;
  WinVersion(uint32_t part0, uint32_t part1, uint32_t part2, uint32_t part3, uint32_t count)
      : parts_{part0, part1, part2, part3}, count_(count) {}

  uint32_t Part(unsigned index) const { return index < 4 ? parts_[index] : 0; }
  uint32_t Count() const { return count_; }

  // The first count parts in decimal, joined by ".".
  std::string AsString() const;
  AutoUString<UTF8> AsUString() const;
  // The parts from count on become 0 and count 4.
  void ConvertToFullyQualifiedVersion();

  friend bool operator==(const WinVersion& a, const WinVersion& b);
  friend bool operator<=(const WinVersion& a, const WinVersion& b);

private:
  uint32_t parts_[4] = {0, 0, 0, 0};
  uint32_t count_ = 4;
};

inline bool operator!=(const WinVersion& a, const WinVersion& b) {
  return !(a == b);
}
inline bool operator>=(const WinVersion& a, const WinVersion& b) {
  return b <= a;
}
inline bool operator>(const WinVersion& a, const WinVersion& b) {
  return !(a <= b);
}
inline bool operator<(const WinVersion& a, const WinVersion& b) {
  return !(b <= a);
}

// Parts separated by "." or ",", each at most 65,535, at most four; an empty part is 0 and the empty text
// is 0.0.0.0. Invalid text gives 0.0.0.0 with count 4 and valid false.
WinVersion ValidWinVersionFromString(const unsigned char* text, unsigned int length, bool& valid);
WinVersion ValidWinVersionFromString(const UStringRef<UTF8>& text, bool& valid);
WinVersion WinVersionFromString(const unsigned char* text, unsigned int length);
WinVersion WinVersionFromString(ConstData text);
WinVersion WinVersionFromString(const UStringRef<UTF8>& text);
// Null for invalid text.
NullOr<WinVersion> NullOrWinVersionFromString(ConstData text);
