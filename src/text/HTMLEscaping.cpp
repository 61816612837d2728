#include "text/HTMLEscaping.h"

#include <array>
#include <cstring>

namespace {

// The text that stands for the byte under the flags; null for a byte that passes unchanged.
const char* Replacement(unsigned char byte, int flags) noexcept {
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

void AppendEscapedHTML(std::string& out, std::string_view text, int flags) {
  // The bytes that any flags may replace; the runs between them are copied whole.
  static constexpr std::array<bool, 256> kCandidates = [] {
    std::array<bool, 256> candidates{};
    for (const unsigned char c : {'<', '>', '&', '"', '\0', ' ', '\n'})
      candidates[c] = true;
    return candidates;
  }();
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto nextRun = [&] {
    const char* run = at;
    while (at < end && !kCandidates[static_cast<unsigned char>(*at)])
      ++at;
    return std::string_view(run, static_cast<std::size_t>(at - run));
  };
  // A short value is escaped into a buffer on the stack and appended at once: a page of many values then
  // costs one append each instead of one per run.
  constexpr std::size_t kLongestReplacement = 7;
  constexpr std::size_t kShort = 256;
  if (text.size() <= kShort) {
    std::array<char, kShort * kLongestReplacement> buffer;
    char* p = buffer.data();
    while (at < end) {
      const std::string_view run = nextRun();
      std::memcpy(p, run.data(), run.size());
      p += run.size();
      if (at == end)
        break;
      const char* replacement = Replacement(static_cast<unsigned char>(*at), flags);
      if (replacement == nullptr)
        *p++ = *at;
      else
        while (*replacement != '\0')
          *p++ = *replacement++;
      ++at;
    }
    out.append(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
    return;
  }
  while (at < end) {
    out.append(nextRun());
    if (at == end)
      break;
    const char* replacement = Replacement(static_cast<unsigned char>(*at), flags);
    if (replacement == nullptr)
      out.push_back(*at);
    else
      out.append(replacement);
    ++at;
  }
}

HTMLEncodedString EscapeHTML(const UStringRef<UTF8>& text, int flags) {
  UStringBuilder<UTF8> builder;
  HTMLEscaper escaper(flags);
  StartReceiveAndEnd<UTF8>(escaper(builder), text, UTF8());
  return HTMLEncodedString(builder.Finish());
}
