#include "text/LogEscaping.h"

#include <cstdint>

#include "text/internal/Utf8Classifier.h"

namespace {

void AppendEscaped(std::string& out, uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  out += '\\';
  out += 'x';
  out += digits[b >> 4];
  out += digits[b & 0x0F];
}

bool IsPlainAscii(uint8_t b) {
  return b >= 0x20 && b < 0x7F && b != '\\';
}

} // namespace

std::string EscapeForLog(ConstData bytes) {
  const uint8_t* p = bytes.Start();
  const uint8_t* const end = bytes.End();
  std::string out;
  out.reserve(bytes.Length());
  while (p != end) {
    if (*p < 0x80) {
      if (IsPlainAscii(*p))
        out += static_cast<char>(*p);
      else
        AppendEscaped(out, *p);
      ++p;
      continue;
    }
    const std::size_t length = Utf8Classifier::WellFormedLength(p, end);
    // A lone bad byte is escaped by itself; what follows is read afresh, so one bad byte never hides the
    // text after it. U+0080..U+009F (C2 80..C2 9F) are controls as well: terminals act on some of them.
    if (length == 0 || (length == 2 && p[0] == 0xC2 && p[1] < 0xA0)) {
      const std::size_t count = length == 0 ? 1 : 2;
      for (std::size_t i = 0; i < count; ++i)
        AppendEscaped(out, p[i]);
      p += count;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return out;
}

std::string EscapeForLog(const UStringRef<UTF8>& text) {
  return EscapeForLog(ConstData(text.begin(), text.end()));
}

std::string EscapeForLog(const std::string& bytes) {
  return EscapeForLog(
      ConstData(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size())));
}
