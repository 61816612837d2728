/*
 * Checks the binary form of a version with many parts: one count byte, then four bytes for each
 * part. Written serializes into a string, and a ConstDataReader over such bytes feeds the overload
 * of DataSerialize that reads. The tests cover the exact layout, the largest size, and refused or
 * truncated input.
 */
#include "formats/ManyVersionSerialize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "support/TextTestSupport.h"

namespace {

using Parts = std::vector<uint32_t>;
// Built from pointers into p, so the vector has to live as long as the result is used.
ConstManyVersionRef V(const Parts& p) {
  return ConstManyVersionRef(p.data(), p.data() + p.size());
}

std::string Written(ConstManyVersionRef version) {
  std::string out;
  StringReceiver collect(out);
  collect.Start();
  DataSerialize(collect, version);
  collect.ReceiveEnd();
  return out;
}

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

TEST(ManyVersionSerialize, LayoutIsTheCountOfSignificantPartsThenEachLittleEndian) {
  // Lengths are given explicitly because the records contain zero bytes. Trailing zero parts are
  // dropped, so {1, 2, 0, 0} gives the same 9 bytes as {1, 2}, while the leading zero of {0,
  // 0x01020304} has to stay.
  struct {
    Parts parts;
    std::string bytes;
  } cases[] = {
      {{}, std::string(1, '\0')},
      {{0, 0, 0}, std::string(1, '\0')},
      {{1, 2}, std::string("\x02\x01\0\0\0\x02\0\0\0", 9)},
      {{1, 2, 0, 0}, std::string("\x02\x01\0\0\0\x02\0\0\0", 9)},
      {{0, 0x01020304u}, std::string("\x02\0\0\0\0\x04\x03\x02\x01", 9)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(V(c.parts)), c.bytes) << c.parts.size();
    ConstDataReader reader(View(c.bytes));
    ManyVersionOfSize<128u> back;
    back[100] = 5; // every part beyond the count is set to zero
    DataSerialize(reader, back);
    EXPECT_TRUE(ConstManyVersionRef(back) == V(c.parts));
    EXPECT_TRUE(reader.Finished());
  }
}

TEST(ManyVersionSerialize, AllPartsRoundTrip) {
  ManyVersionOfSize<128u> full;
  // No part becomes zero, so the last one is significant and the count reaches its maximum of 128.
  for (uint32_t i = 0; i < 128u; ++i)
    full[i] = 0xFFFFFFFFu - i * 7919u;
  const std::string bytes = Written(full);
  ASSERT_EQ(bytes.size(), 1u + 128u * 4u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 128u);
  ConstDataReader reader(View(bytes));
  ManyVersionOfSize<128u> back;
  DataSerialize(reader, back);
  EXPECT_TRUE(back == full);
}

TEST(ManyVersionSerialize, RefusedAndCutRecordsLeaveTheTargetAlone) {
  const Parts kept = {9, 9};
  // 0x81 is a count of 129, one too many. The 7-byte record announces two parts but breaks off
  // inside the second, so the first part, though readable, must not reach the target.
  struct {
    std::string bytes;
    bool overflow;
  } cases[] = {
      {std::string("\x81") + std::string(16, '\x01'), true},
      {std::string("\xFF") + std::string(4, '\x01'), true},
      {std::string("\x02\x01\0\0\0\x02\0", 7), false},
      {"", false},
  };
  for (const auto& c : cases) {
    ConstDataReader reader(View(c.bytes));
    ManyVersionOfSize<128u> target(V(kept));
    if (c.overflow) {
      EXPECT_THROW(DataSerialize(reader, target), RequiredValueWouldOverflow);
      // Refused on the count byte: no part was read.
      BufferOfSize<64> rest;
      // Reading the remainder shows how far the reader got: 16 of 17 bytes are left when only the
      // count was consumed.
      reader >> rest;
      EXPECT_EQ(rest.WrittenLength() + 1u, c.bytes.size());
    } else {
      EXPECT_THROW(DataSerialize(reader, target), NoMoreData);
    }
    EXPECT_TRUE(ConstManyVersionRef(target) == V(kept));
  }
}

TEST(ManyVersionSerialize, AViewOfMoreThan128SignificantPartsIsNotWritten) {
  // The parts are ones because trailing zeros would not count as significant. The refusal has to
  // come before the count byte is written, so the output stays empty.
  const Parts tooMany(129, 1);
  std::string out;
  StringReceiver collect(out);
  collect.Start();
  EXPECT_THROW(DataSerialize(collect, V(tooMany)), RequiredValueWouldOverflow);
  EXPECT_EQ(out, "");
}

} // namespace
