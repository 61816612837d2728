#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

// Predicates that say, before an addition, subtraction or multiplication is done, whether its exact result
// fits the result type; none of them overflows while deciding. They take any integer type (the eight of
// widths 8, 16, 32 and 64 bits); the second operand's type follows the first, so CanAdd(count, 1) needs no
// cast.

namespace ArithmeticDetail {
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;
template <class T>
concept Signed = Integer<T> && std::is_signed_v<T>;
template <class T>
concept Unsigned = Integer<T> && std::is_unsigned_v<T>;
template <class T>
using Same = std::type_identity_t<T>;
} // namespace ArithmeticDetail

// a + b fits T.
template <ArithmeticDetail::Integer T>
constexpr bool CanAdd(T a, ArithmeticDetail::Same<T> b) noexcept {
  constexpr T max = std::numeric_limits<T>::max();
  constexpr T min = std::numeric_limits<T>::min();
  if constexpr (std::is_unsigned_v<T>)
    return b <= static_cast<T>(max - a);
  else
    return a < 0 ? b >= static_cast<T>(min - a) : b <= static_cast<T>(max - a);
}

// a (signed) + b (unsigned of the same width) fits the signed type.
template <ArithmeticDetail::Signed S>
constexpr bool CanAddSigned(S a, std::make_unsigned_t<S> b) noexcept {
  using U = std::make_unsigned_t<S>;
  // MAX(S) - a lies in [0, 2^w - 1] for every a: exact in U.
  return b <= static_cast<U>(static_cast<U>(std::numeric_limits<S>::max()) - static_cast<U>(a));
}

// a (signed) + b (unsigned of the same width) fits the unsigned type.
template <ArithmeticDetail::Signed S>
constexpr bool CanAddUnsigned(S a, std::make_unsigned_t<S> b) noexcept {
  using U = std::make_unsigned_t<S>;
  if (a < 0)
    return b >= static_cast<U>(U(0) - static_cast<U>(a)); // b >= -a
  return b <= static_cast<U>(std::numeric_limits<U>::max() - static_cast<U>(a));
}

// a + 1 does not fit T: a is T's maximum.
template <ArithmeticDetail::Integer T>
constexpr bool CanOverflowWithAdd(T a) noexcept {
  return !CanAdd(a, T(1));
}

// a - b fits T.
template <ArithmeticDetail::Integer T>
constexpr bool CanSubtract(T a, ArithmeticDetail::Same<T> b) noexcept {
  constexpr T max = std::numeric_limits<T>::max();
  constexpr T min = std::numeric_limits<T>::min();
  if constexpr (std::is_unsigned_v<T>)
    return a >= b;
  else
    return a < 0 ? b <= static_cast<T>(a - min) : b >= static_cast<T>(a - max);
}

// a - b fits the signed type of the operands' width: (signed, unsigned), (unsigned, signed), (unsigned,
// unsigned).
template <ArithmeticDetail::Signed S>
constexpr bool CanSubtractSigned(S a, std::make_unsigned_t<S> b) noexcept {
  using U = std::make_unsigned_t<S>;
  // The result is at most a, so only MIN can be crossed: b <= a - MIN, which lies in [0, 2^w - 1].
  return b <= static_cast<U>(static_cast<U>(a) - static_cast<U>(std::numeric_limits<S>::min()));
}

template <ArithmeticDetail::Unsigned U>
constexpr bool CanSubtractSigned(U a, std::make_signed_t<U> b) noexcept {
  using S = std::make_signed_t<U>;
  constexpr U max = static_cast<U>(std::numeric_limits<S>::max());
  if (b >= 0)
    // The result is at least -b > MIN; at most MAX when a <= MAX + b (exact in U).
    return a <= static_cast<U>(max + static_cast<U>(b));
  // The result a + |b| is positive; it fits when |b| <= MAX - a.
  return a <= max && static_cast<U>(U(0) - static_cast<U>(b)) <= static_cast<U>(max - a);
}

template <ArithmeticDetail::Unsigned U>
constexpr bool CanSubtractSigned(U a, ArithmeticDetail::Same<U> b) noexcept {
  using S = std::make_signed_t<U>;
  if (a >= b)
    return static_cast<U>(a - b) <= static_cast<U>(std::numeric_limits<S>::max());
  // Negative result: its magnitude may reach 2^(w-1).
  return static_cast<U>(b - a) <= static_cast<U>(std::numeric_limits<S>::min());
}

// a - b fits the unsigned type of the operands' width: (signed, unsigned) and (unsigned, signed).
template <ArithmeticDetail::Signed S>
constexpr bool CanSubtractUnsigned(S a, std::make_unsigned_t<S> b) noexcept {
  using U = std::make_unsigned_t<S>;
  return a >= 0 && static_cast<U>(a) >= b;
}

template <ArithmeticDetail::Unsigned U>
constexpr bool CanSubtractUnsigned(U a, std::make_signed_t<U> b) noexcept {
  if (b >= 0)
    return a >= static_cast<U>(b);
  // a + |b| <= MAX.
  return static_cast<U>(U(0) - static_cast<U>(b)) <= static_cast<U>(std::numeric_limits<U>::max() - a);
}

// a * b fits T.
template <ArithmeticDetail::Integer T>
constexpr bool CanMultiply(T a, ArithmeticDetail::Same<T> b) noexcept {
  constexpr T max = std::numeric_limits<T>::max();
  constexpr T min = std::numeric_limits<T>::min();
  if constexpr (std::is_unsigned_v<T>) {
    return a == 0 || b <= static_cast<T>(max / a);
  } else if constexpr (sizeof(T) <= 2) {
    const int product = static_cast<int>(a) * static_cast<int>(b);
    return product >= min && product <= max;
  } else {
    if (a == 0 || b == 0)
      return true;
    if (a == -1)
      return b != min;
    if ((a > 0) == (b > 0))
      return a > 0 ? b <= max / a : b >= max / a;
    // Different signs: the product is negative; division truncates towards zero.
    return a > 0 ? b >= min / a : b <= min / a;
  }
}

namespace Bits {
// Entry b: bit number (0 = least significant) of the highest zero bit of b; 8 for 0xFF.
extern const std::array<uint8_t, 256> lastZero;
} // namespace Bits

// Bit number (0 to 31) of the most significant zero bit of v; 32 when all bits are one.
uint32_t BitsLastZero(uint32_t v) noexcept;

// lseek64 of the descriptor; the new position or -1, returned unchanged (errno is left as the call set it).
long long Seek64(unsigned int fd, unsigned long long offset, unsigned int whence) noexcept;
