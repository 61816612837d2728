#pragma once

// Site versions with many parts: each part an unsigned 32-bit number, compared part by part, so that one
// version can be ahead of another in one part and behind it in another. Trailing zero parts carry no meaning;
// a part that one view lacks counts as zero in every comparison.

#include <cstdint>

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
