/*
 * Parses messages into events and writes events back as messages, comparing event logs or bytes.
 * Input runs through a LineMaker into a MessageMaker or HeaderMaker, which calls the receiver it
 * was bound to; in the other direction a MessageWriter sends lines through a LineFlattener into a
 * string. The reader and file forms are compared with the log that Parse gives for the same bytes.
 * Positions in the logs are byte offsets from the start of the message.
 */
#include "formats/MessageMaker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "formats/MessageEventLog.h"
#include "formats/MessageReading.h"
#include "formats/MessageWriter.h"
#include "support/FileTestSupport.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using FormatsTest::FeedLines;
using FormatsTest::LoggedMessage;
using TestSupport::Bytes;

// Calling the maker with a receiver binds it and yields the line receiver to feed; a piece of 0
// means the whole message at once.
std::string Parse(const std::string& message, uint32_t piece) {
  LoggedMessage log;
  MessageMaker maker;
  FeedLines(maker(log), Bytes(message), piece);
  return log.log;
}

struct MessageCase {
  const char* what;
  std::string message;
  std::string log;
};

TEST(MessageMaker, FieldsBodyAndPositionsWhateverThePieces) {
  // The two names lie on either side of the length limit: 47 bytes are reported, 48 are dropped.
  const std::string name47(47, 'N'), name48(48, 'N');
  // A field ends before the line break of its last line. In the folded case the first line takes
  // 24 bytes and its break 2, the continuation takes 10, so E36; two more breaks put the body at
  // 40. Names are logged in lower case, and a fold becomes one space whatever blanks it had.
  const std::vector<MessageCase> cases = {
      {"folded value", "Content-Type: text/plain\r\n\tcharset=x\r\n\r\nbody",
       "M0;F0'content-type'{text/plain charset=x}E36;B40;S40;body|44;$44"},
      {"leading blanks go, trailing stay", "X-A:   v  \r\n\r\n", "M0;F0'x-a'{v  }E10;B14;S14;|14;$14"},
      {"blank before the colon stays in the name", "Name :v\n\nb", "M0;F0'name '{v}E7;B9;S9;b|10;$10"},
      {"a line without colon is dropped", "nocolon\nA: 1\n\n", "M0;F8'a'{1}E12;B14;S14;|14;$14"},
      {"no empty line: empty body at the end", "a: 1\r\nb: 2", "M0;F0'a'{1}E4;F6'b'{2}E10;B10;S10;|10;$10"},
      {"first line empty: no fields", "\r\nx: y", "M0;B2;S2;x: y|6;$6"},
      {"continuation before any field", " cont\nb: 1\n\n", "M0;F6'b'{1}E10;B12;S12;|12;$12"},
      {"continuation adds one space", "a: x\n  \t y\n\n", "M0;F0'a'{x y}E10;B12;S12;|12;$12"},
      {"empty value", "a:\n\n", "M0;F0'a'{}E2;B4;S4;|4;$4"},
      {"empty name", ":v\n\n", "M0;F0''{v}E2;B4;S4;|4;$4"},
      {"colon inside the value", "a: b: c\n\n", "M0;F0'a'{b: c}E7;B9;S9;|9;$9"},
      {"body lines keep their breaks", "a: b\n\nl1\r\nl2\n", "M0;F0'a'{b}E4;B6;S6;l1<8-10>l2<12-13>|13;$13"},
      {"empty message", "", "M0;B0;S0;|0;$0"},
      {"47-byte name is reported", name47 + ": v\n\n",
       "M0;F0'" + std::string(47, 'n') + "'{v}E50;B52;S52;|52;$52"},
      {"48-byte name is dropped with its continuation", name48 + ": v\n cont\nb: 1\n\n",
       "M0;F58'b'{1}E62;B64;S64;|64;$64"},
      {"long name is dropped", std::string(300, 'x') + ":v\n\n", "M0;B304;S304;|304;$304"},
  };
  // Pieces of one byte split each CRLF, name and fold, and the log still has to be the same.
  for (const MessageCase& c : cases)
    for (uint32_t piece : {0u, 1u, 2u, 3u, 5u, 7u})
      EXPECT_EQ(Parse(c.message, piece), c.log) << c.what << ", pieces of " << piece;
}

// The HTTP code feeds header lines to a HeaderMaker alone.
TEST(HeaderMaker, ReportsFieldsOnly) {
  LoggedMessage log;
  HeaderMaker maker;
  FeedLines(maker(log), ConstData("a: 1\r\nb: 2\r\n"));
  EXPECT_EQ(log.log, "F0'a'{1}E4;F6'b'{2}E10;");

  // The same maker is bound again, and positions restart at 0. The line has no break, so the end
  // of the input has to finish the field.
  LoggedMessage again;
  FeedLines(maker(again), ConstData("c: 3"), 1);
  EXPECT_EQ(again.log, "F0'c'{3}E4;");
}

