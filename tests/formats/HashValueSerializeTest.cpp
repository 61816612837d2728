/*
 * Checks the binary records of digests. SHA-1 is a length and the bytes; the other algorithms add
 * a 0xFFFFFFFF marker in front and the NID behind. Expected records are put together by hand from
 * Little32 and Bytes, then compared with what Written collects and given to Read. Refused records
 * must raise the right exception and leave the target unchanged.
 */
#include "formats/HashValueSerialize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "formats/FormatError.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Hex;

// Steps of 7 wrap at 256 and, 7 being odd, do not repeat within 256 bytes, so a shifted or swapped
// byte shows in the comparison.
std::string Bytes(std::size_t n, unsigned char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(first + 7 * i);
  return s;
}

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// Shifting gives the same bytes on any host: 672 is 0x2A0 and becomes a0 02 00 00.
std::string Little32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string Written(const OpenSSLHashValue& value) {
  std::string out;
  StringReceiver collect(out);
  collect.Start();
  DataSerialize(collect, value);
  collect.ReceiveEnd();
  return out;
}

// If left is given, it receives the number of bytes after the record, counted up to the 256 that
// the buffer holds.
OpenSSLHashValue Read(const std::string& record, uint32_t* left = nullptr) {
  ConstDataReader reader(View(record));
  OpenSSLHashValue value;
  DataSerialize(reader, value);
  if (left != nullptr) {
    BufferOfSize<256> rest;
    reader >> rest;
    *left = rest.WrittenLength();
  }
  return value;
}

struct Layout {
  long nid;
  uint32_t size;
};
// NID and digest size in bytes. Only 64, SHA-1, has the bare record.
const Layout kLayouts[] = {{4, 16}, {64, 20}, {675, 28}, {672, 32}, {673, 48}, {674, 64}};

TEST(HashValueSerializeTest, EachAlgorithmHasItsLayoutAndReadsBackEqual) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.nid);
    // The cast keeps the low byte of the NID, so 672 starts the pattern at 0xA0.
    const std::string digest = Bytes(l.size, static_cast<unsigned char>(l.nid));
    const OpenSSLHashValue value(View(digest), l.nid);
    // SHA-1 bare; every other algorithm between the marker and its NID.
    const std::string expected = l.nid == 64 ? Little32(l.size) + digest
                                             : Little32(0xFFFFFFFFu) + Little32(l.size) + digest +
                                                   Little32(static_cast<uint32_t>(l.nid));
    const std::string record = Written(value);
    EXPECT_EQ(Hex(record), Hex(expected));
    uint32_t left = 99;
    // The four bytes of "tail" must stay unread: a record has to find its own end, because other
    // data may follow it.
    const OpenSSLHashValue back = Read(record + "tail", &left);
    EXPECT_EQ(back, value);
    EXPECT_EQ(back.GetAlgorithm(), l.nid);
    EXPECT_EQ(left, 4u);
  }
  // The figures stored state holds.
  const OpenSSLHashValue sha256(View(Bytes(32, 1)), 672);
  const std::string record = Written(sha256);
  // Marker 4, length 4, digest 32 and NID 4 make 44 bytes, which puts the NID at offset 40. With a
  // 64-byte digest it starts at 72.
  EXPECT_EQ(record.size(), 44u);
  EXPECT_EQ(Hex(record.substr(0, 8)), "ffffffff20000000");
  EXPECT_EQ(Hex(record.substr(40)), "a0020000");
  EXPECT_EQ(Hex(Written(OpenSSLHashValue(View(Bytes(64, 1)), 674)).substr(72)), "a2020000");
  EXPECT_EQ(Written(OpenSSLHashValue(View(Bytes(20, 1)), 64)).size(), 24u);
}

TEST(HashValueSerializeTest, MarkedSHA1AndShortDigestsRead) {
  // A writer of another version may mark SHA-1 too; it reads as the same value.
  const std::string digest = Bytes(20, 3);
  EXPECT_EQ(Read(Little32(0xFFFFFFFFu) + Little32(20) + digest + Little32(64)),
            OpenSSLHashValue(View(digest), 64));
  // The length is not compared with the algorithm's digest size.
  const OpenSSLHashValue shortValue = Read(Little32(0xFFFFFFFFu) + Little32(3) + "abc" + Little32(672));
  EXPECT_EQ(shortValue.Length(), 3u);
  EXPECT_EQ(shortValue.GetAlgorithm(), 672);
  // A bare length of 0 is a complete record and reads as an empty value.
  EXPECT_EQ(Read(Little32(0)).Length(), 0u);
}

TEST(HashValueSerializeTest, RefusedRecordsLeaveTheTargetAlone) {
  const OpenSSLHashValue original(View(Bytes(32, 9)), 672);
  const std::string full = Written(original);
  struct Case {
    const char* what;
    std::string record;
    enum { Format, BadAlgorithm, Cut } error;
  };
  // 65 is one more than the largest digest size above, and 0xFFFFFFFE, one below the marker, is
  // still taken as a length. The NID comes last, so a bad one is found only after the digest has
  // been read.
  std::vector<Case> cases = {
      // Followed by nothing: the length is refused before any byte of the digest is asked for.
      {"bare length 65", Little32(65), Case::Format},
      {"marked length 65", Little32(0xFFFFFFFFu) + Little32(65), Case::Format},
      {"bare length 0xFFFFFFFE", Little32(0xFFFFFFFEu), Case::Format},
      {"NID 0", Little32(0xFFFFFFFFu) + Little32(2) + "ab" + Little32(0), Case::BadAlgorithm},
      {"NID 5", Little32(0xFFFFFFFFu) + Little32(2) + "ab" + Little32(5), Case::BadAlgorithm},
      {"NID -1", Little32(0xFFFFFFFFu) + Little32(2) + "ab" + Little32(0xFFFFFFFFu), Case::BadAlgorithm},
  };
  // Covers 0 to 43 of the 44 bytes, so the data runs out in the marker, the length, the digest and
  // the NID in turn.
  for (std::size_t cut = 0; cut < full.size(); ++cut)
    cases.push_back({"cut", full.substr(0, cut), Case::Cut});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + Hex(c.record));
    ConstDataReader reader(View(c.record));
    OpenSSLHashValue target = original;
    switch (c.error) {
    case Case::Format:
      EXPECT_THROW(DataSerialize(reader, target), FormatError);
      break;
    case Case::BadAlgorithm:
      EXPECT_THROW(DataSerialize(reader, target), OpenSSLBadHashValueAlgorithm);
      break;
    case Case::Cut:
      EXPECT_THROW(DataSerialize(reader, target), NoMoreData);
      break;
    }
    EXPECT_EQ(target, original);
  }
}

TEST(HashValueSerializeTest, AValueWithoutAlgorithmWritesNothing) {
  std::string out;
  StringReceiver collect(out);
  collect.Start();
  OpenSSLHashValue none;
  // Sets the bytes but no algorithm. The refusal must come before the length goes out, or the
  // stream would keep the start of a record that never ends.
  none.SetData(View(Bytes(20, 1)));
  EXPECT_THROW(DataSerialize(collect, none), OpenSSLNoAlgorithm);
  EXPECT_TRUE(out.empty());
}

} // namespace
