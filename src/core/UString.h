#pragma once

// The owning strings of the string family. Not std::string, because the encoding is part of the type: a
// UTF-8 text, a local 8-bit one and a named one (whose charset travels with the value) cannot be mixed up or
// joined without a transcoding or a cast the reader sees, and sizes and offsets are the unsigned 32 bits that
// the wire and file formats store, with 0xFFFFFFFF for "not found".
//
// All sit on UStringBody<Encoding>, which keeps up to 64 code units inside the object and longer text in one
// heap block:
//   AutoUString   - returned by value; "copying" moves the storage and leaves the source empty;
//   CopiedUString - value semantics, the type kept in containers, records and maps;
//   AutoNullTerminated - a string with a zero unit after its text, for C interfaces.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Text.h"

namespace UStringDetail {
[[noreturn]] void ThrowOutOfRange(const char* what);
[[noreturn]] void ThrowAppendTooLong();
} // namespace UStringDetail

template <class E>
class UStringBody {
public:
  using Unit = UnitOf<E>;
  using EncodingType = E;
  static constexpr uint32_t InlineUnits = 64;

  // The empty body.
  UStringBody() noexcept { Defaults(*this); }
  UStringBody(const E& encoding, uint32_t size, uint32_t capacity) : encoding_(encoding) {
    Defaults(*this);
    Allocate(size, capacity);
  }
  // An independent copy with the same capacity.
  UStringBody(const UStringBody& other) : encoding_(other.encoding_) {
    Defaults(*this);
    Duplicate(other);
  }
  UStringBody(UStringBody&& other) noexcept : encoding_(other.encoding_) {
    Defaults(*this);
    Seize(other);
  }
  UStringBody& operator=(const UStringBody&) = delete;
  UStringBody& operator=(UStringBody&& other) noexcept {
    Seize(other);
    return *this;
  }
  ~UStringBody() { Dispose(); }

  // Storage for size units (contents unspecified), capacity max(64, capacity, size). Does not release earlier
  // storage: apply it to an empty or just disposed body.
  void Allocate(uint32_t size, uint32_t capacity) {
    if (capacity < InlineUnits)
      capacity = InlineUnits;
    if (capacity < size)
      capacity = size;
    begin_ = capacity > InlineUnits ? new Unit[capacity] : inline_;
    end_ = begin_ + size;
    capacity_ = capacity;
    shared_ = 0;
  }

  // Takes over the other's text and leaves the other empty.
  void Seize(UStringBody& other) noexcept {
    if (&other == this)
      return;
    Dispose();
    encoding_ = other.encoding_;
    if (other.IsInline()) {
      CopyInline(other);
      end_ = inline_ + (other.end_ - other.begin_);
    } else {
      begin_ = other.begin_;
      end_ = other.end_;
      capacity_ = other.capacity_;
    }
    shared_ = 0;
    Defaults(other);
  }

  // Makes this (empty) body an independent copy of the other, with the same capacity.
  void Duplicate(const UStringBody& other) {
    if (&other == this)
      return;
    encoding_ = other.encoding_;
    if (other.IsInline()) {
      CopyInline(other);
      begin_ = inline_;
      end_ = inline_ + (other.end_ - other.begin_);
      capacity_ = InlineUnits;
      shared_ = 0;
    } else {
      Allocate(other.SizeInUnits(), other.capacity_);
      CopyUnits(begin_, other.begin_, other.SizeInUnits());
    }
  }

  // Uses the other's heap block; both bodies are then flagged shared and neither frees it through Dispose. An
  // inline text is copied instead.
  void Share(UStringBody& other) noexcept {
    if (&other == this)
      return;
    ShareFrom(other);
    if (!other.IsInline())
      other.shared_ = 1;
  }

