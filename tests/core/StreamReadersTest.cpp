/*
 * Checks the pull side of the streams: readers that give out bytes from memory, from a limited
 * section of another reader or from a store of pushed-back bytes, and the ReadReader calls that
 * drain a reader into a receiver or a string. Two kinds of read behave differently: one into a
 * Buffer takes what fits or what is left, while one into a Data span fills the span or throws
 * NoMoreData. Readers keep their position between reads, so the reads within a test depend on
 * their order.
 */
#include "core/StreamReaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/StreamTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Str;

using TestSupport::RecordingLines;
using TestSupport::TrickleReader;

// The view points into s: a temporary would be gone before the view is used.

// Records every call of the push contract.
class RecordingReceiver : public DataReceiver {
public:
  void Start() override { events.push_back("start"); }
  void Receive(ConstData bytes) override {
    events.push_back("receive:" + Str(bytes));
    content += Str(bytes);
  }
  void ReceiveEnd() override { events.push_back("end"); }
  using DataReceiver::Receive;

  // One entry for each call, so order and chunking stay visible; content joins the bytes and so
  // does not depend on how they were cut.
  std::vector<std::string> events;
  std::string content;
};

TEST(ConstDataReader, SpansAreAllOrNothing) {
  const std::string ten = "0123456789";
  ConstDataReader reader(Bytes(ten));
  unsigned char four[4];
  reader >> Data(four, 4);
  EXPECT_EQ("0123", Str(ConstData(four, 4)));
  reader >> Data(four, 4);
  EXPECT_EQ("4567", Str(ConstData(four, 4)));
  // Two bytes are left after two reads of four, so a span of four cannot be filled.
  EXPECT_THROW(reader >> Data(four, 4), NoMoreData);
  unsigned char two[2];
  reader >> Data(two, 2); // the failed read consumed nothing
  EXPECT_EQ("89", Str(ConstData(two, 2)));
  EXPECT_TRUE(reader.Finished());
  reader.Reset();
  EXPECT_FALSE(reader.Finished());
  reader >> Data(two, 2);
  EXPECT_EQ("01", Str(ConstData(two, 2)));
}

TEST(ConstDataReader, BufferReadTakesWhatFits) {
  const std::string ten = "0123456789";
  ConstDataReader reader(Bytes(ten));
  BufferOfSize<3> small;
  reader >> small;
  EXPECT_EQ("012", Str(small.Written()));
  BufferOfSize<64> big;
  reader >> big;
  EXPECT_EQ("3456789", Str(big.Written()));
  EXPECT_TRUE(reader.Finished());
}

TEST(SectionReader, StopsAtTheSectionWhileTheSourceGoesOn) {
  const std::string ten = "0123456789";
  ConstDataReader source(Bytes(ten));
  SectionReader section;
  section(source, 5);
  BufferOfSize<1024> buffer;
  section >> buffer;
  EXPECT_EQ("01234", Str(buffer.Written()));
  EXPECT_TRUE(section.Finished());
  EXPECT_FALSE(source.Finished());

  // The section holds five bytes. A span of six must fail although the source itself has ten.
  section.Reset();
  unsigned char six[6];
  EXPECT_THROW(section >> Data(six, 6), NoMoreData);
}

TEST(SectionReader, EmptySectionAndShortSource) {
  const std::string three = "abc";
  ConstDataReader source(Bytes(three));
  SectionReader none;
  none(source, 0);
  EXPECT_TRUE(none.Finished());

  SectionReader longer;
  longer(source, 10); // finished when the source is, before the section's length
  BufferOfSize<16> buffer;
  longer >> buffer;
  EXPECT_EQ("abc", Str(buffer.Written()));
  EXPECT_TRUE(longer.Finished());
  // Ten bytes were allowed and three came, so seven remain on paper. Finished() therefore does not
  // imply that Remaining() is 0.
  EXPECT_EQ(7u, longer.Remaining());
}

TEST(SectionReader, SpanAcrossSeveralSourceReads) {
  // The source gives at most two bytes a read, so the span needs several reads, and the section's
  // end at seven falls inside the pair "gh".
  TrickleReader source("abcdefghij", 2);
  SectionReader section;
  section(source, 7);
  unsigned char seven[7];
  section >> Data(seven, 7);
  EXPECT_EQ("abcdefg", Str(ConstData(seven, 7)));
  EXPECT_TRUE(section.Finished());
}

TEST(PushBackDataReader, PushedBytesComeFirstInPushOrder) {
  const std::string text = "abcdefgh";
  ConstDataReader source(Bytes(text));
  PushBackDataReader reader(source);
  unsigned char four[4];
  reader >> Data(four, 4);
  EXPECT_EQ("abcd", Str(ConstData(four, 4)));
  // A later push goes behind an earlier one. Reading three bytes then leaves "d" in the store, and
  // the next read joins it to the source's "efgh".
  reader.PushBack(ConstData(four, 2));     // "ab"
  reader.PushBack(ConstData(four + 2, 2)); // "cd"
  EXPECT_EQ(4u, reader.PushedBackLength());

  BufferOfSize<3> small; // fewer bytes of room than stored
  reader >> small;
  EXPECT_EQ("abc", Str(small.Written()));
  BufferOfSize<64> big; // more room than stored: the source fills the rest
  reader >> big;
  EXPECT_EQ("defgh", Str(big.Written()));
  EXPECT_TRUE(reader.Finished());
}

