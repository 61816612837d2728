#pragma once

// Whole-string algorithms of the string family (concatenate, join, split,
// replace, trim, count characters) over UTF8, UTF16, UTF32 and Binary8Bit,
// and the bridges between bytes held as Binary8Bit and text.

#include <cstdint>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/Exceptions.h"
#include "text/TextReceiver.h"

class BinaryManipulationNotSupported : public ExceptionPL {
public:
  BinaryManipulationNotSupported() : ExceptionPL(U8("Operation not supported for Binary data.")) {}
};
class NotValidHEX : public ExceptionPL {
public:
  NotValidHEX() : ExceptionPL(U8("Input is not valid hexadecimal.")) {}
};
class UnrepresentableBinaryStringU8 : public DebuggableException {};
class UnrepresentableBinaryStringU16 : public DebuggableException {};

namespace StringUtilitiesDetail {

template <class E>
constexpr bool kIsText = std::is_same_v<E, UTF8> || std::is_same_v<E, UTF16> || std::is_same_v<E, UTF32>;
template <class E>
constexpr bool kIsSupported = kIsText<E> || std::is_same_v<E, Binary8Bit>;

template <class E>
UStringRef<E> ViewOf(const UStringRef<E>& v) {
  return v;
}
template <class E>
UStringRef<E> ViewOf(const CopiedUString<E>& s) {
  return s.Ref();
}
// The view would outlive a temporary string.
template <class E>
UStringRef<E> ViewOf(CopiedUString<E>&&) = delete;

template <class E>
bool IsAsciiWhiteSpace(UnitOf<E> u) {
  const uint32_t v = static_cast<uint32_t>(u);
  return v == 0x09 || v == 0x0A || v == 0x0D || v == 0x20;
}

// A builder whose storage for capacity units is reserved before the first unit is added.
template <class E>
class Collector {
public:
  explicit Collector(uint64_t capacity) {
    builder_.SetCapacityHint(capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity));
    builder_.Start(E());
  }
  void Add(const UStringRef<E>& text) {
    if (!text.IsEmpty())
      builder_.Receive(ConstArrayOf<UnitOf<E>>(text.begin(), text.end()));
  }
  AutoUString<E> Finish() { return builder_.Finish(); }

private:
  UStringBuilder<E> builder_;
};

} // namespace StringUtilitiesDetail

// a followed by b; allocates once.
template <class E>
requires StringUtilitiesDetail::kIsSupported<E> AutoUString<E> ConcatenateTemplated(const UStringRef<E>& a,
                                                                                    const UStringRef<E>& b) {
  StringUtilitiesDetail::Collector<E> result(uint64_t(a.SizeInUnits()) + b.SizeInUnits());
  result.Add(a);
  result.Add(b);
  return result.Finish();
}
template <class E>
requires StringUtilitiesDetail::kIsSupported<E> AutoUString<E>
operator+(const UStringRef<E>& a, const UStringRef<E>& b) {
  return ConcatenateTemplated<E>(a, b);
}
inline AutoUString<UTF8> operator+(const AutoUString<UTF8>& a, const UStringRef<UTF8>& b) {
  return ConcatenateTemplated<UTF8>(a.Ref(), b);
}

// The elements in the container's order with the separator between neighbours.
template <class Container, class Element, class E>
AutoUString<E> JoinTemplated(const Container& items, const UStringRef<E>& separator) {
  if (items.empty())
    return AutoUString<E>();
  uint64_t size = uint64_t(separator.SizeInUnits()) * (items.size() - 1);
  for (const Element& item : items)
    size += StringUtilitiesDetail::ViewOf<E>(item).SizeInUnits();
  StringUtilitiesDetail::Collector<E> result(size);
  bool first = true;
  for (const Element& item : items) {
    if (!first)
      result.Add(separator);
    first = false;
    result.Add(StringUtilitiesDetail::ViewOf<E>(item));
  }
  return result.Finish();
}
template <class E>
AutoUString<E> Join(const std::vector<UStringRef<E>>& items, const UStringRef<E>& separator) {
  return JoinTemplated<std::vector<UStringRef<E>>, UStringRef<E>, E>(items, separator);
}
template <class E>
AutoUString<E> Join(const std::vector<CopiedUString<E>>& items, const UStringRef<E>& separator) {
  return JoinTemplated<std::vector<CopiedUString<E>>, CopiedUString<E>, E>(items, separator);
}
template <class E>
requires StringUtilitiesDetail::kIsText<E> AutoUString<E> Join(const std::set<UStringRef<E>>& items,
                                                               const UStringRef<E>& separator) {
  return JoinTemplated<std::set<UStringRef<E>>, UStringRef<E>, E>(items, separator);
}
template <class E>
requires StringUtilitiesDetail::kIsText<E> AutoUString<E> Join(const std::set<CopiedUString<E>>& items,
                                                               const UStringRef<E>& separator) {
  return JoinTemplated<std::set<CopiedUString<E>>, CopiedUString<E>, E>(items, separator);
}

