#pragma once

// Encoding tags and the non-owning text view UStringRef<Encoding>, with the operations that only read a view.
// Not std::string_view, because the encoding is part of the view's type (a byte that is a whole character in
// one encoding is a fragment in another, so views of different encodings do not compare or join without a
// cast), and sizes are the 32-bit counts of the wire formats. Nothing here allocates (except the casts into
// std::string), locks or owns memory.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <type_traits>

#include "core/Bytes.h"

// ---------------------------------------------------------------------------------------------------------------
// Encoding tags. Empty values: every value of a tag equals every other, the encoding is known from the type.

struct UTF8 {
  using Unit = uint8_t;
  friend constexpr bool operator==(UTF8, UTF8) noexcept { return true; }
};
struct UTF16 {
  // char16_t is the unsigned 16-bit unit type that ICU (UChar) and Xerces (XMLCh) use, so their buffers are
  // viewed without casts; host byte order, no byte-order mark.
  using Unit = char16_t;
  friend constexpr bool operator==(UTF16, UTF16) noexcept { return true; }
};
struct UTF32 {
  using Unit = uint32_t;
  friend constexpr bool operator==(UTF32, UTF32) noexcept { return true; }
};
// The encoding of the process locale: text handed to and taken from the operating system.
struct Local8Bit {
  using Unit = char;
  friend constexpr bool operator==(Local8Bit, Local8Bit) noexcept { return true; }
};
// Bytes without textual meaning held in the string family.
struct Binary8Bit {
  using Unit = uint8_t;
  friend constexpr bool operator==(Binary8Bit, Binary8Bit) noexcept { return true; }
};
struct USAscii {
  using Unit = uint8_t;
  friend constexpr bool operator==(USAscii, USAscii) noexcept { return true; }
};
struct Latin1 {
  using Unit = uint8_t;
  friend constexpr bool operator==(Latin1, Latin1) noexcept { return true; }
};

// An encoding chosen at run time by its IANA name (text/NamedEncoding.h). The templates below take it as
// their encoding like any tag; only code that instantiates them for it needs the full class.
class IANANamedTextEncoding;

template <class Encoding>
struct EncodingTraits {
  using Unit = typename Encoding::Unit;
};
template <>
struct EncodingTraits<IANANamedTextEncoding> {
  using Unit = uint8_t;
};

// The code unit of an encoding.
template <class Encoding>
using UnitOf = typename EncodingTraits<Encoding>::Unit;

// ---------------------------------------------------------------------------------------------------------------

namespace TextDetail {
// Units in [b, e); zero when b is not below e.
template <class U>
constexpr std::size_t Length(const U* b, const U* e) noexcept {
  return b < e ? static_cast<std::size_t>(e - b) : 0u;
}
// Integer value of a unit, unsigned whatever the unit type (plain char included).
template <class U>
constexpr uint32_t Value(U u) noexcept {
  return static_cast<uint32_t>(static_cast<std::make_unsigned_t<U>>(u));
}
constexpr uint8_t FoldAscii(uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}
} // namespace TextDetail

// A view of a run of code units that it does not own; valid while the text it points into lives unchanged.
// Only IANANamedTextEncoding views carry their encoding; for a tag the encoding member takes no space.
template <class E>
class UStringRef {
public:
  using EncodingType = E;
  using Unit = UnitOf<E>;

  // The empty view (null, null).
  constexpr UStringRef() noexcept = default;
  // [begin, end). For a tag the encoding argument is not stored.
  constexpr UStringRef(const Unit* begin, const Unit* end,
                       const E& encoding = E()) noexcept(std::is_nothrow_copy_constructible_v<E>)
      : encoding_(encoding), begin_(begin), end_(end) {}

  constexpr const Unit* begin() const noexcept { return begin_; }
  constexpr const Unit* end() const noexcept { return end_; }
  constexpr std::size_t SizeInUnits() const noexcept { return TextDetail::Length(begin_, end_); }
  constexpr std::size_t SizeInBytes() const noexcept { return SizeInUnits() * sizeof(Unit); }
  constexpr bool IsEmpty() const noexcept { return !(begin_ < end_); }
  const E& Encoding() const noexcept { return encoding_; }