  // As Share, but marks only this body: for holders whose source may be copied on several threads at once
  // and so must not be written. The holders then decide by their own count which one frees the block.
  void ShareFrom(const UStringBody& other) noexcept {
    if (&other == this)
      return;
    Dispose();
    encoding_ = other.encoding_;
    if (other.IsInline()) {
      CopyInline(other);
      end_ = inline_ + (other.end_ - other.begin_);
      return;
    }
    begin_ = other.begin_;
    end_ = other.end_;
    capacity_ = other.capacity_;
    shared_ = 1;
  }

  // Copies the whole inline buffer, so that what lies past the end (a terminator, say) travels with the text.
  // Units past the end may never have been written; that is intended, hence the pragmas (GCC's: clang
  // neither warns here nor knows -Wmaybe-uninitialized).
  void CopyInline(const UStringBody& other) noexcept {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    std::memcpy(inline_, other.inline_, sizeof inline_);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }

  // Frees a heap block that is not shared, then resets to the empty body.
  void Dispose() noexcept {
    if (shared_ == 0 && begin_ != inline_)
      delete[] begin_;
    Defaults(*this);
  }

  // Resets a body to the empty body without freeing anything (the encoding is kept).
  static void Defaults(UStringBody& body) noexcept {
    body.begin_ = body.inline_;
    body.end_ = body.inline_;
    body.capacity_ = InlineUnits;
    body.shared_ = 0;
  }

  void Reset(const E& encoding, uint32_t size, uint32_t capacity) {
    Dispose();
    encoding_ = encoding;
    Allocate(size, capacity);
  }

  // Moves end; position must lie in [begin, begin + capacity], else std::out_of_range and nothing changes.
  void SetEnd(const Unit* position) {
    const auto p = reinterpret_cast<uintptr_t>(position);
    const auto b = reinterpret_cast<uintptr_t>(begin_);
    if (p < b || (p - b) / sizeof(Unit) > capacity_ || (p - b) % sizeof(Unit) != 0)
      UStringDetail::ThrowOutOfRange("SetEnd out of range");
    end_ = begin_ + (p - b) / sizeof(Unit);
  }

  Unit* Get() noexcept {
    return begin_;
  }
  const Unit* Get() const noexcept {
    return begin_;
  }
  Unit* begin() noexcept {
    return begin_;
  }
  Unit* end() noexcept {
    return end_;
  }
  const Unit* begin() const noexcept {
    return begin_;
  }
  const Unit* end() const noexcept {
    return end_;
  }
  uint32_t SizeInUnits() const noexcept {
    return end_ > begin_ ? static_cast<uint32_t>(end_ - begin_) : 0u;
  }
  uint32_t CapacityInUnits() const noexcept {
    return capacity_;
  }
  bool IsInline() const noexcept {
    return begin_ == inline_;
  }
  bool IsShared() const noexcept {
    return shared_ != 0;
  }
  // For the holders of a shared block: the last holder clears the flag before disposing.
  void SetShared(bool shared) noexcept {
    shared_ = shared ? 1 : 0;
  }
  const E& Encoding() const noexcept {
    return encoding_;
  }
  void SetEncoding(const E& encoding) {
    encoding_ = encoding;
  }
  UStringRef<E> Ref() const {
    return UStringRef<E>(begin_, end_, encoding_);
  }

  static void CopyUnits(Unit* to, const Unit* from, std::size_t count) noexcept {
    if (count != 0)
      std::memmove(to, from, count * sizeof(Unit));
  }

private:
  Unit* begin_;
  Unit* end_;
  uint32_t capacity_;
  uint8_t shared_;
  [[no_unique_address]] E encoding_{};
  Unit inline_[InlineUnits];
};

