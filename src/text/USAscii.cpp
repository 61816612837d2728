#include "text/USAscii.h"

#include <cstdint>
#include <cstring>

bool NamedPointersWrapUSAscii(const unsigned char* begin, const unsigned char* end) {
  // Eight bytes at a time: header values and names are often long runs of ASCII.
  while (end - begin >= 8) {
    uint64_t word;
    std::memcpy(&word, begin, sizeof word);
    if (word & UINT64_C(0x8080808080808080))
      break;
    begin += 8;
  }
  for (; begin < end; ++begin)
    if (*begin >= 0x80)
      return false;
  return true;
}
