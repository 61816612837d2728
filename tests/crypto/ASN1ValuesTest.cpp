#include "crypto/ASN1Values.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdint>
#include <string>

namespace {

std::string BitStringDER(ASN1_BIT_STRING* bits) {
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_BIT_STRING(bits, &der);
  std::string out(reinterpret_cast<const char*>(der), length > 0 ? static_cast<std::size_t>(length) : 0);
  OPENSSL_free(der);
  return out;
}

TEST(ASN1ValuesTest, AsLongReadsThirtyTwoBitsAndRefusesLongerValues) {
  struct Case {
    int64_t value;
    int32_t expected;
  };
  // The library's own setter makes the integers: sign and magnitude as DER stores them.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {-1, -1},
      {0x7FFFFFFF, 2147483647},
      {-2147483647 - 1, -2147483647 - 1},
      // Four magnitude bytes with the top bit set read as the 32-bit pattern.
      {0x80000000LL, -2147483647 - 1},
      {0xFFFFFFFFLL, -1},
      {0x0100000000LL, -1},
      {-0x0100000000LL, -1},
      {INT64_MAX, -1},
  };
  for (const Case& c : cases) {
    AutoASN1Integer integer(ASN1_INTEGER_new());
    ASSERT_EQ(ASN1_INTEGER_set_int64(integer, c.value), 1);
    EXPECT_EQ(AsLong(integer), c.expected) << c.value;
  }
  EXPECT_EQ(AsLong(nullptr), -1);
}

TEST(ASN1ValuesTest, IntegersAreMadeAndSet) {
  AutoASN1Integer zero = NewASN1Integer();
  EXPECT_EQ(AsLong(zero), 0);
  Set(zero, -5);
  EXPECT_EQ(AsLong(zero), -5);
  AutoASN1Integer value = NewASN1Integer(123456789L);
  EXPECT_EQ(AsLong(value), 123456789);
  EXPECT_THROW(Set(nullptr, 1), ASN1IntegerSetFailed);
}

TEST(ASN1ValuesTest, NamedBitsCountFromTheTopOfTheFirstByte) {
  AutoASN1BitString bits = NewASN1BitString();
  EXPECT_EQ(BitStringDER(bits), std::string("\x03\x01\x00", 3));
  SetBit(bits, 0, true);
  SetBit(bits, 5, true);
  // 1000 0100 with two unused bits.
  EXPECT_EQ(BitStringDER(bits), std::string("\x03\x02\x02\x84", 4));
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(GetBit(bits, i), i == 0 || i == 5) << i;
  EXPECT_FALSE(GetBit(bits, 1000));
  EXPECT_FALSE(GetBit(nullptr, 0));

  SetBit(bits, 8, true);
  EXPECT_EQ(BitStringDER(bits), std::string("\x03\x03\x07\x84\x80", 5));
  SetBit(bits, 8, false);
  SetBit(bits, 0, false);
  EXPECT_TRUE(GetBit(bits, 5));
  EXPECT_FALSE(GetBit(bits, 8));
  EXPECT_THROW(SetBit(bits, -1, true), ASN1BitStringSetBitFailed);
}

} // namespace
