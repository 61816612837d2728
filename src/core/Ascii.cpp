#include "core/Ascii.h"

#include <initializer_list>
#include <utility>

namespace Ascii {

namespace {

constexpr std::array<unsigned char, 256> MakeTable(unsigned char first, unsigned char last, int shift) {
  std::array<unsigned char, 256> table{};
  for (int i = 0; i < 256; ++i)
    table[i] = static_cast<unsigned char>(i >= first && i <= last ? i + shift : i);
  return table;
}

constexpr ByteSet Set(std::initializer_list<std::pair<int, int>> ranges) {
  ByteSet set;
  for (const auto& range : ranges)
    set.AddRange(static_cast<unsigned char>(range.first), static_cast<unsigned char>(range.second));
  return set;
}

void ChangeCase(ConstBuffer& source, Buffer& target, const std::array<unsigned char, 256>& table) noexcept {
  while (!source.IsEmpty() && !target.IsFull()) {
    *target.Next() = table[source.Get()];
    target.Advance(1);
  }
}

std::string Changed(ConstData source, const std::array<unsigned char, 256>& table) {
  std::string s;
  s.reserve(source.Length());
  for (unsigned char b : source)
    s.push_back(static_cast<char>(table[b]));
  return s;
}

void Changed(ConstData source, Data target, const std::array<unsigned char, 256>& table) {
  const uint32_t count = source.BoundedLength(target.Length());
  for (uint32_t i = 0; i < count; ++i)
    target.Start()[i] = table[source[i]];
  if (count < source.Length())
    throw DataOverflow();
}

int CompareFolded(ConstData a, ConstData b, const std::array<unsigned char, 256>& table) noexcept {
  const uint32_t la = a.Length();
  const uint32_t lb = b.Length();
  const uint32_t common = la < lb ? la : lb;
  for (uint32_t i = 0; i < common; ++i) {
    const int x = table[a[i]];
    const int y = table[b[i]];
    if (x != y)
      return x - y;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

} // namespace

constexpr std::array<unsigned char, 256> uppercaseTable = MakeTable('a', 'z', 'A' - 'a');
constexpr std::array<unsigned char, 256> lowercaseTable = MakeTable('A', 'Z', 'a' - 'A');

bool CaseTablesAreCorrect() noexcept {
  for (int i = 0; i < 256; ++i) {
    const int up = (i >= 'a' && i <= 'z') ? i - 32 : i;
    const int down = (i >= 'A' && i <= 'Z') ? i + 32 : i;
    if (uppercaseTable[i] != up || lowercaseTable[i] != down)
      return false;
  }
  return true;
}

// Constant-initialised function-local statics: safe whichever thread asks first, even during start-up.
#define QRN_CLASS(name, ...)                                                                                 \
  const ByteSet& name() noexcept {                                                                           \
    static constexpr ByteSet set = Set({__VA_ARGS__});                                                       \
    return set;                                                                                              \
  }

QRN_CLASS(Printable, {0x21, 0x7E})
QRN_CLASS(Unprintable, {0x00, 0x20}, {0x7F, 0xFF})
QRN_CLASS(PlainText, {0x20, 0x7E})
QRN_CLASS(Control, {0x00, 0x1F}, {0x7F, 0x7F})
QRN_CLASS(High, {0x80, 0xFF})
QRN_CLASS(Low, {0x00, 0x7F})
QRN_CLASS(WhiteSpace, {0x09, 0x0A}, {0x0D, 0x0D}, {0x20, 0x20})
QRN_CLASS(LinearWhiteSpace, {0x09, 0x09}, {0x20, 0x20})
QRN_CLASS(CWhiteSpace, {0x09, 0x0D}, {0x20, 0x20})
QRN_CLASS(Alphabetic, {0x41, 0x5A}, {0x61, 0x7A})
QRN_CLASS(Numeric, {0x30, 0x39})
QRN_CLASS(Alphanumeric, {0x30, 0x39}, {0x41, 0x5A}, {0x61, 0x7A})
QRN_CLASS(Punctuation, {0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E})
QRN_CLASS(HexDigits, {0x30, 0x39}, {0x41, 0x46}, {0x61, 0x66})
QRN_CLASS(Alphabetic_, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A})
QRN_CLASS(Alphanumeric_, {0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A})
QRN_CLASS(LowercaseAlphabet, {0x61, 0x7A})
QRN_CLASS(UppercaseAlphabet, {0x41, 0x5A})
// Line feed and carriage return: the line-break bytes this system writes and reads.
QRN_CLASS(Newline, {0x0A, 0x0A}, {0x0D, 0x0D})

#undef QRN_CLASS

std::string LowerCase(ConstData source) {
  return Changed(source, lowercaseTable);
}
std::string RaiseCase(ConstData source) {
  return Changed(source, uppercaseTable);
}
void LowerCase(ConstData source, Data target) {
  Changed(source, target, lowercaseTable);
}
void RaiseCase(ConstData source, Data target) {
  Changed(source, target, uppercaseTable);
}
void LowerCase(ConstBuffer& source, Buffer& target) noexcept {
  ChangeCase(source, target, lowercaseTable);
}
void RaiseCase(ConstBuffer& source, Buffer& target) noexcept {
  ChangeCase(source, target, uppercaseTable);
}

bool IsLowercase(ConstData d) noexcept {
  return !UppercaseAlphabet().ContainsAny(d);
}
bool IsUppercase(ConstData d) noexcept {
  return !LowercaseAlphabet().ContainsAny(d);
}

bool EqualIgnoringCase(ConstData a, ConstData b) noexcept {
  const uint32_t n = a.Length();
  if (n != b.Length())
    return false;
  if (a.Start() == b.Start())
    return true;
  for (uint32_t i = 0; i < n; ++i)
    if (lowercaseTable[a[i]] != lowercaseTable[b[i]])
      return false;
  return true;
}

int CompareLowercase(ConstData a, ConstData b) noexcept {
  return CompareFolded(a, b, lowercaseTable);
}
int CompareUppercase(ConstData a, ConstData b) noexcept {
  return CompareFolded(a, b, uppercaseTable);
}

int CompareLowercase(const char* a, const char* b) noexcept {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (; *x != 0 && *y != 0; ++x, ++y) {
    const int d = lowercaseTable[*x] - lowercaseTable[*y];
    if (d != 0)
      return d;
  }
  return static_cast<signed char>(*x) - static_cast<signed char>(*y);
}

void CaseLoweringFilter::operator()(ConstBuffer& in, Buffer& out) {
  Ascii::LowerCase(in, out);
}
void CaseRaisingFilter::operator()(ConstBuffer& in, Buffer& out) {
  Ascii::RaiseCase(in, out);
}

CaseLoweringFilter& LowerCase() noexcept {
  static CaseLoweringFilter filter;
  return filter;
}

CaseRaisingFilter& RaiseCase() noexcept {
  static CaseRaisingFilter filter;
  return filter;
}

} // namespace Ascii
