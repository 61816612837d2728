#include "crypto/ASN1Reading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/StreamReaders.h"
#include "crypto/CryptoToolSupport.h"
#include "support/LargestAllocation.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Hex;

using TestSupport::FromHex;
using TestSupport::largest;
using TestSupport::ReadRest;
using TestSupport::watching;
TEST(ASN1ReadingTest, ReadsOneElementAndNothingPastIt) {
  struct Case {
    const char* in;
    const char* element;
  };
  const Case cases[] = {
      {"3003020105ff", "3003020105"},
      {"0500ff", "0500"},
      // High tag number: 1F 81 01 is the identifier, 01 the length.
      {"1f810101 00aa", "1f81010100"},
      {"1f0100 aa", "1f0100"},
      {"0481 03 616263 00", "048103616263"},
      {"04 84 00000002 6162 63", "0484000000026162"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string in = c.in;
    std::erase(in, ' ');
    const std::string bytes = FromHex(in);
    // Whole, and one byte per read as from a socket.
    for (uint32_t step : {4096u, 1u}) {
      TestSupport::TrickleReader reader(bytes, step);
      ExpandableBuffer<512> buffer;
      buffer << ConstData("kept");
      ReadASN1(reader, buffer);
      EXPECT_EQ(Hex(MakeString(buffer.Written())), Hex(std::string("kept")) + c.element);
      EXPECT_EQ(Hex(ReadRest(reader)), in.substr(std::string(c.element).size()));
    }
  }
}

TEST(ASN1ReadingTest, LongElementsGrowTheBuffer) {
  // 300,000 content bytes: 83 04 93 E0.
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 31);
  const std::string element = FromHex("04830493e0") + content;
  TestSupport::TrickleReader reader(element + "next", 7000);
  ExpandableBuffer<512> buffer;
  ReadASN1(reader, buffer);
  EXPECT_TRUE(MakeString(buffer.Written()) == element);
  EXPECT_TRUE(buffer.IsOnHeap());
  EXPECT_EQ(ReadRest(reader), "next");
}

TEST(ASN1ReadingTest, ElementOfTheTool) {
  TestSupport::TempDir dir;
  const std::string path = dir / "key.der";
  ASSERT_EQ(
      TestSupport::RunTool("openssl ecparam -name prime256v1 -genkey -noout -outform DER -out '" + path + "'")
          .status,
      0);
  const std::string der = TestSupport::ReadWholeFile(path);
  ASSERT_GT(der.size(), 2u);
  ConstDataReader reader(ConstData(der.data(), static_cast<uint32_t>(der.size())));
  ExpandableBuffer<512> buffer;
  ReadASN1(reader, buffer);
  EXPECT_EQ(Hex(MakeString(buffer.Written())), Hex(der));
  EXPECT_TRUE(reader.Finished());
}