  // [begin + first, begin + last) by unit offsets; the empty view (null, null) when first > last or
  // last > SizeInUnits().
  UStringRef Middle(uint32_t first, uint32_t last) const {
    if (first > last || last > SizeInUnits())
      return UStringRef(nullptr, nullptr, encoding_);
    return UStringRef(begin_ + first, begin_ + last, encoding_);
  }

private:
  [[no_unique_address]] EncodingType encoding_{};
  const Unit* begin_ = nullptr;
  const Unit* end_ = nullptr;
};

static_assert(sizeof(UStringRef<UTF8>) == 2 * sizeof(void*), "a tag view is two pointers");

// The view over the N - 1 bytes of a string literal before its zero; no scan. U8("") is empty but not null.
template <std::size_t N>
inline UStringRef<UTF8> U8(const char (&literal)[N]) noexcept {
  const auto* b = reinterpret_cast<const uint8_t*>(literal);
  return UStringRef<UTF8>(b, b + (N - 1));
}

// The same address as a pointer to another code-unit type of the same width.
template <class To, class From>
inline const To* Reinterpret(const From* p) noexcept {
  static_assert(sizeof(To) == sizeof(From), "code units of different widths");
  return reinterpret_cast<const To*>(p);
}
template <class To, class From>
inline To* Reinterpret(From* p) noexcept {
  static_assert(sizeof(To) == sizeof(From), "code units of different widths");
  return reinterpret_cast<To*>(p);
}

// ---------------------------------------------------------------------------------------------------------------
// EncodingCast<To>(from): changes the declared encoding or the container of existing units. It never
// transcodes and never validates; only the casts into a standard string copy. One EncodingCaster
// specialisation per pair.

template <class To, class From>
struct EncodingCaster; // deliberately undefined: a missing pair does not compile

namespace TextDetail {
template <class T>
struct CastSource {
  using type = std::decay_t<T>;
};
template <class T>
struct CastSource<T*> {
  using type = const T*;
};
template <class T>
using CastSourceT = typename CastSource<std::decay_t<T>>::type;

template <class U>
inline const U* ZeroTerminatedEnd(const U* p) noexcept {
  while (*p != U(0))
    ++p;
  return p;
}
} // namespace TextDetail

template <class To, class From>
inline To EncodingCast(const From& from) {
  return EncodingCaster<To, TextDetail::CastSourceT<From>>::Cast(from);
}

// Zero-terminated pointers: the units before the first zero; null gives (null, null).
template <class Encoding, class Char>
requires(sizeof(Char) == sizeof(UnitOf<Encoding>) &&
         std::is_integral_v<Char>) struct EncodingCaster<UStringRef<Encoding>, const Char*> {
  static UStringRef<Encoding> Cast(const Char* p) noexcept {
    using Unit = UnitOf<Encoding>;
    if (p == nullptr)
      return UStringRef<Encoding>();
    const Unit* b = Reinterpret<Unit>(p);
    return UStringRef<Encoding>(b, TextDetail::ZeroTerminatedEnd(b));
  }
};

// Bytes as text: the same bytes; an IANANamedTextEncoding view gets the empty name.
template <class Encoding>
requires(sizeof(UnitOf<Encoding>) == 1) struct EncodingCaster<UStringRef<Encoding>, ConstData> {
  static UStringRef<Encoding> Cast(const ConstData& d) {
    using Unit = UnitOf<Encoding>;
    return UStringRef<Encoding>(Reinterpret<Unit>(d.Start()), Reinterpret<Unit>(d.End()));
  }
};

// Text as bytes: the view's bytes (an encoding value is dropped).
template <class Encoding>
requires(sizeof(UnitOf<Encoding>) == 1) struct EncodingCaster<ConstData, UStringRef<Encoding>> {
  static ConstData Cast(const UStringRef<Encoding>& r) noexcept { return ConstData(r.begin(), r.end()); }
};

// A standard string's bytes as text.
template <class Encoding>
requires(sizeof(UnitOf<Encoding>) == 1) struct EncodingCaster<UStringRef<Encoding>, std::string> {
  static UStringRef<Encoding> Cast(const std::string& s) noexcept {
    using Unit = UnitOf<Encoding>;
    const Unit* b = Reinterpret<Unit>(s.data());
    return UStringRef<Encoding>(b, b + s.size());
  }
};

