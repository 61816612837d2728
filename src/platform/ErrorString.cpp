/*
 * Wraps a number's decimal digits in fixed text and returns the bytes as a UTF-8 string.
 */
#include "platform/ErrorString.h"

#include <string>

AutoUString<UTF8> MakeErrorString(uint32_t errorNumber) {
  std::string text = "Error 0x" + std::to_string(errorNumber) + "%: Unknown";
  auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return MakeUString<UTF8>(UStringRef<UTF8>(bytes, bytes + text.size()));
}
