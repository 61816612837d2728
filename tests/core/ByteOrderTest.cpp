/*
 * Tests reading and writing integers in a fixed byte order. BigEndian and LittleEndian wrap an
 * integer together with its width, and the shift operators move it to or from a span, a writer or
 * a reader. Span operators return what is left of the span, which the caller must use for the next
 * field; writers and readers keep their own position. The same fields are sent through both forms
 * to show that the bytes agree.
 */
#include "core/ByteOrder.h"

#include <gtest/gtest.h>

#include <string>

#include "core/StreamReaders.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Hex;

// Appends each block it receives to a string, so a test can look at the exact bytes a chain of
// fields produced and at their order.
struct StringWriter : DataWriter {
  StringWriter& operator<<(ConstData d) override {
    bytes += MakeString(d);
    return *this;
  }
  std::string bytes;
};

TEST(ByteOrder, WritingIntoSpans) {
  unsigned char four[4];
  // For a literal the const type is spelled out; with named integers, as further down, it is left
  // off.
  Data rest = Data(four, 4u) << BigEndian<4u, const uint32_t>(0x01020304u);
  EXPECT_EQ(Hex(ConstData(four, 4u)), "01020304");
  EXPECT_TRUE(rest.IsEmpty());

  rest = Data(four, 4u) << LittleEndian<4u, const uint32_t>(0x01020304u);
  EXPECT_EQ(Hex(ConstData(four, 4u)), "04030201");

  unsigned char eight[8];
  const uint64_t big = 0x0102030405060708ull;
  Data(eight, 8u) << BigEndian<8u>(big);
  EXPECT_EQ(Hex(ConstData(eight, 8u)), "0102030405060708");
  Data(eight, 8u) << LittleEndian<8u>(big);
  EXPECT_EQ(Hex(ConstData(eight, 8u)), "0807060504030201");
}

TEST(ByteOrder, FieldsChainAndATooShortSpanIsLeftAlone) {
  unsigned char bytes[12] = {};
  const uint32_t a = 0xAABBCCDDu;
  const uint64_t b = 256;
  // The first field returns the eight bytes after it, and the second fills them. 256 is 0x100, so
  // its last two bytes are 01 00.
  Data rest = (Data(bytes, 12u) << BigEndian<4u>(a)) << BigEndian<8u>(b);
  EXPECT_TRUE(rest.IsEmpty());
  EXPECT_EQ(Hex(ConstData(bytes, 12u)), "aabbccdd0000000000000100");

  unsigned char three[3] = {9, 9, 9};
  // The length is checked before anything is written, so the three nines survive. The extra
  // parentheses are for the macro, which would otherwise split its arguments at the comma inside
  // the template brackets.
  EXPECT_THROW((Data(three, 3u) << BigEndian<4u, const uint32_t>(0x01020304u)), DataTooSmall);
  EXPECT_THROW((Data(three, 3u) << LittleEndian<4u, const uint32_t>(0x01020304u)), DataTooSmall);
  EXPECT_EQ(Hex(ConstData(three, 3u)), "090909");
  unsigned char seven[7] = {};
  EXPECT_THROW(Data(seven, 7u) << BigEndian<8u>(b), DataTooSmall);
}

TEST(ByteOrder, ReadingFromSpansAndReaders) {
  const unsigned char bytes[9] = {0, 0, 0, 0, 0, 0, 1, 0, 0x7F};
  uint64_t v = 0;
  ConstData rest = ConstData(bytes, 9u) >> BigEndian<8u>(v);
  EXPECT_EQ(v, 256u);
  EXPECT_EQ(rest.Length(), 1u);
  EXPECT_THROW(ConstData(bytes, 7u) >> BigEndian<8u>(v), ConstDataTooSmall);

  uint32_t w = 0;
  // Reads the bytes 00 01 00 7F with the lowest first, which gives 0x7F000100.
  ConstData(bytes + 5, 4u) >> LittleEndian<4u>(w);
  EXPECT_EQ(w, 0x7F000100u);

  ConstDataReader reader(ConstData(bytes, 9u));
  uint64_t r = 0;
  reader >> BigEndian<8u>(r);
  EXPECT_EQ(r, 256u);
  // One byte is left after the first read. A reader reports the shortage with NoMoreData, where a
  // span throws ConstDataTooSmall.
  EXPECT_THROW(reader >> BigEndian<8u>(r), NoMoreData);
}

TEST(ByteOrder, WritersAndTheSpanFormsAgree) {
  for (uint64_t x : {0ull, 1ull, 0xFFull, 0x100ull, 0xDEADBEEFull, 0x8000000000000001ull, ~0ull}) {
    StringWriter w;
    // Keeps the lower 32 bits only: 0x8000000000000001 becomes 1.
    const uint32_t low = static_cast<uint32_t>(x);
    w << BigEndian<8u>(x) << BigEndian<4u>(low) << LittleEndian<4u>(low);
    unsigned char bytes[16];
    Data rest = Data(bytes, 16u) << BigEndian<8u>(x);
    // The span must be replaced by the returned rest, or the next field would overwrite this one.
    // The widths 8, 4 and 4 fill the 16 bytes exactly.
    rest = rest << BigEndian<4u>(low);
    rest << LittleEndian<4u>(low);
    EXPECT_EQ(w.bytes, MakeString(ConstData(bytes, 16u))) << x;
    uint64_t back = 0;
    ConstData(bytes, 16u) >> BigEndian<8u>(back);
    EXPECT_EQ(back, x);
  }
}

TEST(ByteOrder, MessagesAreClassNames) {
  EXPECT_STREQ(DataTooSmall().what(), "DataTooSmall");
  EXPECT_STREQ(ConstDataTooSmall().what(), "ConstDataTooSmall");
}

} // namespace
