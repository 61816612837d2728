/*
 * Tests a reader that passes on a source's bytes and also hands each byte read to a second
 * receiver. It is bound to the source and the copy first, then read like any other reader. The
 * tests vary how much the source gives per read, and cover reads past the end, a reset and a
 * reader bound to nothing.
 */
#include "reports/CarbonCopyingReader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/StreamReaders.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::CollectingReceiver;
using TestSupport::PatternBytes;
using TestSupport::TrickleReader;

class CarbonCopyingReaderSizes : public testing::TestWithParam<uint32_t> {};

// Whatever the source gives per read, the reader's consumer and the copy see the same bytes, in order.
TEST_P(CarbonCopyingReaderSizes, DrainedByReadReaderTheCopyHoldsTheSource) {
  const std::string text = PatternBytes(10000, 7);
  // The parameter caps what one source read gives: from single bytes up to 20000, more than the
  // whole text.
  TrickleReader source(text, GetParam());
  CollectingReceiver copy;
  CollectingReceiver drained;
  CarbonCopyingReader reader;
  ReadReader(reader(source, copy), drained);
  EXPECT_EQ(drained.data, text);
  EXPECT_EQ(copy.data, text);
  // The copy is its owner's to start and end.
  EXPECT_EQ(copy.starts, 0);
  EXPECT_EQ(copy.ends, 0);
  EXPECT_TRUE(reader.Finished());
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, CarbonCopyingReaderSizes, testing::Values(1u, 3u, 1000u, 4096u, 20000u));

TEST(CarbonCopyingReader, ExactReadsOfOddSizesReachTheCopy) {
  const std::string text = PatternBytes(1000, 3);
  TrickleReader source(text, 7);
  CollectingReceiver copy;
  CarbonCopyingReader reader;
  reader(source, copy);
  std::string got;
  // The sizes add up to exactly 1000, so the last read ends at the source's end without passing
  // it.
  for (uint32_t size : {1u, 13u, 500u, 486u}) {
    std::string part(size, '\0');
    reader >> Data(part.data(), size);
    got += part;
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(copy.data, text);
  // Past the end: NoMoreData, and nothing more was copied.
  unsigned char one[1];
  EXPECT_THROW(reader >> Data(one, 1), NoMoreData);
  EXPECT_EQ(copy.data, text);
}

TEST(CarbonCopyingReader, BytesReadAgainAfterResetReachTheCopyAgain) {
  const std::string text = "abcdef";
  TrickleReader source(text, 4);
  CollectingReceiver copy;
  CarbonCopyingReader reader;
  reader(source, copy);
  unsigned char four[4];
  reader >> Data(four, 4);
  // Reset goes back to the source's start but takes nothing back from the copy, which ends up with
  // "abcd" and then all of "abcdef".
  reader.Reset();
  EXPECT_EQ(TestSupport::ReadRest(reader), text);
  EXPECT_EQ(copy.data, "abcd" + text);
}

TEST(CarbonCopyingReader, UnboundIsFinishedAndGivesNothing) {
  CarbonCopyingReader reader;
  EXPECT_TRUE(reader.Finished());
  unsigned char one[1];
  EXPECT_THROW(reader >> Data(one, 1), NoMoreData);
}

} // namespace
