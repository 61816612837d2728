#include "core/Arithmetic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/TestSupport.h"

namespace {

using Wide = __int128;

// The compiler's exact-result overflow checks are the reference.
template <class R, class A, class B>
bool AddFits(A a, B b) {
  R r;
  return !__builtin_add_overflow(a, b, &r);
}
template <class R, class A, class B>
bool SubFits(A a, B b) {
  R r;
  return !__builtin_sub_overflow(a, b, &r);
}
template <class R, class A, class B>
bool MulFits(A a, B b) {
  R r;
  return !__builtin_mul_overflow(a, b, &r);
}

template <class T>
bool Fits(Wide v) {
  return v >= static_cast<Wide>(std::numeric_limits<T>::min()) &&
         v <= static_cast<Wide>(std::numeric_limits<T>::max());
}

// Interesting values of T: the limits, zero, small values and their neighbours, the limits' halves.
template <class T>
std::vector<T> Boundaries() {
  using L = std::numeric_limits<T>;
  std::vector<Wide> raw = {0,   1,   2,     3,     15,           16,           17,     100,          200,
                           255, 256, 65535, 65536, 4294967295LL, 4294967296LL, -1,     -2,           -3,
                           -16, -17, -100,  -128,  -129,         -200,         -32768, -2147483648LL};
  const Wide max = L::max(), min = L::min();
  for (Wide v : {max, max - 1, max / 2, max / 2 + 1, min, min + 1, min / 2, min / 2 - 1})
    raw.push_back(v);
  std::vector<T> values;
  for (Wide v : raw)
    if (Fits<T>(v))
      values.push_back(static_cast<T>(v));
  return values;
}

// Every predicate agrees with exact arithmetic, exhaustively for 8 bits, on boundary values for the rest.
template <class S>
void CheckAgainstExactArithmetic() {
  using U = std::make_unsigned_t<S>;
  std::vector<S> ss;
  std::vector<U> us;
  if constexpr (sizeof(S) == 1) {
    for (int v = -128; v < 128; ++v)
      ss.push_back(static_cast<S>(v));
    for (int v = 0; v < 256; ++v)
      us.push_back(static_cast<U>(v));
  } else {
    ss = Boundaries<S>();
    us = Boundaries<U>();
  }
  for (S a : ss)
    for (S b : ss) {
      ASSERT_EQ(CanAdd(a, b), AddFits<S>(a, b)) << (long long)a << "+" << (long long)b;
      ASSERT_EQ(CanSubtract(a, b), SubFits<S>(a, b)) << (long long)a << "-" << (long long)b;
      ASSERT_EQ(CanMultiply(a, b), MulFits<S>(a, b)) << (long long)a << "*" << (long long)b;
    }
  for (U a : us)
    for (U b : us) {
      ASSERT_EQ(CanAdd(a, b), AddFits<U>(a, b)) << (unsigned long long)a << "+" << (unsigned long long)b;
      ASSERT_EQ(CanSubtract(a, b), SubFits<U>(a, b));
      ASSERT_EQ(CanMultiply(a, b), MulFits<U>(a, b)) << (unsigned long long)a << "*" << (unsigned long long)b;
      ASSERT_EQ(CanSubtractSigned(a, b), SubFits<S>(a, b))
          << (unsigned long long)a << "-" << (unsigned long long)b;
    }
  for (S a : ss)
    for (U b : us) {
      ASSERT_EQ(CanAddSigned(a, b), AddFits<S>(a, b)) << (long long)a << "+" << (unsigned long long)b;
      ASSERT_EQ(CanAddUnsigned(a, b), AddFits<U>(a, b)) << (long long)a << "+" << (unsigned long long)b;
      ASSERT_EQ(CanSubtractSigned(a, b), SubFits<S>(a, b)) << (long long)a << "-" << (unsigned long long)b;
      ASSERT_EQ(CanSubtractUnsigned(a, b), SubFits<U>(a, b)) << (long long)a << "-" << (unsigned long long)b;
      ASSERT_EQ(CanSubtractSigned(b, a), SubFits<S>(b, a)) << (unsigned long long)b << "-" << (long long)a;
      ASSERT_EQ(CanSubtractUnsigned(b, a), SubFits<U>(b, a)) << (unsigned long long)b << "-" << (long long)a;
    }
}

TEST(ArithmeticTest, AgreesWithExactArithmetic8) {
  CheckAgainstExactArithmetic<signed char>();
}
TEST(ArithmeticTest, AgreesWithExactArithmetic16) {
  CheckAgainstExactArithmetic<short>();
}
TEST(ArithmeticTest, AgreesWithExactArithmetic32) {
  CheckAgainstExactArithmetic<int32_t>();
}
TEST(ArithmeticTest, AgreesWithExactArithmetic64) {
  CheckAgainstExactArithmetic<long long>();
}
TEST(ArithmeticTest, AgreesWithExactArithmetic64Long) {
  CheckAgainstExactArithmetic<long>();
}

TEST(ArithmeticTest, EdgeCaseTable) {
  using UC = unsigned char;
  using SC = signed char;
  EXPECT_TRUE(CanAdd(UC(255), UC(0)));
  EXPECT_FALSE(CanAdd(UC(255), UC(1)));
  EXPECT_FALSE(CanAdd(SC(-128), SC(-1)));
  EXPECT_TRUE(CanAdd(SC(-128), SC(127)));

  EXPECT_FALSE(CanSubtract(0u, 1u));
  EXPECT_FALSE(CanSubtract(UC(0), UC(1)));
  EXPECT_TRUE(CanSubtract(int32_t(-1), int32_t(2147483647)));
  EXPECT_FALSE(CanSubtract(int32_t(-2), int32_t(2147483647)));

  EXPECT_TRUE(CanSubtractSigned(UC(0), SC(0)));
  EXPECT_FALSE(CanSubtractSigned(UC(200), SC(0)));
  EXPECT_TRUE(CanSubtractSigned(UC(200), UC(100)));
  EXPECT_FALSE(CanSubtractSigned(UC(0), UC(200)));

  EXPECT_TRUE(CanSubtractUnsigned(int32_t(5), uint32_t(5)));
  EXPECT_FALSE(CanSubtractUnsigned(int32_t(4), uint32_t(5)));

  EXPECT_TRUE(CanMultiply(UC(0), UC(255)));
  EXPECT_TRUE(CanMultiply(int32_t(0), std::numeric_limits<int32_t>::min()));
  EXPECT_FALSE(CanMultiply(UC(16), UC(16)));
  EXPECT_TRUE(CanMultiply(UC(15), UC(17)));
  EXPECT_FALSE(CanMultiply(int32_t(-1), int32_t(-2147483647 - 1)));
  EXPECT_FALSE(CanMultiply(uint32_t(65536), uint32_t(65536)));
  EXPECT_TRUE(CanMultiply(4294967296ull, 4294967295ull));

  // The second operand takes the first one's type.
  uint32_t count = 0xFFFFFFFFu;
  EXPECT_FALSE(CanAdd(count, 1));
}

TEST(ArithmeticTest, CanOverflowWithAddOnlyAtTheMaximum) {
  auto check = [](auto max) {
    using T = decltype(max);
    EXPECT_TRUE(CanOverflowWithAdd(max));
    EXPECT_FALSE(CanOverflowWithAdd(static_cast<T>(max - 1)));
    EXPECT_FALSE(CanOverflowWithAdd(T(0)));
    EXPECT_FALSE(CanOverflowWithAdd(std::numeric_limits<T>::min()));
  };
  check(static_cast<unsigned char>(255));
  check(static_cast<signed char>(127));
  check(static_cast<unsigned short>(65535));
  check(static_cast<short>(32767));
  check(static_cast<uint32_t>(4294967295u));
  check(static_cast<int32_t>(2147483647));
  check(static_cast<unsigned long long>(18446744073709551615ull));
  check(static_cast<long long>(9223372036854775807ll));
}

uint32_t HighestZeroBit(uint32_t v) {
  for (int bit = 31; bit >= 0; --bit)
    if (!((v >> bit) & 1u))
      return static_cast<uint32_t>(bit);
  return 32;
}

TEST(ArithmeticTest, BitsLastZero) {
  struct Case {
    uint32_t v, bit;
  } cases[] = {{0, 31},           {0x7FFFFFFFu, 31}, {0xFFFFFFFEu, 0}, {0xFFFF0000u, 15},
               {0xFFFFFFFFu, 32}, {0xFF00FFFFu, 23}, {0xFFFFFF7Fu, 7}, {0xFFFF7FFFu, 15}};
  for (const Case& c : cases)
    EXPECT_EQ(BitsLastZero(c.v), c.bit) << std::hex << c.v;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t v = ~(1u << bit); // exactly one zero
    EXPECT_EQ(BitsLastZero(v), bit);
    const uint32_t low = (1u << bit) - 1u; // ones below a zero at bit, zeros above for bit < 31
    EXPECT_EQ(BitsLastZero(low), HighestZeroBit(low));
  }
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(Bits::lastZero[b], b == 255 ? 8u : HighestZeroBit(static_cast<uint32_t>(b) | 0xFFFFFF00u)) << b;
}

TEST(ArithmeticTest, Seek64) {
  TestSupport::TempDir dir;
  const std::string path = dir / "seek";
  TestSupport::WriteFileBytes(path, std::string(100, 'x'));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Seek64(static_cast<unsigned>(fd), 40, SEEK_SET), 40);
  EXPECT_EQ(Seek64(static_cast<unsigned>(fd), 0, SEEK_END), 100);
  // Beyond 4 GiB: positions are 64-bit.
  EXPECT_EQ(Seek64(static_cast<unsigned>(fd), 5000000000ull, SEEK_SET), 5000000000ll);
  ::close(fd);
  EXPECT_EQ(Seek64(static_cast<unsigned>(fd), 0, SEEK_SET), -1);
}

} // namespace
