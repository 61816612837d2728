#include "core/Checksum.h"

namespace {
struct SharedTable {
  ChecksumReceiver::Table256 entries;
  // slices[k][i]: the register change of byte i followed by k + 1 zero bytes, so that eight bytes fold in
  // with eight independent look-ups instead of a chain of eight dependent ones.
  uint32_t slices[7][256];
  SharedTable() noexcept {
    ChecksumReceiver::MakeTable(entries);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = entries[i];
      for (int k = 0; k < 7; ++k) {
        r = (r << 8) ^ entries[r >> 24];
        slices[k][i] = r;
      }
    }
  }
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

const ChecksumReceiver::Table256& ChecksumReceiver::Table() noexcept {
  return Shared().entries;
}

ChecksumReceiver::ChecksumReceiver() noexcept : register_(0xFFFFFFFFu), table_(Table()) {}

void ChecksumReceiver::Start() {
  register_ = 0xFFFFFFFFu;
}

void ChecksumReceiver::Receive(ConstData bytes) {
  uint32_t r = register_;
  const unsigned char* p = bytes.begin();
  const unsigned char* const end = bytes.end();
  if (end - p >= 8) {
    const SharedTable& shared = Shared();
    const uint32_t(&s)[7][256] = shared.slices;
    const uint32_t* const t0 = shared.entries;
    do {
      const uint32_t hi =
          r ^ ((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
      const uint32_t lo = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
      r = s[6][hi >> 24] ^ s[5][(hi >> 16) & 0xFFu] ^ s[4][(hi >> 8) & 0xFFu] ^ s[3][hi & 0xFFu] ^
          s[2][lo >> 24] ^ s[1][(lo >> 16) & 0xFFu] ^ s[0][(lo >> 8) & 0xFFu] ^ t0[lo & 0xFFu];
      p += 8;
    } while (end - p >= 8);
  }
  for (; p != end; ++p)
    r = table_[((r >> 24) ^ *p) & 0xFFu] ^ (r << 8);
  register_ = r;
}

void ChecksumReceiver::ReceiveEnd() {}