// A copy of the view's bytes, unchanged.
template <class Encoding>
requires(sizeof(UnitOf<Encoding>) == 1) struct EncodingCaster<std::string, UStringRef<Encoding>> {
  static std::string Cast(const UStringRef<Encoding>& r) {
    return std::string(Reinterpret<char>(r.begin()), r.SizeInUnits());
  }
};

// ---------------------------------------------------------------------------------------------------------------

// A zero-terminated narrow string (never null).
class ConstCString {
public:
  ConstCString(const char* text) noexcept : text_(text) {} // NOLINT: implicit by design
  const char* Get() const noexcept { return text_; }
  // Bytes before the terminating zero, counted on every call.
  uint32_t Length() const noexcept { return static_cast<uint32_t>(std::strlen(text_)); }
  operator ConstData() const noexcept { return ConstData(text_, text_ + std::strlen(text_)); }

private:
  const char* text_;
};

// 0 for the same pointer; else the first differing unsigned bytes subtracted (a terminating zero counts as
// 0).
int Compare(const ConstCString& a, const ConstCString& b) noexcept;
// 0 when the pointer equals the data's start; for empty data the string's first byte; else bytes in step: the
// first difference subtracted, -1 when the string ends while data remains, the string's next byte when the
// data ends first.
int Compare(const ConstCString& a, const ConstData& b) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// Comparisons. Lexicographic over unsigned unit values, the shorter first; empty views are equal whatever
// their pointers. Strings of the family (core/UString.h) add overloads that compare their views.

namespace TextDetail {
// Sign-carrying difference of the first differing units of [a, a + n) and [b, b + n); 0 when equal.
template <class U>
inline int FirstDifference(const U* a, const U* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t x = Value(a[i]), y = Value(b[i]);
    if (x != y) {
      if constexpr (sizeof(U) < sizeof(int))
        return static_cast<int>(x) - static_cast<int>(y);
      else
        return x < y ? -1 : 1;
    }
  }
  return 0;
}
inline int LengthDifference(std::size_t a, std::size_t b) noexcept {
  if (a >= b)
    return a - b > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(a - b);
  return b - a > 0x80000000u ? static_cast<int>(-0x7FFFFFFF - 1) : -static_cast<int>(b - a);
}
template <class U>
inline bool EqualUnits(const U* a, const U* b, std::size_t n) noexcept {
  return n == 0 || std::memcmp(a, b, n * sizeof(U)) == 0;
}
} // namespace TextDetail

template <class Encoding>
inline bool operator==(const UStringRef<Encoding>& a, const UStringRef<Encoding>& b) noexcept {
  const std::size_t n = a.SizeInUnits();
  return n == b.SizeInUnits() && TextDetail::EqualUnits(a.begin(), b.begin(), n);
}

template <class Encoding>
inline bool operator<(const UStringRef<Encoding>& a, const UStringRef<Encoding>& b) noexcept {
  const std::size_t na = a.SizeInUnits(), nb = b.SizeInUnits();
  const int d = TextDetail::FirstDifference(a.begin(), b.begin(), na < nb ? na : nb);
  return d != 0 ? d < 0 : na < nb;
}
template <class Encoding>
inline bool operator>(const UStringRef<Encoding>& a, const UStringRef<Encoding>& b) noexcept {
  return b < a;
}
template <class Encoding>
inline bool operator<=(const UStringRef<Encoding>& a, const UStringRef<Encoding>& b) noexcept {
  return !(b < a);
}
template <class Encoding>
inline bool operator>=(const UStringRef<Encoding>& a, const UStringRef<Encoding>& b) noexcept {
  return !(a < b);
}