namespace UStringDetail {
// Appends text to body; past the capacity the storage grows to max(64, new size, 2 x old size). The old
// storage is released last, so text may view the body itself, and a failure leaves the body as it was. Throws
// std::length_error rather than let the size pass 32 bits.
template <class E>
void Append(UStringBody<E>& body, const UStringRef<E>& text) {
  const std::size_t add = text.SizeInUnits();
  if (add == 0)
    return;
  const uint32_t old = body.SizeInUnits();
  if (add > 0xFFFFFFFFu - old)
    ThrowAppendTooLong();
  const uint32_t size = old + static_cast<uint32_t>(add);
  if (size > body.CapacityInUnits()) {
    const uint64_t doubled = 2 * static_cast<uint64_t>(old);
    const uint32_t capacity =
        doubled > size ? (doubled > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(doubled)) : size;
    UStringBody<E> fresh(body.Encoding(), size, capacity);
    UStringBody<E>::CopyUnits(fresh.begin(), body.begin(), old);
    UStringBody<E>::CopyUnits(fresh.begin() + old, text.begin(), add);
    body.Seize(fresh);
  } else {
    UStringBody<E>::CopyUnits(body.begin() + old, text.begin(), add);
    body.SetEnd(body.begin() + size);
  }
}
} // namespace UStringDetail

// ---------------------------------------------------------------------------------------------------------------
// Search members over a string's begin and end. Offsets are unsigned 32-bit; NotFound (0xFFFFFFFF) means "not
// found", and a count of 0xFFFFFFFF means "to the end".

template <class String, class E>
class StringHelpers {
public:
  using Unit = UnitOf<E>;
  static constexpr uint32_t NotFound = 0xFFFFFFFFu;
  static constexpr uint32_t npos = 0xFFFFFFFFu;

  // The first occurrence at or after position of the first min(count, length) units of text. An empty text is
  // found at 0 whatever position is.
  uint32_t find(const UStringRef<E>& text, uint32_t position = 0, uint32_t count = npos) const noexcept {
    std::size_t n = text.SizeInUnits();
    const uint32_t size = Size();
    if (size == 0 || n == 0)
      return n == 0 ? 0u : NotFound;
    if (n > count)
      n = count;
    if (position > size || position + n > size)
      return NotFound;
    for (std::size_t p = position; p + n <= size; ++p)
      if (Matches(p, text.begin(), n))
        return static_cast<uint32_t>(p);
    return NotFound;
  }

  // The last occurrence starting at or before position of the first min(count, length) units of text. An
  // empty text is found at the size.
  uint32_t rfind(const UStringRef<E>& text, uint32_t position = npos, uint32_t count = npos) const noexcept {
    std::size_t n = text.SizeInUnits();
    const uint32_t size = Size();
    if (size == 0 || n == 0)
      return n == 0 ? size : NotFound;
    if (n > count)
      n = count;
    if (n > size)
      return NotFound;
    std::size_t start = position < size - n ? position : size - n;
    for (std::size_t p = start + 1; p-- > 0;)
      if (Matches(p, text.begin(), n))
        return static_cast<uint32_t>(p);
    return NotFound;
  }

  // [begin + position, begin + position + min(count, size - position)); the null view when the string is
  // empty or position > size.
  UStringRef<E> substr(uint32_t position = 0, uint32_t count = npos) const {
    const uint32_t size = Size();
    const String& s = Self();
    if (size == 0 || position > size)
      return UStringRef<E>(nullptr, nullptr, s.Encoding());
    const uint32_t n = count < size - position ? count : size - position;
    return UStringRef<E>(s.begin() + position, s.begin() + position + n, s.Encoding());
  }

  // The first unit at or after position equal to any of the first min(count, length) units of set.
  uint32_t find_first_of(const UStringRef<E>& set, uint32_t position = 0,
                         uint32_t count = npos) const noexcept {
    const uint32_t size = Size();
    if (size == 0 || position > size)
      return NotFound;
    const std::size_t m = SetLength(set, count);
    for (uint32_t p = position; p < size; ++p)
      if (InSet(Self().begin()[p], set.begin(), m))
        return p;
    return NotFound;
  }

