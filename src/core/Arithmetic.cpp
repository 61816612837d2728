#include "core/Arithmetic.h"

#include <unistd.h>

namespace Bits {

namespace {
constexpr std::array<uint8_t, 256> MakeLastZero() {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    int bit = 8;
    for (int i = 7; i >= 0; --i) {
      if (!((b >> i) & 1)) {
        bit = i;
        break;
      }
    }
    table[b] = static_cast<uint8_t>(bit);
  }
  return table;
}
} // namespace

constexpr std::array<uint8_t, 256> lastZero = MakeLastZero();

} // namespace Bits

uint32_t BitsLastZero(uint32_t v) noexcept {
  if ((v >> 16) != 0xFFFFu) {
    const uint32_t top = v >> 24;
    if (top != 0xFFu)
      return Bits::lastZero[top] + 24u;
    return Bits::lastZero[(v >> 16) & 0xFFu] + 16u;
  }
  const uint32_t third = (v >> 8) & 0xFFu;
  if (third != 0xFFu)
    return Bits::lastZero[third] + 8u;
  const uint32_t low = v & 0xFFu;
  if (low != 0xFFu)
    return Bits::lastZero[low];
  return 32u;
}

long long Seek64(unsigned int fd, unsigned long long offset, unsigned int whence) noexcept {
  return static_cast<long long>(
      ::lseek64(static_cast<int>(fd), static_cast<off64_t>(offset), static_cast<int>(whence)));
}
