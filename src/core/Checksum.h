#pragma once

// The CRC-32 of the system's own file formats and of whole files: polynomial 0x04C11DB7, most significant
// bit first, register starting at 0xFFFFFFFF, no reflection, complemented by the reader (CRC-32/BZIP2).

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"

class ChecksumReceiver : public DataReceiver {
public:
  using Table256 = uint32_t[256];

  ChecksumReceiver() noexcept;

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // The register as it stands; the checksum of what was received is its complement.
  uint32_t Register() const noexcept { return register_; }
  uint32_t Checksum() const noexcept { return ~register_; }

  // The shared table, computed once (during static initialisation, or at the first call if that is earlier).
  static const Table256& Table() noexcept;
  // Fills a table: entry i is i in the top byte shifted left eight times, 0x04C11DB7 folded in after each
  // shift that pushed out a 1.
  static void MakeTable(Table256& table) noexcept;

private:
  uint32_t register_;
  const uint32_t* table_;
};
