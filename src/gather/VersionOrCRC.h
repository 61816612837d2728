#pragma once

// The version a gather aims at: a single site version, the CRC of a many-part version, or nothing. The two
// kinds share one 32-bit number, so the kind travels with it; an empty value is "no particular version". The
// order (empty, then every integral version, then every CRC) only has to be a strict weak order for the
// sets of pending versions: it says nothing about which version is newer.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/UString.h"

class InvalidVersionORCRCUsed : public DebuggableException {};

class VersionOrCRC {
public:
  VersionOrCRC() noexcept = default;
  static VersionOrCRC Integral(uint32_t version) noexcept { return VersionOrCRC(version, false); }
  static VersionOrCRC CRC(uint32_t crc) noexcept { return VersionOrCRC(crc, true); }

  bool HasValue() const noexcept { return hasValue_; }
  // Both throw InvalidVersionORCRCUsed when empty.
  uint32_t Number() const;
  bool IsCRC() const;

  // "(no expected version)", else "(Integral: 42)" or "(CRC: 42)"; for log lines.
  AutoUString<UTF8> GetString() const;

  friend bool operator<(const VersionOrCRC& a, const VersionOrCRC& b) noexcept;
  friend bool operator==(const VersionOrCRC& a, const VersionOrCRC& b) noexcept;

private:
  VersionOrCRC(uint32_t number, bool isCRC) noexcept : number_(number), isCRC_(isCRC), hasValue_(true) {}

  uint32_t number_ = 0;
  bool isCRC_ = false;
  bool hasValue_ = false;
};