  // The last unit at or before position (the last unit when position is at or past it) equal to any of the
  // first min(count, length) units of set.
  uint32_t find_last_of(const UStringRef<E>& set, uint32_t position = npos,
                        uint32_t count = npos) const noexcept {
    const uint32_t size = Size();
    if (size == 0)
      return NotFound;
    const std::size_t m = SetLength(set, count);
    const uint32_t start = position >= size ? size - 1 : position;
    for (uint32_t p = start + 1; p-- > 0;)
      if (InSet(Self().begin()[p], set.begin(), m))
        return p;
    return NotFound;
  }

private:
  const String& Self() const noexcept { return static_cast<const String&>(*this); }
  uint32_t Size() const noexcept { return Self().SizeInUnits(); }
  bool Matches(std::size_t offset, const Unit* text, std::size_t n) const noexcept {
    return std::memcmp(Self().begin() + offset, text, n * sizeof(Unit)) == 0;
  }
  static std::size_t SetLength(const UStringRef<E>& set, uint32_t count) noexcept {
    const std::size_t m = set.SizeInUnits();
    return m < count ? m : count;
  }
  static bool InSet(Unit u, const Unit* set, std::size_t m) noexcept {
    for (std::size_t i = 0; i < m; ++i)
      if (set[i] == u)
        return true;
    return false;
  }
};

// ---------------------------------------------------------------------------------------------------------------

template <class E>
class AutoUString : public StringHelpers<AutoUString<E>, E> {
public:
  using Unit = UnitOf<E>;
  using EncodingType = E;

  AutoUString() noexcept = default;
  explicit AutoUString(const E& encoding) : body_(encoding, 0, 0) {}
  // Takes over a body's text; the body is left empty.
  explicit AutoUString(UStringBody<E>&& body) noexcept { body_.Seize(body); }
  // "Copying" takes the other's text: the other is left empty.
  AutoUString(AutoUString& other) noexcept { body_.Seize(other.body_); }
  AutoUString(AutoUString&& other) noexcept { body_.Seize(other.body_); }
  AutoUString& operator=(AutoUString& other) noexcept {
    body_.Seize(other.body_);
    return *this;
  }
  AutoUString& operator=(AutoUString&& other) noexcept {
    body_.Seize(other.body_);
    return *this;
  }

  UStringRef<E> Ref() const { return body_.Ref(); }
  operator UStringRef<E>() const { return body_.Ref(); } // NOLINT: implicit by design

  Unit* begin() noexcept { return body_.begin(); }
  Unit* end() noexcept { return body_.end(); }
  const Unit* begin() const noexcept { return body_.begin(); }
  const Unit* end() const noexcept { return body_.end(); }
  uint32_t SizeInUnits() const noexcept { return body_.SizeInUnits(); }
  uint32_t CapacityInUnits() const noexcept { return body_.CapacityInUnits(); }
  bool IsEmpty() const noexcept { return body_.SizeInUnits() == 0; }
  const E& Encoding() const noexcept { return body_.Encoding(); }

  // Direct access to the storage, for code that fills a string in place (Reset, write, SetEnd).
  UStringBody<E>& Body() noexcept { return body_; }
  const UStringBody<E>& Body() const noexcept { return body_; }
  void Reset(const E& encoding, uint32_t size, uint32_t capacity) { body_.Reset(encoding, size, capacity); }
  void SetEnd(const Unit* position) { body_.SetEnd(position); }

  // Appends text; past the capacity the storage grows to max(64, new size, 2 x old size). The old storage is
  // released last, so text may view this string itself. Throws std::length_error rather than let the size
  // pass 32 bits.
  AutoUString& operator+=(const UStringRef<E>& text) {
    UStringDetail::Append(body_, text);
    return *this;
  }

  // Appends [text.begin + first, min(text.begin + first + count, text.end)); nothing when first is at or past
  // the text's length.
  AutoUString& append(const UStringRef<E>& text, uint32_t first = 0, uint32_t count = 0xFFFFFFFFu) {
    const std::size_t n = text.SizeInUnits();
    if (first >= n)
      return *this;
    const std::size_t rest = n - first;
    const std::size_t take = count == 0xFFFFFFFFu || count > rest ? rest : count;
    return *this += UStringRef<E>(text.begin() + first, text.begin() + first + take, text.Encoding());
  }