// Three-way: with both non-empty, the first differing units subtracted (unsigned values), else -1 / 1 / 0 by
// length; with either empty, length(a) - length(b). Call as Compare<UTF8>(a, b) to compare strings too.
template <class Encoding>
inline int Compare(const UStringRef<Encoding>& a, const UStringRef<Encoding>& b) noexcept {
  const std::size_t na = a.SizeInUnits(), nb = b.SizeInUnits();
  if (na == 0 || nb == 0)
    return TextDetail::LengthDifference(na, nb);
  const int d = TextDetail::FirstDifference(a.begin(), b.begin(), na < nb ? na : nb);
  if (d != 0)
    return d;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// As Compare, with the 26 ASCII capitals folded to small letters; no other byte is folded.
template <class Encoding>
requires(sizeof(UnitOf<Encoding>) == 1) inline int CompareIgnoreCase(const UStringRef<Encoding>& a,
                                                                     const UStringRef<Encoding>& b) noexcept {
  const std::size_t na = a.SizeInUnits(), nb = b.SizeInUnits();
  if (na == 0 || nb == 0)
    return TextDetail::LengthDifference(na, nb);
  const std::size_t n = na < nb ? na : nb;
  for (std::size_t i = 0; i < n; ++i) {
    const int x = TextDetail::FoldAscii(static_cast<uint8_t>(a.begin()[i]));
    const int y = TextDetail::FoldAscii(static_cast<uint8_t>(b.begin()[i]));
    if (x != y)
      return x - y;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Same length and equal bytes after folding the 26 ASCII capitals; two empty views are equal.
template <class Encoding>
requires(sizeof(UnitOf<Encoding>) ==
         1) inline bool EqualIgnoringCase(const UStringRef<Encoding>& a,
                                          const UStringRef<Encoding>& b) noexcept {
  const std::size_t n = a.SizeInUnits();
  if (n != b.SizeInUnits())
    return false;
  for (std::size_t i = 0; i < n; ++i)
    if (TextDetail::FoldAscii(static_cast<uint8_t>(a.begin()[i])) !=
        TextDetail::FoldAscii(static_cast<uint8_t>(b.begin()[i])))
      return false;
  return true;
}

// True when the first length(prefix) units of text equal prefix ignoring ASCII case; the empty prefix is a
// prefix of every text.
template <class Encoding>
requires(sizeof(UnitOf<Encoding>) ==
         1) inline bool StartsWithIgnoringCase(const UStringRef<Encoding>& text,
                                               const UStringRef<Encoding>& prefix) noexcept {
  const std::size_t n = prefix.SizeInUnits();
  if (text.SizeInUnits() < n)
    return false;
  if (n == 0)
    return true;
  return EqualIgnoringCase<Encoding>(UStringRef<Encoding>(text.begin(), text.begin() + n), prefix);
}

// ---------------------------------------------------------------------------------------------------------------
// Positions are pointers into the view; "not found" is the view's end.

// [begin, position)
template <class Encoding>
inline UStringRef<Encoding> Head(const UStringRef<Encoding>& view, const UnitOf<Encoding>* position) {
  return UStringRef<Encoding>(view.begin(), position, view.Encoding());
}
// [position, end)
template <class Encoding>
inline UStringRef<Encoding> Tail(const UStringRef<Encoding>& view, const UnitOf<Encoding>* position) {
  return UStringRef<Encoding>(position, view.end(), view.Encoding());
}
// [first, last), not checked.
template <class Encoding>
inline UStringRef<Encoding> Middle(const UStringRef<Encoding>& view, const UnitOf<Encoding>* first,
                                   const UnitOf<Encoding>* last) {
  return UStringRef<Encoding>(first, last, view.Encoding());
}

// The first unit equal to unit; end when there is none or the view is empty.
template <class Encoding>
inline const UnitOf<Encoding>* Find(const UStringRef<Encoding>& view, UnitOf<Encoding> unit) noexcept {
  const std::size_t n = view.SizeInUnits();
  for (std::size_t i = 0; i < n; ++i)
    if (view.begin()[i] == unit)
      return view.begin() + i;
  return view.end();
}

// Where the first occurrence of needle starts; end when there is none, the view is empty or the needle is
// empty.
template <class Encoding>
inline const UnitOf<Encoding>* Find(const UStringRef<Encoding>& view,
                                    const UStringRef<Encoding>& needle) noexcept {
  const std::size_t n = view.SizeInUnits(), m = needle.SizeInUnits();
  if (n == 0 || m == 0 || m > n)
    return view.end();
  for (std::size_t p = 0; p + m <= n; ++p)
    if (TextDetail::EqualUnits(view.begin() + p, needle.begin(), m))
      return view.begin() + p;
  return view.end();
}

// Writes the view's bytes unchanged.
std::ostream& operator<<(std::ostream& out, const UStringRef<UTF8>& text);
