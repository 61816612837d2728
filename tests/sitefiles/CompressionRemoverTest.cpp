/*
 * Checks that a CompressionRemover placed in front of a DataReceiver inflates what
 * CompressedFileWriter wrapped and hands other streams on unchanged. Wrapped builds the input and
 * Push sends it through Start, Receive and ReceiveEnd, while a receiver behind the remover records
 * what arrives. The remover holds back the first 12 bytes until it can tell the two kinds apart,
 * so piece sizes around that number matter most.
 */
#include "sitefiles/CompressionRemover.h"

#include <gtest/gtest.h>

#include <string>

#include "sitefiles/CompressedFile.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::CollectingReceiver;

// Logs the calls the output sees, so that order and count are checked, not only the bytes.
class CallLog : public DataReceiver {
public:
  void Start() override { log += "S;"; }
  // An empty Receive still leaves "[]" in the log, so it can be told from no call at all.
  void Receive(ConstData bytes) override { log += "[" + MakeString(bytes) + "]"; }
  void ReceiveEnd() override { log += "E"; }
  using DataReceiver::Receive;
  std::string log;
};

std::string Wrapped(const std::string& content) {
  std::string out;
  StringReceiver collect(out);
  CompressedFileWriter writer;
  StartReceiveAndEnd(writer(collect), ConstData(content.data(), static_cast<uint32_t>(content.size())));
  return out;
}

ConstData View(const std::string& s, std::size_t from, std::size_t length) {
  return ConstData(s.data() + from, static_cast<uint32_t>(length));
}

// Pushes the stream in pieces of the given size (0: all at once).
void Push(DataReceiver& receiver, const std::string& stream, std::size_t piece) {
  receiver.Start();
  // One more than the size keeps the step above zero for an empty stream, for which the loop then
  // makes no Receive call.
  if (piece == 0)
    piece = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    receiver.Receive(View(stream, at, std::min(piece, stream.size() - at)));
  receiver.ReceiveEnd();
}

TEST(CompressionRemover, AWrappedStreamInAnyPiecesYieldsOnlyThePlainBytes) {
  const std::string content = TestSupport::PatternBytes(70000, 3) + "tail";
  const std::string wrapped = Wrapped(content);
  // Pieces of 5 complete the 12-byte head in the middle of the third one, 12 end exactly with it,
  // and 13 carry one byte of the zlib stream along.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{5}, std::size_t{12}, std::size_t{13}, std::size_t{0}}) {
    CollectingReceiver out;
    CompressionRemover remover(out);
    Push(remover, wrapped, piece);
    EXPECT_TRUE(remover.StreamIsCompressed());
    EXPECT_EQ(out.data, content) << "piece " << piece;
    EXPECT_EQ(out.starts, 1);
    EXPECT_EQ(out.ends, 1);
  }
}

TEST(CompressionRemover, PlainStreamsPassUnchanged) {
  struct Case {
    std::string stream;
    std::size_t piece;
    std::string log;
  };
  const std::string hundred(100, 'x');
  // The bytes held back come out as one piece: the five single bytes of hello are logged together
  // at the end, and 100 bytes split into 12 and 88. Exactly 12 bytes bring no empty second piece.
  const Case cases[] = {
      {"", 0, "S;[]E"},
      {"hello", 0, "S;[hello]E"},
      {"hello", 1, "S;[hello]E"},
      {"0123456789a", 1, "S;[0123456789a]E"},
      {hundred, 0, "S;[" + hundred.substr(0, 12) + "][" + hundred.substr(12) + "]E"},
      {"0123456789ab", 0, "S;[0123456789ab]E"},
      // The signature's text with a byte other than zero after it is no signature.
      {std::string("##SC001\x01zzzzzz"), 0, "S;[##SC001\x01zzzz][zz]E"},
  };
  for (const Case& c : cases) {
    CallLog out;
    CompressionRemover remover(out);
    Push(remover, c.stream, c.piece);
    EXPECT_FALSE(remover.StreamIsCompressed());
    EXPECT_EQ(out.log, c.log) << c.stream;
  }
}

TEST(CompressionRemover, TheOutputIsNotStartedBeforeTheHeadDecides) {
  CallLog out;
  CompressionRemover remover(out);
  remover.Start();
  remover.Receive(ConstData("01234567890"));
  EXPECT_EQ(out.log, "");
  remover.Receive(ConstData("ab"));
  EXPECT_EQ(out.log, "S;[01234567890a][b]");
}

TEST(CompressionRemover, ShortWrappedLookingStreamsAreNeverInflated) {
  // The 8 signature bytes and 3 more: too short to be taken as wrapped.
  const std::string stream = Wrapped("abc").substr(0, 11);
  CollectingReceiver out;
  CompressionRemover remover(out);
  Push(remover, stream, 1);
  EXPECT_EQ(out.data, stream);
}

TEST(CompressionRemover, ABrokenZlibStreamAfterTheSignatureFails) {
  std::string corrupt = Wrapped("some content to spoil");
  // Index 12 is the first byte of the zlib stream. Its low four bits name the method, which is 8
  // for deflate, and here they become 1.
  corrupt[12] = '\x01';
  CollectingReceiver out;
  CompressionRemover remover(out);
  EXPECT_THROW(Push(remover, corrupt, 0), ZlibError);

  const std::string cut = Wrapped(TestSupport::PatternBytes(5000, 9)).substr(0, 200);
  CollectingReceiver cutOut;
  CompressionRemover cutRemover(cutOut);
  EXPECT_THROW(Push(cutRemover, cut, 0), ZlibError);
  // The end must not be passed on, or the output would take the part it got for a whole stream.
  EXPECT_EQ(cutOut.ends, 0);
}

TEST(CompressionRemover, TheOutputLimitBoundsTheInflatedBytes) {
  // A run of one letter deflates to very little, so the limit has to count the bytes that come
  // out.
  const std::string wrapped = Wrapped(std::string(1 << 20, 'z'));
  CollectingReceiver out;
  CompressionRemover remover(out, 4096);
  EXPECT_THROW(Push(remover, wrapped, 0), ZlibOutputLimitExceeded);
  EXPECT_LE(out.data.size(), 4096u);
}

TEST(CompressionRemover, OneRemoverServesStreamsOneAfterTheOther) {
  const std::string wrapped = Wrapped("first");
  CollectingReceiver out;
  CompressionRemover remover(out);
  Push(remover, wrapped, 0);
  EXPECT_EQ(out.data, "first");
  out.data.clear();
  // Start has to make the remover decide afresh; leftover state would send these plain bytes to
  // the inflater.
  Push(remover, "plain after wrapped", 3);
  EXPECT_EQ(out.data, "plain after wrapped");
  out.data.clear();
  Push(remover, Wrapped("second"), 2);
  EXPECT_EQ(out.data, "second");
}

} // namespace
