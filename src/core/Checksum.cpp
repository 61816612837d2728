#include "core/Checksum.h"

namespace {
struct SharedTable {
  ChecksumReceiver::Table256 entries;
  SharedTable() noexcept { ChecksumReceiver::MakeTable(entries); }
};

// Built by the first call (a function-local static is thread-safe), which static initialisation below makes
// happen before main.
const SharedTable& Shared() noexcept {
  static const SharedTable table;
  return table;
}
[[maybe_unused]] const SharedTable& builtAtStart = Shared();
} // namespace

void ChecksumReceiver::MakeTable(Table256& table) noexcept {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    table[i] = r;
  }
}

const ChecksumReceiver::Table256& ChecksumReceiver::Table() noexcept { return Shared().entries; }

ChecksumReceiver::ChecksumReceiver() noexcept : register_(0xFFFFFFFFu), table_(Table()) {}

void ChecksumReceiver::Start() { register_ = 0xFFFFFFFFu; }

void ChecksumReceiver::Receive(ConstData bytes) {
  uint32_t r = register_;
  for (const unsigned char b : bytes)
    r = table_[((r >> 24) ^ b) & 0xFFu] ^ (r << 8);
  register_ = r;
}

void ChecksumReceiver::ReceiveEnd() {}
