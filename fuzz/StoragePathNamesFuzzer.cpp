// libFuzzer target: names found on disk through the storage-path name readers. A dated log name read back
// must agree with a reference reading (std::from_chars over the name cut at its last "."), the name
// component helper must return the part of its argument that the reference rule gives, and the reserved
// rule must match its plain definition.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/StoragePath.h"

namespace {

bool AsciiOnly(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80)
      return false;
  return true;
}

bool StartsWithIgnoringCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z')
      a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z')
      b = static_cast<char>(b + 32);
    if (a != b)
      return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The name component rule, byte for byte.
  std::string expected = input;
  if (!expected.empty() && expected.back() == '\0')
    expected.pop_back();
  const std::size_t separator = expected.find_first_of("/\\");
  if (separator != std::string::npos)
    expected = expected.substr(separator + 1);
  const UStringRef<UTF8> text = EncodingCast<UStringRef<UTF8>>(input);
  const UStringRef<UTF8> component = StoragePath::ConditionNameComponent(text);
  if (EncodingCast<std::string>(component) != expected)
    std::abort();
  if (size > 0 && (component.begin() < text.begin() ||
                   component.begin() + component.SizeInUnits() > text.begin() + text.SizeInUnits()))
    std::abort();

  // A name: no "/", no NUL, UTF-8 that is plain ASCII (other bytes are held as raw bytes).
  if (input.empty() || input.find_first_of(std::string("/\0", 2)) != std::string::npos || !AsciiOnly(input))
    return 0;
  const FileLocation location(EncodingCast<UStringRef<UTF8>>("/logs/" + input));
  const std::size_t dot = input.rfind('.');
  const std::string base = dot == std::string::npos ? input : input.substr(0, dot);
  unsigned long long n = 0;
  const auto [end, error] = std::from_chars(base.data(), base.data() + base.size(), n);
  const bool numeral = !base.empty() && error == std::errc() && end == base.data() + base.size() &&
                       base.find_first_not_of("0123456789") == std::string::npos;
  uint32_t year = 7, month = 7, day = 7;
  const bool read = StoragePath::GetDateFromNameInFileLocation(location, year, month, day);
  if (read != numeral)
    std::abort();
  if (read) {
    const unsigned long long y = n / 10000, m = (n % 10000) / 100, d = n % 100;
    if (year != static_cast<uint32_t>(y) || month != m || day != d)
      std::abort();
  } else if (year != 7 || month != 7 || day != 7) {
    std::abort();
  }

  const bool reserved = StartsWithIgnoringCase(input, "__") && !StartsWithIgnoringCase(input, "__ok");
  if (StoragePath::IsReservedFileLocation(location) != reserved)
    std::abort();
  return 0;
}