// The view without leading and trailing tab, LF, CR and space; a unit of 128
// or above stops either walk. Bytes have no white space: Binary8Bit throws
// BinaryManipulationNotSupported.
template <class E>
requires StringUtilitiesDetail::kIsSupported<E> UStringRef<E> TrimAsciiWhitespace(const UStringRef<E>& text) {
  if constexpr (std::is_same_v<E, Binary8Bit>) {
    (void)text;
    throw BinaryManipulationNotSupported();
  } else {
    const UnitOf<E>* b = text.begin();
    const UnitOf<E>* e = text.begin() + text.SizeInUnits();
    while (b != e && StringUtilitiesDetail::IsAsciiWhiteSpace<E>(*b))
      ++b;
    if (b == e)
      return UStringRef<E>(e, e);
    while (StringUtilitiesDetail::IsAsciiWhiteSpace<E>(e[-1]))
      --e;
    return UStringRef<E>(b, e);
  }
}

// The pieces between occurrences of the separator, as views into text; the
// text after the last separator is always a piece; an empty separator gives
// the whole text. Binary8Bit with trim throws BinaryManipulationNotSupported.
template <class Ref, class E>
std::vector<Ref> SplitTemplated(const UStringRef<E>& text, const UStringRef<E>& separator, bool trim,
                                bool keepEmpty) {
  std::vector<Ref> pieces;
  const UnitOf<E>* const end = text.begin() + text.SizeInUnits();
  UStringRef<E> current(text.begin(), end);
  for (;;) {
    const UnitOf<E>* found = Find<E>(current, separator);
    UStringRef<E> piece(current.begin(), found);
    if (trim)
      piece = TrimAsciiWhitespace<E>(piece);
    if (keepEmpty || !piece.IsEmpty())
      pieces.push_back(piece);
    if (found == current.end())
      break;
    current = UStringRef<E>(found + separator.SizeInUnits(), end);
  }
  return pieces;
}
template <class E>
requires StringUtilitiesDetail::kIsSupported<E> std::vector<UStringRef<E>>
Split(const UStringRef<E>& text, const UStringRef<E>& separator, bool trim, bool keepEmpty) {
  return SplitTemplated<UStringRef<E>, E>(text, separator, trim, keepEmpty);
}

// The text before and after the first separator; two empty views when there is none.
template <class E>
requires StringUtilitiesDetail::kIsText<E> std::pair<UStringRef<E>, UStringRef<E>>
SplitPair(const UStringRef<E>& text, const UStringRef<E>& separator) {
  const UnitOf<E>* found = Find<E>(text, separator);
  if (found == text.end())
    return {UStringRef<E>(), UStringRef<E>()};
  return {UStringRef<E>(text.begin(), found), UStringRef<E>(found + separator.SizeInUnits(), text.end())};
}

// Every occurrence of from, left to right without overlap, replaced by to;
// the inserted text is never searched. An empty from gives a copy.
template <class E>
requires StringUtilitiesDetail::kIsSupported<E> AutoUString<E>
ReplaceTemplated(const UStringRef<E>& text, const UStringRef<E>& from, const UStringRef<E>& to) {
  StringUtilitiesDetail::Collector<E> result(256);
  const UnitOf<E>* const end = text.begin() + text.SizeInUnits();
  const UnitOf<E>* position = text.begin();
  const UnitOf<E>* found = Find<E>(UStringRef<E>(position, end), from);
  while (found != end) {
    result.Add(UStringRef<E>(position, found));
    result.Add(to);
    position = found + from.SizeInUnits();
    found = Find<E>(UStringRef<E>(position, end), from);
  }
  result.Add(UStringRef<E>(position, end));
  return result.Finish();
}
template <class E>
requires StringUtilitiesDetail::kIsSupported<E> AutoUString<E>
Replace(const UStringRef<E>& text, const UStringRef<E>& from, const UStringRef<E>& to) {
  return ReplaceTemplated<E>(text, from, to);
}

