/*
 * Orders zero-terminated strings by unsigned byte value, against each other or against a counted
 * byte run, and writes a UTF-8 view by its unit count.
 */
#include "core/Text.h"

#include <ostream>

int Compare(const ConstCString& a, const ConstCString& b) noexcept {
  const auto* x = reinterpret_cast<const unsigned char*>(a.Get());
  const auto* y = reinterpret_cast<const unsigned char*>(b.Get());
  if (x == y)
    return 0;
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return static_cast<int>(*x) - static_cast<int>(*y);
}

int Compare(const ConstCString& a, const ConstData& b) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(a.Get());
  if (s == b.Start())
    return 0;
  const uint32_t n = b.Length();
  const unsigned char* d = b.Start();
  for (uint32_t i = 0; i < n; ++i) {
    // Tested before the bytes are compared, so s is not read past its zero: "ab" against the bytes
    // a, b, 0 gives -1.
    if (s[i] == 0)
      return -1;
    if (s[i] != d[i])
      return static_cast<int>(s[i]) - static_cast<int>(d[i]);
  }
  return static_cast<int>(s[n]);
}

std::ostream& operator<<(std::ostream& out, const UStringRef<UTF8>& text) {
  return out.write(reinterpret_cast<const char*>(text.begin()),
                   static_cast<std::streamsize>(text.SizeInUnits()));
}
