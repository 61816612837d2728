// libFuzzer target: random text through ReadAsciiFloatingPoint. A text that
// std::from_chars reads whole must give the same double, bit for bit; one
// beyond the range of doubles an infinity or a zero with the range flags; any
// other text may only be refused with NotAFloatingPoint.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text/FloatText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ConstData text(data, static_cast<uint32_t>(size));
  ReadAsciiFloatingPoint_Result result;
  try {
    result = ReadAsciiFloatingPoint(text);
  } catch (const NotAFloatingPoint&) {
    result.flags = 0xFFFFFFFFu;
  }
  // Only plain decimal texts are compared: from_chars also reads words and refuses a leading "+".
  const char* const begin = reinterpret_cast<const char*>(data);
  for (size_t i = 0; i < size; ++i)
    if (std::strchr("0123456789.eE-", begin[i]) == nullptr || begin[i] == '\0')
      return 0;
  double expected = 0.0;
  const std::from_chars_result read = std::from_chars(begin, begin + size, expected);
  if (read.ptr != begin + size || size == 0)
    return 0;
  if (result.flags == 0xFFFFFFFFu)
    std::abort(); // read whole by from_chars, refused here
  if (read.ec == std::errc::result_out_of_range) {
    const bool overflow = std::isinf(result.value) && (result.flags & 9u) == 9u;
    const bool underflow = result.value == 0.0 && (result.flags & 5u) == 5u;
    if (!overflow && !underflow)
      std::abort();
    return 0;
  }
  if (std::memcmp(&expected, &result.value, sizeof expected) != 0)
    std::abort();
  return 0;
}