UStringRef<UTF8> TrimLeadingAsciiWhitespace(const UStringRef<UTF8>& text);
UStringRef<UTF8> TrimTrailingAsciiWhitespace(const UStringRef<UTF8>& text);
// Drops the leading run of ASCII units that are not white space: the result
// begins at the first white-space unit or unit of 128 or above.
UStringRef<UTF8> TrimToLeadingAsciiWhitespace(const UStringRef<UTF8>& text);

// Drops the trailing run of CR and LF units.
template <class E>
requires StringUtilitiesDetail::kIsText<E> UStringRef<E> TrimTrailingAsciiNewline(const UStringRef<E>& text) {
  const UnitOf<E>* b = text.begin();
  const UnitOf<E>* e = b + text.SizeInUnits();
  while (e != b && (static_cast<uint32_t>(e[-1]) == 0x0A || static_cast<uint32_t>(e[-1]) == 0x0D))
    --e;
  return UStringRef<E>(b, e);
}

// Every line break (CR LF, CR or LF) becomes one space.
AutoUString<UTF8> RemoveLineBreaks(const UStringRef<UTF8>& text);
AutoUString<UTF16> RemoveLineBreaks(const UStringRef<UTF16>& text);
AutoUString<UTF32> RemoveLineBreaks(const UStringRef<UTF32>& text);

// Character counting by lead units, without validation.
uint32_t CharLength(const UStringRef<UTF8>& text);
uint32_t CharLength(const UStringRef<UTF16>& text);
// Offset in units at which character n begins; the length for n at or beyond the end.
uint32_t CharBytePosition(const UStringRef<UTF8>& text, uint32_t n);
uint32_t CharBytePosition(const UStringRef<UTF16>& text, uint32_t n);
// The number of characters that begin before the offset.
uint32_t CharPosFromOffset(const UStringRef<UTF8>& text, uint32_t offset);
uint32_t CharPosFromOffset(const UStringRef<UTF16>& text, uint32_t offset);

// A growable UTF-8 buffer. A view is invalid after the next change.
class UTF8StringBuilder {
public:
  UTF8StringBuilder() = default;
  explicit UTF8StringBuilder(const UStringRef<UTF8>& text) { *this = text; }
  UTF8StringBuilder& operator=(const UStringRef<UTF8>& text);
  UTF8StringBuilder& operator+=(const UStringRef<UTF8>& text);
  UStringRef<UTF8> Ref() const;
  operator UStringRef<UTF8>() const { return Ref(); } // NOLINT: implicit by design

private:
  std::vector<uint8_t> bytes_;
};

// Bytes and text. The UTF-16 forms read 16-bit units in host byte order.
bool IsUTF8(const UStringRef<Binary8Bit>& bytes);
bool IsUTF16(const UStringRef<Binary8Bit>& bytes);
UStringRef<UTF8> MakeUTF8Ref(const UStringRef<Binary8Bit>& bytes);
// The same memory as 16-bit units; the bytes must be aligned for them.
UStringRef<UTF16> MakeUTF16Ref(const UStringRef<Binary8Bit>& bytes);
AutoUString<UTF8> ToUTF8(const UStringRef<Binary8Bit>& bytes);
AutoUString<UTF16> ToUTF16(const UStringRef<Binary8Bit>& bytes);
AutoUString<UTF8> ConvertFromUTF16(const UStringRef<Binary8Bit>& bytes);
AutoUString<Binary8Bit> ToBinary8Bit(const UStringRef<UTF16>& text);
UStringRef<Binary8Bit> MakeBinary8Bit8Ref(const UStringRef<UTF8>& text);
AutoNullTerminated<Local8Bit> MakeBinaryLocalString(const UStringRef<Binary8Bit>& bytes);
// Two lower-case digits per byte.
AutoUString<UTF8> MakeHexFromBinary8Bit(const UStringRef<Binary8Bit>& bytes);
// Pairs of digits of either case, nothing else; throws NotValidHEX.
AutoUString<Binary8Bit> MakeBinary8BitFromHex(const UStringRef<UTF8>& text);
