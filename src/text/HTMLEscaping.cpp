#include "text/HTMLEscaping.h"

#include <array>
#include <cstring>

namespace {

// The text that stands for the byte under the flags; null for a byte that passes unchanged.
constexpr const char* Replacement(unsigned char byte, int flags) noexcept {
  switch (byte) {
  case '<':
    return "&lt;";
  case '>':
    return "&gt;";
  case '&':
    return (flags & HTMLEscaper::kKeepAmpersand) ? nullptr : "&amp;";
  case '"':
    return "&quot;";
  case '\0':
    return "&#00;";
  case ' ':
    return (flags & HTMLEscaper::kSpaceAsNbsp) ? "&nbsp;" : nullptr;
  case '\n':
    return (flags & HTMLEscaper::kLineBreakAsBr) ? "\n<br />" : nullptr;
  default:
    return nullptr;
  }
}

ConstArrayOf<unsigned char> Literal(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  return ConstArrayOf<unsigned char>(p, p + std::strlen(text));
}

} // namespace

HTMLEscaper::~HTMLEscaper() = default;

void HTMLEscaper::Receive(ConstArrayOf<unsigned char> bytes) {
  const unsigned char* run = bytes.begin();
  const unsigned char* const end = bytes.Empty() ? bytes.begin() : bytes.end();
  for (const unsigned char* p = run; p < end; ++p) {
    const char* replacement = Replacement(*p, flags_);
    if (replacement == nullptr)
      continue;
    target_->Receive(ConstArrayOf<unsigned char>(run, p));
    target_->Receive(Literal(replacement));
    run = p + 1;
  }
  target_->Receive(ConstArrayOf<unsigned char>(run, end));
}

namespace {

constexpr std::size_t kLongestReplacement = 7;

// What each byte becomes under each combination of the three option bits: one look per byte, no branch on
// the flags.
struct Replaced {
  uint8_t length = 0; // 0: the byte itself
  std::array<char, kLongestReplacement> text{};
};
using ReplacementTable = std::array<std::array<Replaced, 256>, 8>;

constexpr int FlagsOf(int combination) {
  return combination << 1;
}

constexpr ReplacementTable kReplacements = [] {
  ReplacementTable table{};
  for (int combination = 0; combination < 8; ++combination)
    for (int byte = 0; byte < 256; ++byte) {
      const char* replacement = Replacement(static_cast<unsigned char>(byte), FlagsOf(combination));
      if (replacement == nullptr)
        continue;
      Replaced& entry = table[static_cast<std::size_t>(combination)][static_cast<std::size_t>(byte)];
      while (replacement[entry.length] != '\0') {
        entry.text[entry.length] = replacement[entry.length];
        ++entry.length;
      }
    }
  return table;
}();

} // namespace

void AppendEscapedHTML(std::string& out, std::string_view text, int flags) {
  const std::array<Replaced, 256>& table = kReplacements[static_cast<std::size_t>((flags >> 1) & 7)];
  // Escaped through a buffer on the stack, a block at a time: a page of many short values then costs one
  // append each instead of one per run.
  constexpr std::size_t kBlock = 256;
  std::array<char, kBlock * kLongestReplacement> buffer;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char* const blockEnd = end - at > static_cast<std::ptrdiff_t>(kBlock) ? at + kBlock : end;
    char* p = buffer.data();
    for (; at < blockEnd; ++at) {
      const Replaced& entry = table[static_cast<unsigned char>(*at)];
      if (entry.length == 0) {
        *p++ = *at;
      } else {
        std::memcpy(p, entry.text.data(), kLongestReplacement);
        p += entry.length;
      }
    }
    out.append(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
  }
}

HTMLEncodedString EscapeHTML(const UStringRef<UTF8>& text, int flags) {
  UStringBuilder<UTF8> builder;
  HTMLEscaper escaper(flags);
  StartReceiveAndEnd<UTF8>(escaper(builder), text, UTF8());
  return HTMLEncodedString(builder.Finish());
}