TEST(ASN1ReadingTest, Refusals) {
  struct Case {
    const char* in;
    enum { Decode, End } error;
    const char* held;
  };
  const Case cases[] = {
      {"0480", Case::Decode, "0480"},   {"04850102030405", Case::Decode, "0485"},
      {"30ff", Case::Decode, "30ff"},   {"", Case::End, ""},
      {"30", Case::End, "30"},          {"1f81", Case::End, "1f81"},
      {"3082 01", Case::End, "308201"}, {"3003 0201", Case::End, "3003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string in = c.in;
    std::erase(in, ' ');
    const std::string bytes = FromHex(in);
    ConstDataReader reader(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    ExpandableBuffer<512> buffer;
    if (c.error == Case::Decode)
      EXPECT_THROW(ReadASN1(reader, buffer), ASN1Decode_Failed);
    else
      EXPECT_THROW(ReadASN1(reader, buffer), NoMoreData);
    // The header read so far; content comes in whole reads.
    EXPECT_EQ(Hex(MakeString(buffer.Written())), c.held);
  }
}

TEST(ASN1ReadingTest, AHugeDeclaredLengthCostsOnlyWhatArrives) {
  for (const std::size_t arriving : {std::size_t{0}, std::size_t{100}, std::size_t{200000}}) {
    SCOPED_TRACE(arriving);
    const std::string bytes = FromHex("0484ffffffff") + std::string(arriving, 'x');
    TestSupport::TrickleReader reader(bytes, 65536);
    ExpandableBuffer<512> buffer;
    largest = 0;
    watching = true;
    EXPECT_THROW(ReadASN1(reader, buffer), NoMoreData);
    watching = false;
    EXPECT_LE(largest.load(), 2 * arriving + 65536);
    EXPECT_LE(buffer.Storage().Length(), 2 * arriving + 65536);
  }
}

TEST(ASN1ReadingTest, AMaximumBoundsTheWholeElementBeforeItsContentIsRead) {
  struct Case {
    std::string in;
    uint32_t maximum;
    bool reads;
    // Bytes taken from the reader when refused: the identifier and the length field, no content.
    std::size_t taken;
  };
  const std::string k64(65531, 'k');
  const Case cases[] = {
      {FromHex("3003020105"), 5, true, 5},
      {FromHex("3003020105"), 4, false, 2},
      // 1 + 4 + 65531 = 64 KiB exactly, and one more content byte.
      {FromHex("028300fffb") + k64, 65536, true, 65536},
      {FromHex("028300fffc") + k64 + "k", 65536, false, 5},
      {FromHex("30847fffffff") + "12345678", 65536, false, 6},
      // The identifier counts: a run of high-tag octets stops at the maximum.
      {FromHex("1f") + std::string(10, '\x81'), 8, false, 8},
      {FromHex("1f810100"), 4, true, 4},
      {FromHex("1f810100"), 3, false, 3},
      {FromHex("0500"), 2, true, 2},
      {FromHex("0500"), 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.in.substr(0, 8)) + " max " + std::to_string(c.maximum));
    for (uint32_t step : {65536u, 1u}) {
      TestSupport::TrickleReader reader(c.in + "next", step);
      ExpandableBuffer<512> buffer;
      largest = 0;
      watching = true;
      if (c.reads) {
        ReadASN1(reader, buffer, c.maximum);
        watching = false;
        EXPECT_TRUE(MakeString(buffer.Written()) == c.in);
        EXPECT_EQ(ReadRest(reader), "next");
      } else {
        EXPECT_THROW(ReadASN1(reader, buffer, c.maximum), ASN1Decode_Failed);
        watching = false;
        EXPECT_EQ(buffer.WrittenLength(), c.taken);
        EXPECT_EQ(ReadRest(reader).size(), c.in.size() + 4 - c.taken);
      }
      // Nothing was allocated beyond what the element may hold.
      EXPECT_LE(largest.load(), std::size_t{c.maximum} + 1);
    }
  }
}

TEST(ASN1ReadingTest, Lengths) {
  struct Case {
    const char* in;
    unsigned long length;
  };
  const Case cases[] = {{"00", 0},         {"7f", 127},         {"8180", 128},
                        {"820100", 256},   {"83010000", 65536}, {"84ffffffff", 4294967295ul},
                        {"8400000005", 5}, {"810a", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string bytes = FromHex(c.in) + "z";
    ConstDataReader reader(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(ReadASN1Length(reader), c.length);
    EXPECT_EQ(ReadRest(reader), "z");
  }
  for (const char* bad : {"80", "85", "ff"}) {
    const std::string bytes = FromHex(bad) + "0102030405";
    ConstDataReader reader(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_THROW(ReadASN1Length(reader), ASN1Decode_Failed) << bad;
  }
  const std::string cut = FromHex("8201");
  ConstDataReader reader(ConstData(cut.data(), static_cast<uint32_t>(cut.size())));
  EXPECT_THROW(ReadASN1Length(reader), NoMoreData);
}

} // namespace