  // Removes count units from offset first (0xFFFFFFFF: to the end). Never reallocates.
  void erase(uint32_t first, uint32_t count) {
    const uint32_t size = body_.SizeInUnits();
    if (size == 0)
      return;
    if (first > size)
      UStringDetail::ThrowOutOfRange("erase first range error");
    const uint32_t last = count == 0xFFFFFFFFu || count > size - first ? size : first + count;
    erase(body_.begin() + first, body_.begin() + last);
  }

  // Removes [firstPosition, lastPosition); returns the position after the erased units (firstPosition).
  Unit* erase(const Unit* firstPosition, const Unit* lastPosition) {
    const uint32_t size = body_.SizeInUnits();
    if (size == 0)
      return body_.end();
    // Offsets from addresses, so that positions outside the text are rejected without pointer arithmetic.
    const auto base = reinterpret_cast<uintptr_t>(body_.begin());
    const uintptr_t f = reinterpret_cast<uintptr_t>(firstPosition) - base;
    const uintptr_t l = reinterpret_cast<uintptr_t>(lastPosition) - base;
    if (f % sizeof(Unit) != 0 || f / sizeof(Unit) > size)
      UStringDetail::ThrowOutOfRange("erase start pointer error");
    if (l % sizeof(Unit) != 0 || l / sizeof(Unit) > size)
      UStringDetail::ThrowOutOfRange("erase end pointer error");
    const std::size_t first = f / sizeof(Unit), last = l / sizeof(Unit);
    if (last < first)
      UStringDetail::ThrowOutOfRange("erase pointer overlap error");
    Unit* const b = body_.begin();
    if (first == size || last == size) {
      body_.SetEnd(b + first);
    } else if (last > first) {
      UStringBody<E>::CopyUnits(b + first, b + last, size - last);
      body_.SetEnd(b + (size - (last - first)));
    }
    return b + first;
  }

  // Moves the text out as a body of the same text and capacity; this string is left empty.
  UStringBody<E> Release() noexcept { return UStringBody<E>(std::move(body_)); }

  // The unit at index; std::out_of_range when index is not below the size.
  Unit& operator[](uint32_t index) {
    if (index >= body_.SizeInUnits())
      UStringDetail::ThrowOutOfRange("operator[] range error");
    return body_.begin()[index];
  }
  Unit operator[](uint32_t index) const {
    if (index >= body_.SizeInUnits())
      UStringDetail::ThrowOutOfRange("operator[] range error");
    return body_.begin()[index];
  }

private:
  UStringBody<E> body_;
};

// ---------------------------------------------------------------------------------------------------------------

template <class E>
class CopiedUString;

// A new string holding a copy of the view's units (and the view's encoding value); capacity max(64, size).
// A view with begin > end gives the empty string.
template <class E>
AutoUString<E> MakeUString(const UStringRef<E>& text) {
  const std::size_t n = text.SizeInUnits();
  if (n > 0xFFFFFFFFu)
    UStringDetail::ThrowAppendTooLong();
  UStringBody<E> body(text.Encoding(), static_cast<uint32_t>(n), 0);
  UStringBody<E>::CopyUnits(body.begin(), text.begin(), n);
  return AutoUString<E>(std::move(body));
}
template <class E>
AutoUString<E> MakeUString(const AutoUString<E>& text) {
  return MakeUString<E>(text.Ref());
}
template <class E>
AutoUString<E> MakeUString(const CopiedUString<E>& text) {
  return MakeUString<E>(text.Ref());
}
template <class E = Local8Bit>
requires std::is_same_v<E, Local8Bit> AutoUString<E> MakeUString(const char* first, const char* last,
                                                                 const E& encoding = E()) {
  return MakeUString<E>(UStringRef<E>(first, last, encoding));
}

// The string with value semantics: a copy duplicates the text (exact size, capacity max(64, size)).
template <class E>
class CopiedUString : public StringHelpers<CopiedUString<E>, E> {
public:
  using Unit = UnitOf<E>;
  using EncodingType = E;