// Value receivers are ended before their field is.
TEST(HeaderMaker, EndsTheValueBeforeTheField) {
  // The value and the message append to one shared string, so the order of calls between the two
  // receivers becomes visible.
  struct : MessageReceiver {
    struct Value : DataReceiver {
      std::string* log;
      void Start() override { *log += "(start)"; }
      void Receive(ConstData d) override { *log += MakeString(d); }
      void ReceiveEnd() override { *log += "(end)"; }
      using DataReceiver::Receive;
    } value;
    std::string log;
    void Start(unsigned long long) override {}
    DataReceiver& StartField(unsigned long long, ConstData) override {
      // Set before the value is handed out, because its Start already writes through this pointer.
      value.log = &log;
      return value;
    }
    void EndField(unsigned long long) override { log += "(field)"; }
    LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
    void ReceiveEnd(unsigned long long) override {}
  } receiver;
  HeaderMaker maker;
  FeedLines(maker(receiver), ConstData("a: 1\nb: 2\n"));
  EXPECT_EQ(receiver.log, "(start)1(end)(field)(start)2(end)(field)");
}

// The members of the chain are declared from the output backwards, so each exists before the one
// that refers to it.
std::string Written(void (*write)(MessageReceiver&)) {
  std::string out;
  StringReceiver bytes(out);
  LineFlattener flattener(LineFlattener::crlf, bytes);
  MessageWriter writer(flattener);
  write(writer);
  return out;
}

// Plays the part of a parser: each value is started and ended before EndField, and the body is
// ended before the message. The positions are all 0 and do not show in the written text.
void WriteSample(MessageReceiver& m) {
  m.Start(0);
  StartReceiveAndEnd(m.StartField(0, ConstData("a")), ConstData("1"));
  m.EndField(0);
  // The line break inside the value has to be written as a fold, CRLF and a tab; otherwise "y"
  // would be read as a line of its own.
  StartReceiveAndEnd(m.StartField(0, ConstData("b")), ConstData("x\ny"));
  m.EndField(0);
  LineReceiver& body = m.StartBody(0);
  body.Start(0);
  body.Receive(ConstData("z"));
  body.ReceiveEnd(0);
  m.ReceiveEnd(0);
}

TEST(MessageWriter, WritesFoldedFieldsAndTheBody) {
  const std::string out = Written(WriteSample);
  EXPECT_EQ(out, "a: 1\r\nb: x\r\n\ty\r\n\r\nz");
  // Read back, the folded value comes out unfolded with one space.
  EXPECT_EQ(Parse(out, 0), "M0;F0'a'{1}E4;F6'b'{x y}E14;B18;S18;z|19;$19");
}

TEST(MessageReading, ReaderAndFileFormsParseTheMessage) {
  const std::string message = "Subject: hi\r\nX: 1\r\n\r\nline 1\r\nline 2";
  const std::string expected = Parse(message, 0);
  {
    TestSupport::TrickleReader reader(message, 3);
    LoggedMessage log;
    ReadReader(reader, log);
    EXPECT_EQ(log.log, expected);
  }
  TestSupport::TempDir dir;
  // "skipped\n" is 8 bytes long, which is the start offset used below.
  TestSupport::WriteFileBytes(dir / "m", "skipped\n" + message + "\ntrailer");
  {
    LoggedMessage log;
    // The two numbers are the start and the exclusive end in the file. Logged positions still
    // count from the start of the range, so the log equals that of the message alone.
    ReadFile(TestSupport::Loc(dir / "m"), log, 8, 8 + message.size());
    EXPECT_EQ(log.log, expected);
  }
  {
    LoggedMessage log;
    // Without an end the file is read to its last byte, and the trailer becomes part of the body.
    ReadFile(TestSupport::Loc(dir / "m"), log, 8);
    EXPECT_EQ(log.log, Parse(message + "\ntrailer", 0));
  }
}

TEST(MessageReading, MakeMessageMakerIsBoundToItsTarget) {
  LoggedMessage log;
  // The log is declared first and so outlives the maker that reports to it.
  std::unique_ptr<LineReceiver> maker = MakeMessageMaker(log);
  FeedLines(*maker, ConstData("a: 1\n\nb"));
  EXPECT_EQ(log.log, "M0;F0'a'{1}E4;B6;S6;b|7;$7");
}

} // namespace
