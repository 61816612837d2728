/*
 * Reads, prints and compares a version value; the accessors throw on an empty one, while printing
 * and comparing accept it.
 */
#include "gather/VersionOrCRC.h"

#include "core/Numerals.h"
#include "core/TextView.h"

uint32_t VersionOrCRC::Number() const {
  if (!hasValue_)
    throw InvalidVersionORCRCUsed();
  return number_;
}

bool VersionOrCRC::IsCRC() const {
  if (!hasValue_)
    throw InvalidVersionORCRCUsed();
  return isCRC_;
}

AutoUString<UTF8> VersionOrCRC::GetString() const {
  AutoUString<UTF8> text;
  if (!hasValue_) {
    text += U8("(no expected version)");
    return text;
  }
  text += isCRC_ ? U8("(CRC: ") : U8("(Integral: ");
  text += TextView::Ref(MakeAsciiDecimalNumeral(number_, 1).AsConstData());
  text += U8(")");
  return text;
}

bool operator<(const VersionOrCRC& a, const VersionOrCRC& b) noexcept {
  // Two empty values are equivalent here, and an empty one sorts below any other.
  if (!a.hasValue_ || !b.hasValue_)
    return !a.hasValue_ && b.hasValue_;
  // The kind decides before the number: Integral 900 sorts before CRC 5.
  if (a.isCRC_ != b.isCRC_)
    return !a.isCRC_;
  return a.number_ < b.number_;
}

bool operator==(const VersionOrCRC& a, const VersionOrCRC& b) noexcept {
  if (!a.hasValue_ || !b.hasValue_)
    return a.hasValue_ == b.hasValue_;
  return a.isCRC_ == b.isCRC_ && a.number_ == b.number_;
}