  CopiedUString() noexcept = default;
  CopiedUString(const CopiedUString& other) : body_(MakeUString<E>(other.Ref()).Release()) {}
  CopiedUString(CopiedUString&& other) noexcept : body_(std::move(other.body_)) {}
  CopiedUString(const UStringRef<E>& text) : body_(MakeUString<E>(text).Release()) {} // NOLINT: implicit
  CopiedUString(const AutoUString<E>& text)
      : body_(MakeUString<E>(text.Ref()).Release()) {} // NOLINT: implicit

  // The copy is built before the old storage goes, so a view into this string's own text is safe.
  CopiedUString& operator=(const UStringRef<E>& text) {
    UStringBody<E> fresh(MakeUString<E>(text).Release());
    body_.Seize(fresh);
    return *this;
  }
  CopiedUString& operator=(const CopiedUString& other) { return *this = other.Ref(); }
  CopiedUString& operator=(const AutoUString<E>& other) { return *this = other.Ref(); }
  CopiedUString& operator=(CopiedUString&& other) noexcept {
    body_.Seize(other.body_);
    return *this;
  }

  // The AutoUString append of the other's view.
  CopiedUString& operator+=(const UStringRef<E>& text) {
    UStringDetail::Append(body_, text);
    return *this;
  }
  CopiedUString& operator+=(const CopiedUString& other) { return *this += other.Ref(); }

  UStringRef<E> Ref() const { return body_.Ref(); }
  operator UStringRef<E>() const { return body_.Ref(); } // NOLINT: implicit by design

  const Unit* begin() const noexcept { return body_.begin(); }
  const Unit* end() const noexcept { return body_.end(); }
  uint32_t SizeInUnits() const noexcept { return body_.SizeInUnits(); }
  uint32_t CapacityInUnits() const noexcept { return body_.CapacityInUnits(); }
  bool IsEmpty() const noexcept { return body_.SizeInUnits() == 0; }
  const E& Encoding() const noexcept { return body_.Encoding(); }

  // At the first differing unit this unit minus text's (unsigned values); with an equal common prefix -1 when
  // this string is shorter, 1 when longer, 0 when equal.
  int compare(const UStringRef<E>& text) const noexcept {
    const std::size_t na = SizeInUnits(), nb = text.SizeInUnits();
    const int d = TextDetail::FirstDifference(begin(), text.begin(), na < nb ? na : nb);
    if (d != 0)
      return d;
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }

private:
  UStringBody<E> body_;
};

// ---------------------------------------------------------------------------------------------------------------

// A string whose begin() is zero-terminated; the size excludes the zero. The source is consumed: its storage
// is taken when there is room for the zero (or its last unit already is one), else the text is copied.
template <class E>
class AutoNullTerminated {
public:
  using Unit = UnitOf<E>;

  AutoNullTerminated(AutoUString<E>& source, bool lastUnitIsTerminator) {
    Take(source, lastUnitIsTerminator);
  }
  AutoNullTerminated(AutoUString<E>&& source, bool lastUnitIsTerminator) {
    Take(source, lastUnitIsTerminator);
  }
  AutoNullTerminated(const AutoNullTerminated&) = delete;
  AutoNullTerminated& operator=(const AutoNullTerminated&) = delete;

  // Replaces the text with a fresh copy of text followed by a zero unit; with the flag set the text's last
  // unit is the terminator and is not counted.
  void CreateBody(const E& encoding, const UStringRef<E>& text, bool lastUnitIsTerminator) {
    std::size_t n = text.SizeInUnits();
    const std::size_t all = n;
    if (lastUnitIsTerminator && n > 0)
      --n;
    if (n >= 0xFFFFFFFFu)
      UStringDetail::ThrowAppendTooLong();
    // The copy is made before the old storage goes: text may view this string's own units.
    UStringBody<E> fresh(encoding, static_cast<uint32_t>(n), static_cast<uint32_t>(n + 1));
    UStringBody<E>::CopyUnits(fresh.begin(), text.begin(), all);
    fresh.begin()[n] = Unit(0);
    body_.Seize(fresh);
  }

