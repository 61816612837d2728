/*
 * Real random draws are checked only for size, range and variety, since their values cannot be
 * foreseen. Where an exact result matters, ByteSourceGuard swaps in a source that fills the bytes
 * with one value or reports failure, and the numbers are compared with arithmetic done in the
 * test. The guard has to stay in scope for as long as its source is drawn from.
 */
#include "crypto/SecureRandom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

namespace {

// Restores the real generator when a test ends.
struct ByteSourceGuard {
  explicit ByteSourceGuard(std::function<int(unsigned char*, int)> source) {
    SecureRandomTesting::SetByteSource(std::move(source));
  }
  ~ByteSourceGuard() { SecureRandomTesting::SetByteSource(nullptr); }
};

TEST(SecureRandomTest, BytesAndNumbers) {
  EXPECT_TRUE(SecureRandomBytes(0).empty());
  EXPECT_EQ(SecureRandomBytes(16).size(), 16u);
  // Two draws of 32 bytes are never equal in practice; equal draws would mean the source does not move.
  EXPECT_NE(SecureRandomBytes(32), SecureRandomBytes(32));
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i)
    seen.insert(SecureRandom32());
  EXPECT_GT(seen.size(), 60u);
}

TEST(SecureRandomTest, Ranges) {
  EXPECT_EQ(SecureRandom32(0), 0u);
  std::set<uint32_t> six;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(SecureRandom32(1), 0u);
    const uint32_t v = SecureRandom32(6);
    ASSERT_LT(v, 6u);
    six.insert(v);
    EXPECT_EQ(SecureRandom64(0), 0u);
    const uint64_t w = SecureRandom64(9);
    // The two limits differ: the 64-bit form may return its limit, while the 32-bit form stays
    // below it, except that a limit of 0 gives 0.
    ASSERT_LE(w, 9u);
  }
  EXPECT_EQ(six.size(), 6u);
}

TEST(SecureRandomTest, ScalingAndBucketsFollowTheDraw) {
  // A fixed byte source makes the arithmetic checkable against double precision and integer buckets.
  for (uint32_t fill : {0x00u, 0x7Fu, 0xFFu}) {
    ByteSourceGuard guard([fill](unsigned char* b, int n) {
      std::memset(b, static_cast<int>(fill), static_cast<size_t>(n));
      return 1;
    });
    const uint32_t r = fill * 0x01010101u;
    EXPECT_EQ(SecureRandom32(), r);
    for (uint32_t max : {1u, 6u, 1000u, 0xFFFFFFFFu}) {
      // With 0x7F bytes r is 2139062143, about 0.498 of 2^32, so a limit of 6 gives 2.988 and
      // truncates to 2.
      const uint32_t expected = static_cast<uint32_t>(std::trunc(r / 4294967296.0 * max));
      EXPECT_EQ(SecureRandom32(max), expected);
      EXPECT_LT(SecureRandom32(max), max);
    }
    const uint64_t r64 = fill * 0x0101010101010101ULL;
    EXPECT_EQ(SecureRandom64(), r64);
    EXPECT_EQ(SecureRandom64(~0ULL), r64);
    // The bucket size is rounded down, so all 0xFF bytes give quotient 10, outside 0 to 9, and
    // that fill is not compared. 0x7F bytes give 4.
    if (r64 / (UINT64_MAX / 10) < 10) {
      EXPECT_EQ(SecureRandom64(9), r64 / (UINT64_MAX / 10));
    }
  }
}

TEST(SecureRandomTest, FailedSourceThrows) {
  // Only a result of 1 counts as success, so 2 must throw as well.
  for (int result : {0, -1, 2}) {
    ByteSourceGuard guard([result](unsigned char*, int) { return result; });
    EXPECT_THROW(SecureRandomBytes(4), RAND_bytesFailed);
    EXPECT_THROW(SecureRandom32(), RAND_bytesFailed);
    EXPECT_THROW(SecureRandom64(5), RAND_bytesFailed);
  }
  // Zero bytes need no draw.
  ByteSourceGuard guard([](unsigned char*, int) { return 0; });
  EXPECT_TRUE(SecureRandomBytes(0).empty());
}

} // namespace