TEST(PushBackDataReader, SpanReadsMixStoreAndSource) {
  const std::string text = "0123456789";
  ConstDataReader source(Bytes(text));
  PushBackDataReader reader(source);
  unsigned char head[3];
  reader >> Data(head, 3);
  reader.PushBack(ConstData(head, 3));
  unsigned char two[2];
  reader >> Data(two, 2);
  EXPECT_EQ("01", Str(ConstData(two, 2)));
  // The store still holds "2", so the span takes that byte first and "3456" from the source, which
  // keeps "789".
  unsigned char five[5];
  reader >> Data(five, 5);
  EXPECT_EQ("23456", Str(ConstData(five, 5)));
  EXPECT_FALSE(reader.Finished());
}

TEST(PushBackDataReader, StoreOf1024Bytes) {
  PushBackDataReader reader(DataReader::Empty());
  EXPECT_TRUE(reader.Finished());
  // One byte over the capacity: the push is refused whole, not cut to 1024 bytes.
  const std::string big(1025, 'x');
  EXPECT_THROW(reader.PushBack(ConstData(big.data(), 1025u)), PushBackBufferOverflow);
  EXPECT_EQ(0u, reader.PushedBackLength()); // nothing stored
  reader.PushBack(ConstData(big.data(), 1024u));
  EXPECT_TRUE(reader.Unfinished());
  EXPECT_THROW(reader.PushBack(ConstData(big.data(), 1u)), PushBackBufferOverflow);
  EXPECT_EQ(std::string(1024, 'x'), ReadReader(reader));
}

TEST(PushBackDataReader, SpanLongerThanStoreAndSource) {
  const std::string one = "z";
  ConstDataReader source(Bytes(one));
  PushBackDataReader reader(source);
  // Three stored bytes and one from the source make four, one short of the span.
  reader.PushBack(ConstData("abc"));
  unsigned char five[5];
  EXPECT_THROW(reader >> Data(five, 5), NoMoreData);
}

TEST(PushBackDataReader, ResetEmptiesStoreAndRewindsSource) {
  const std::string text = "abc";
  ConstDataReader source(Bytes(text));
  PushBackDataReader reader(source);
  unsigned char one[1];
  reader >> Data(one, 1);
  // Without emptying the store, the drain below would begin with "XY"; without rewinding the
  // source, it would miss the "a" already read.
  reader.PushBack(ConstData("XY"));
  reader.Reset();
  EXPECT_EQ(0u, reader.PushedBackLength());
  EXPECT_EQ("abc", ReadReader(reader));
}

TEST(ReadReader, EmptyReaderOnlyStartsAndEnds) {
  RecordingReceiver receiver;
  ReadReader(DataReader::Empty(), static_cast<DataReceiver&>(receiver));
  EXPECT_EQ((std::vector<std::string>{"start", "end"}), receiver.events);
  EXPECT_EQ("", ReadReader(DataReader::Empty()));
}

TEST(ReadReader, DrainsEveryByteThroughSmallReads) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += static_cast<char>('a' + i % 26);
  TrickleReader reader(text, 700);
  RecordingReceiver receiver;
  ReadReader(reader, static_cast<DataReceiver&>(receiver));
  EXPECT_EQ(text, receiver.content);
  EXPECT_EQ("start", receiver.events.front());
  EXPECT_EQ("end", receiver.events.back());

  TrickleReader again(text, 4096);
  EXPECT_EQ(text, ReadReader(again)); // more than one 2048-byte buffer
}

TEST(ReadReader, LinesCountFromZero) {
  const std::string text = "a\r\nb";
  ConstDataReader reader(Bytes(text));
  RecordingLines lines;
  ReadReader(reader, static_cast<LineReceiver&>(lines));
  // Positions count bytes of the stream, and the end of a break's range is exclusive: \r\n
  // occupies 1 and 2, giving 1-3, and the four bytes end at 4.
  EXPECT_EQ("S0;[a]B1-3;[b]E4", lines.log);
}

TEST(ReadReader, UTF8TextIsNotValidated) {
  // The byte FF never occurs in valid UTF-8, so its survival shows that the text is neither
  // rejected nor repaired.
  const std::string bytes = "caf\xC3\xA9 \xFF";
  ConstDataReader reader(Bytes(bytes));
  AutoUString<UTF8> text = ReadUReader(reader);
  EXPECT_EQ(bytes, EncodingCast<std::string>(text.Ref()));
}

} // namespace
