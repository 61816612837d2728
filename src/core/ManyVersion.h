#pragma once

// Site versions with many parts: each part an unsigned 32-bit number, compared part by part, so that one
// version can be ahead of another in one part and behind it in another. Trailing zero parts carry no meaning;
// a part that one view lacks counts as zero in every comparison.

#include <cstdint>
#include <cstring>

#include "core/Bytes.h"
#include "core/Streams.h"

// A read-only view of the parts of a many-part version.
class ConstManyVersionRef {
public:
  constexpr ConstManyVersionRef() noexcept = default;
  constexpr ConstManyVersionRef(const uint32_t* first, const uint32_t* end) noexcept
      : first_(first), end_(end) {}

  constexpr const uint32_t* begin() const noexcept { return first_; }
  constexpr const uint32_t* end() const noexcept { return end_; }
  constexpr uint32_t Count() const noexcept { return static_cast<uint32_t>(end_ - first_); }
  constexpr bool IsEmpty() const noexcept { return first_ == end_; }
  constexpr uint32_t operator[](uint32_t i) const noexcept { return first_[i]; }

private:
  const uint32_t* first_ = nullptr;
  const uint32_t* end_ = nullptr;
};

// The same view without its trailing zero parts; the zero version gives the empty view.
ConstManyVersionRef WithoutTrailingZeroes(ConstManyVersionRef version) noexcept;

// Part by part, missing parts counting as zero: 1.2 equals 1.2.0.
bool operator==(ConstManyVersionRef a, ConstManyVersionRef b) noexcept;

// The empty view: the zero version.
constexpr ConstManyVersionRef ManyVersionZero() noexcept {
  return ConstManyVersionRef();
}

// Lexicographic over the parts, missing parts counting as zero: the order of keys of versions.
bool operator<=(ConstManyVersionRef a, ConstManyVersionRef b) noexcept;
inline bool operator<(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  return !(b <= a);
}

// a is at or ahead of b in every part: a holds everything b holds.
bool Dominates(ConstManyVersionRef a, ConstManyVersionRef b) noexcept;
// a dominates b and is not the same version.
bool StrictlyDominates(ConstManyVersionRef a, ConstManyVersionRef b) noexcept;
// Neither dominates the other: each is ahead in some part, so neither can replace the other.
bool Conflicts(ConstManyVersionRef a, ConstManyVersionRef b) noexcept;

// A many-part version of exactly Size parts held inline; default all zeros.
template <uint32_t Size>
class ManyVersionOfSize {
public:
  ManyVersionOfSize() noexcept = default;
  // The view's parts, the rest zero; parts beyond Size are dropped.
  explicit ManyVersionOfSize(ConstManyVersionRef view) noexcept {
    uint32_t n = view.Count() < Size ? view.Count() : Size;
    if (n != 0)
      std::memcpy(parts_, view.begin(), n * sizeof(uint32_t));
  }

  operator ConstManyVersionRef() const noexcept { return ConstManyVersionRef(parts_, parts_ + Size); }
  uint32_t* begin() noexcept { return parts_; }
  uint32_t* end() noexcept { return parts_ + Size; }
  const uint32_t* begin() const noexcept { return parts_; }
  const uint32_t* end() const noexcept { return parts_ + Size; }
  uint32_t& operator[](uint32_t i) noexcept { return parts_[i]; }
  uint32_t operator[](uint32_t i) const noexcept { return parts_[i]; }

  friend bool operator==(const ManyVersionOfSize& a, const ManyVersionOfSize& b) noexcept {
    return ConstManyVersionRef(a) == ConstManyVersionRef(b);
  }
  friend bool operator<(const ManyVersionOfSize& a, const ManyVersionOfSize& b) noexcept {
    return ConstManyVersionRef(a) < ConstManyVersionRef(b);
  }

private:
  uint32_t parts_[Size] = {};
};

// The part-wise maximum and minimum (missing parts counting as zero), as 128-part values.
ManyVersionOfSize<128u> Sup(ConstManyVersionRef a, ConstManyVersionRef b) noexcept;
ManyVersionOfSize<128u> Inf(ConstManyVersionRef a, ConstManyVersionRef b) noexcept;

// The text form: the parts without trailing zeroes as decimal numerals joined by commas ("1,2"); the zero
// version is the empty text. 128 parts of ten digits and 127 commas fit in 1407 bytes.
USAsciiStringOfCapacity<1407u> ManyVersionToText(ConstManyVersionRef version);

// Reads the text form leniently, as versions written by many hands arrive: commas and white space separate
// numerals and never make a part; a numeral keeps its low 32 bits (one beyond 64 bits gives all ones);
// numerals past the 128th are dropped; the first other byte ends the numerals ("1.2.3" reads as 1). Never
// fails on content.
ManyVersionOfSize<128u> TextToManyVersion(ConstData text);

// The same reading as a receiver, for text that arrives in pieces: bind it to a target, then push Start,
// any Receive calls and ReceiveEnd; pieces split anywhere give what the whole text gives.
class ManyVersionMaker : public DataReceiver {
public:
  ManyVersionMaker() noexcept = default;
  // Binds the maker to the target (its parts are written from the first); the result receives the text.
  DataReceiver& operator()(ManyVersionOfSize<128u>& target) noexcept;

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  enum class State : uint8_t { BetweenTokens, InNumeral, InText };
  void EndNumeral() noexcept;

  ManyVersionOfSize<128u>* target_ = nullptr;
  uint32_t cursor_ = 0;
  State state_ = State::BetweenTokens;
  unsigned long long value_ = 0;
  bool overflowed_ = false;
};