  const Unit* begin() const noexcept { return body_.begin(); }
  const Unit* end() const noexcept { return body_.end(); }
  uint32_t SizeInUnits() const noexcept { return body_.SizeInUnits(); }
  uint32_t CapacityInUnits() const noexcept { return body_.CapacityInUnits(); }
  const E& Encoding() const noexcept { return body_.Encoding(); }
  UStringRef<E> Ref() const { return body_.Ref(); }
  operator UStringRef<E>() const { return body_.Ref(); } // NOLINT: implicit by design
  // The text as a C string, for 8-bit encodings.
  const char* CString() const noexcept requires(sizeof(Unit) == 1) {
    return Reinterpret<char>(body_.begin());
  }

private:
  void Take(AutoUString<E>& source, bool lastUnitIsTerminator) {
    const uint32_t size = source.SizeInUnits();
    if (!lastUnitIsTerminator && size >= source.CapacityInUnits()) {
      CreateBody(source.Encoding(), source.Ref(), false);
      return;
    }
    if (lastUnitIsTerminator && size == 0)
      UStringDetail::ThrowOutOfRange("SetEnd out of range");
    UStringBody<E> taken(source.Release());
    body_.Seize(taken);
    if (lastUnitIsTerminator)
      body_.SetEnd(body_.end() - 1);
    else
      *body_.end() = Unit(0);
  }

  UStringBody<E> body_;
};

// ---------------------------------------------------------------------------------------------------------------
// Comparisons of strings compare their views (core/Text.h).

template <class E>
inline bool operator==(const CopiedUString<E>& a, const UStringRef<E>& b) noexcept {
  return a.Ref() == b;
}
template <class E>
inline bool operator==(const CopiedUString<E>& a, const CopiedUString<E>& b) noexcept {
  return a.Ref() == b.Ref();
}
template <class E>
inline bool operator==(const AutoUString<E>& a, const UStringRef<E>& b) noexcept {
  return a.Ref() == b;
}
template <class E>
inline bool operator==(const AutoUString<E>& a, const AutoUString<E>& b) noexcept {
  return a.Ref() == b.Ref();
}
template <class E>
inline bool operator==(const AutoUString<E>& a, const CopiedUString<E>& b) noexcept {
  return a.Ref() == b.Ref();
}
template <class E>
inline bool operator<(const CopiedUString<E>& a, const CopiedUString<E>& b) noexcept {
  return a.Ref() < b.Ref();
}
template <class E>
inline bool operator<(const CopiedUString<E>& a, const UStringRef<E>& b) noexcept {
  return a.Ref() < b;
}
template <class E>
inline bool operator<(const UStringRef<E>& a, const CopiedUString<E>& b) noexcept {
  return a < b.Ref();
}

inline std::ostream& operator<<(std::ostream& out, const CopiedUString<UTF8>& text) {
  return out << text.Ref();
}
inline std::ostream& operator<<(std::ostream& out, const AutoUString<UTF8>& text) {
  return out << text.Ref();
}

// ---------------------------------------------------------------------------------------------------------------
// Casts of strings: as their views (bytes without copying, or a copy into a standard string).

template <class To, class E>
struct EncodingCaster<To, AutoUString<E>> {
  static To Cast(const AutoUString<E>& s) { return EncodingCaster<To, UStringRef<E>>::Cast(s.Ref()); }
};
template <class To, class E>
struct EncodingCaster<To, CopiedUString<E>> {
  static To Cast(const CopiedUString<E>& s) { return EncodingCaster<To, UStringRef<E>>::Cast(s.Ref()); }
};

// A vector holding one copy of the value.
template <class T>
std::vector<T> MakeVector(const T& value) {
  return std::vector<T>(1, value);
}
