#include "platform/FileName.h"

#include <vector>

const char* PrefixDoesNotMatch::what() const noexcept {
  return "PrefixDoesNotMatch";
}
const char* ExtensionDoesNotMatch::what() const noexcept {
  return "ExtensionDoesNotMatch";
}
const char* IllegalFileName::what() const noexcept {
  return "IllegalFileName";
}

namespace UnixPlatform {

// The rule is recursive over (rest of name, rest of pattern); the table below holds its answer for every
// pair, so a pattern with many stars costs name length x pattern length, not an exponential search.
bool MatchesWildCard(ConstData name, ConstData pattern) {
  const uint32_t n = name.Length(), m = pattern.Length();
  // next[i]: the answer for name[i..] against pattern[j + 1..]; here[i]: against pattern[j..].
  std::vector<char> next(n + 1, 0), here(n + 1, 0);
  next[n] = 1; // both empty
  for (uint32_t j = m; j-- > 0;) {
    const unsigned char p = pattern[j];
    // Whether next[k] holds for some k in [i, n): a suffix from i down to the last byte.
    bool anySuffix = false;
    here[n] = p == '*' ? next[n] : 0;
    for (uint32_t i = n; i-- > 0;) {
      anySuffix = anySuffix || next[i];
      // A "*" is tried as a wildcard first: that reading covers its taking an equal "*" of the name.
      if (p == '*')
        here[i] = (j + 1 == m) ? 1 : anySuffix;
      else if (p == '?' || p == name[i])
        here[i] = next[i + 1];
      else
        here[i] = 0;
    }
    next.swap(here);
  }
  return next[0] != 0;
}

} // namespace UnixPlatform

namespace {

UStringRef<UTF8> Cut(const UStringRef<UTF8>& text, uint32_t first, uint32_t last) {
  return UStringRef<UTF8>(text.begin() + first, text.begin() + last);
}

bool SameBytes(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b, bool ignoreCase) {
  return ignoreCase ? EqualIgnoringCase<UTF8>(a, b) : a == b;
}

// Offset of the last ".", or the size when there is none.
uint32_t LastDot(const UStringRef<UTF8>& text) {
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  for (uint32_t i = size; i-- > 0;)
    if (text.begin()[i] == '.')
      return i;
  return size;
}

} // namespace

AutoUString<UTF8> FileName::BaseNameString() const {
  const UStringRef<UTF8> text = NameURef();
  return MakeUString<UTF8>(Cut(text, 0, LastDot(text)));
}

bool FileName::HasPrefix(const UStringRef<UTF8>& prefix, bool ignoreCase) const {
  const UStringRef<UTF8> text = NameURef();
  const std::size_t n = prefix.SizeInUnits();
  return text.SizeInUnits() >= n && SameBytes(Cut(text, 0, static_cast<uint32_t>(n)), prefix, ignoreCase);
}

bool FileName::HasSuffix(const UStringRef<UTF8>& suffix, bool ignoreCase) const {
  const UStringRef<UTF8> text = NameURef();
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  const uint32_t n = static_cast<uint32_t>(suffix.SizeInUnits());
  return size >= n && SameBytes(Cut(text, size - n, size), suffix, ignoreCase);
}

bool FileName::HasExtension(const UStringRef<UTF8>& extension, bool ignoreCase) const {
  if (!HasSuffix(extension, ignoreCase))
    return false;
  if (!extension.IsEmpty() && extension.begin()[0] == '.')
    return true;
  const UStringRef<UTF8> text = NameURef();
  const std::size_t size = text.SizeInUnits(), n = extension.SizeInUnits();
  return size > n && text.begin()[size - n - 1] == '.';
}

FileName FileName::NameAfterPrefix(const UStringRef<UTF8>& prefix, bool ignoreCase) const {
  if (!HasPrefix(prefix, ignoreCase))
    throw PrefixDoesNotMatch();
  const UStringRef<UTF8> text = NameURef();
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  const uint32_t n = static_cast<uint32_t>(prefix.SizeInUnits());
  if (n >= size)
    throw IllegalFileName();
  return FileName(Cut(text, n, size));
}

FileName FileName::NameBeforeExtension(const UStringRef<UTF8>& extension, bool ignoreCase) const {
  if (!HasExtension(extension, ignoreCase))
    throw ExtensionDoesNotMatch();
  const UStringRef<UTF8> text = NameURef();
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  const uint32_t n = static_cast<uint32_t>(extension.SizeInUnits());
  if (n >= size)
    throw IllegalFileName();
  return FileName(Cut(text, 0, size - n));
}

FileName FileName::PrefixDigits() const {
  const UStringRef<UTF8> text = NameURef();
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  uint32_t n = 0;
  while (n < size && text.begin()[n] >= '0' && text.begin()[n] <= '9')
    ++n;
  if (n == 0)
    throw IllegalFileName();
  return FileName(Cut(text, 0, n));
}

KelvarFileType FileName::ExtensionType() const {
  const UStringRef<UTF8> text = NameURef();
  const uint32_t dot = LastDot(text);
  const uint32_t size = static_cast<uint32_t>(text.SizeInUnits());
  return AdviceFileTypes::TypeOfExtension(dot == size ? text : Cut(text, dot, size));
}

bool FileName::MatchesWildCard(const UStringRef<UTF8>& pattern) const {
  return UnixPlatform::MatchesWildCard(EncodingCast<ConstData>(NameURef()), EncodingCast<ConstData>(pattern));
}
