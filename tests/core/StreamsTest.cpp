/*
 * Checks the push side of the streams, where a producer calls Start, then Receive for pieces of
 * data, then ReceiveEnd. Receivers are chained: LineMaker turns bytes into line events for a
 * LineReceiver, which may build a list or join the lines again, and a DataFilter can sit between
 * the input and its receiver. Recording receivers defined here log the calls, so that tests can
 * compare order, positions and piece sizes as well as content. Many cases cut the same input
 * differently, because state such as a pending carriage return or a partly read number must
 * survive from one Receive to the next.
 */
#include "core/Streams.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "support/StreamTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

using TestSupport::TrickleReader;

// Logs every call as a short token: S<p>, R[text], B<first>-<last>, E<p>.
class RecordingLineReceiver : public LineReceiver {
public:
  void Start(unsigned long long p) override { log.push_back("S" + std::to_string(p)); }
  void Receive(ConstData piece) override { log.push_back("R[" + Str(piece) + "]"); }
  // The last position is one past the break, so \r\n starting at 1 is logged as B1-3 and a lone \n
  // there as B1-2.
  void ReceiveLineBreak(Range<unsigned long long> r) override {
    log.push_back("B" + std::to_string(r.first) + "-" + std::to_string(r.last));
  }
  void ReceiveEnd(unsigned long long p) override { log.push_back("E" + std::to_string(p)); }

  std::string Joined() const {
    std::string s;
    for (const auto& e : log)
      s += (s.empty() ? "" : " ") + e;
    return s;
  }
  // Adjacent pieces of one line merged, so logs of differently chunked input compare equal.
  std::string Merged() const {
    std::vector<std::string> merged;
    for (const auto& e : log) {
      // Drops the closing bracket of the earlier token and the "R[" of the new one: R[ab] and
      // R[cd] become R[abcd]. A break between them stops the merge, as it is then the last token.
      if (e[0] == 'R' && !merged.empty() && merged.back()[0] == 'R')
        merged.back() = merged.back().substr(0, merged.back().size() - 1) + e.substr(2);
      else
        merged.push_back(e);
    }
    std::string s;
    for (const auto& e : merged)
      s += (s.empty() ? "" : " ") + e;
    return s;
  }

  std::vector<std::string> log;
};

// Each string becomes one Receive call, so the list decides where the input is cut, and an empty
// string makes an empty call.
std::string Lines(const std::vector<std::string>& pieces) {
  RecordingLineReceiver lines;
  LineMaker maker(lines);
  maker.Start();
  for (const auto& p : pieces)
    maker.Receive(ConstData(p.data(), static_cast<uint32_t>(p.size())));
  maker.ReceiveEnd();
  return lines.Joined();
}

TEST(LineMakerTest, ReportsPiecesAndBreaksWithStreamPositions) {
  struct Case {
    std::vector<std::string> pieces;
    const char* expected;
  };
  // Only \r followed by \n forms one break; \n\r and \r\r are two. In the first case the \r at 1
  // waits for the next piece, whose \n completes the break 1-3. An empty piece in between must not
  // settle the waiting \r, or the break 0-2 would split into 0-1 and 1-2.
  const Case cases[] = {
      {{"a\r", "\nb"}, "S0 R[a] B1-3 R[b] E4"},
      {{"\n\r"}, "S0 B0-1 B1-2 E2"},
      {{"\r\r"}, "S0 B0-1 B1-2 E2"},
      {{"\n\n"}, "S0 B0-1 B1-2 E2"},
      {{"\r\n"}, "S0 B0-2 E2"},
      {{"\r", "", "\n"}, "S0 B0-2 E2"},
      {{}, "S0 E0"},
      {{"", ""}, "S0 E0"},
      {{"x\r"}, "S0 R[x] B1-2 E2"},
      {{"ab", "cd\r\n", "e"}, "S0 R[ab] R[cd] B4-6 R[e] E7"},
      {{"a\n\nb"}, "S0 R[a] B1-2 B2-3 R[b] E4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Lines(c.pieces), c.expected) << "pieces: " << c.pieces.size();
}

TEST(LineMakerTest, TrailingCarriageReturnIsReportedOnlyAtTheEnd) {
  RecordingLineReceiver lines;
  LineMaker maker(lines);
  maker.Start();
  maker.Receive(ConstData("x\r"));
  // The \r may be the first half of a \r\n, so its range is not known until another byte or the
  // end arrives.
  EXPECT_EQ(lines.Joined(), "S0 R[x]");
  maker.ReceiveEnd();
  EXPECT_EQ(lines.Joined(), "S0 R[x] B1-2 E2");
}

TEST(LineMakerTest, LineFeedIsReportedWithoutWaitingForTheNextByte) {
  // A request head that ends a read must complete in that read.
  RecordingLineReceiver lines;
  LineMaker maker(lines);
  maker.Start();
  maker.Receive(ConstData("a\r\n\r\n"));
  EXPECT_EQ(lines.Joined(), "S0 R[a] B1-3 B3-5");
  maker.Receive(ConstData("b\n"));
  EXPECT_EQ(lines.Joined(), "S0 R[a] B1-3 B3-5 R[b] B6-7");
  // This \r is at position 7 and stays pending, so the log does not change.
  maker.Receive(ConstData("\r"));
  EXPECT_EQ(lines.Joined(), "S0 R[a] B1-3 B3-5 R[b] B6-7");
}

TEST(LineMakerTest, StartAtPositionShiftsEveryPosition) {
  RecordingLineReceiver lines;
  LineMaker maker(lines);
  // The "a" is at 100, the \r\n split over two pieces at 101 and 102, "b" at 103 and the last \n
  // at 104, so the end is 105.
  maker.Start(100);
  maker.Receive(ConstData("a\r"));
  maker.Receive(ConstData("\nb\n"));
  maker.ReceiveEnd();
  EXPECT_EQ(lines.Joined(), "S100 R[a] B101-103 R[b] B104-105 E105");
}

TEST(LineMakerTest, RestartForgetsPendingBreak) {
  RecordingLineReceiver lines;
  LineMaker maker(lines);
  maker.Start();
  maker.Receive(ConstData("a\r"));
  // A new Start without a ReceiveEnd drops the waiting \r unreported. The \n that follows is then
  // a break of its own at 0-1, not the second half of a pair.
  maker.Start();
  maker.Receive(ConstData("\nb"));
  maker.ReceiveEnd();
  EXPECT_EQ(lines.Joined(), "S0 R[a] S0 B0-1 R[b] E2");
}

TEST(LineMakerTest, ChunkingNeverChangesTheLines) {
  const std::string text = "ab\r\ncd\n\re\r\rf\n\ng\r";
  const std::string whole = [&] {
    RecordingLineReceiver lines;
    LineMaker maker(lines);
    StartReceiveAndEnd(maker, ConstData(text.data(), static_cast<uint32_t>(text.size())));
    return lines.Merged();
  }();
  EXPECT_EQ(whole, "S0 R[ab] B2-4 R[cd] B6-7 B7-8 R[e] B9-10 B10-11 R[f] B12-13 B13-14 R[g] B15-16 E16");
  // Tries each pair of cuts with i <= j. That includes empty pieces at the front, in the middle
  // and at the end, and cuts inside \r\n. Cuts inside a word produce extra R tokens, hence the
  // comparison of merged logs.
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      RecordingLineReceiver lines;
      LineMaker maker(lines);
      maker.Start();
      maker.Receive(ConstData(text.data(), static_cast<uint32_t>(i)));
      maker.Receive(ConstData(text.data() + i, static_cast<uint32_t>(j - i)));
      maker.Receive(ConstData(text.data() + j, static_cast<uint32_t>(text.size() - j)));
      maker.ReceiveEnd();
      ASSERT_EQ(lines.Merged(), whole) << "split at " << i << " and " << j;
    }
  }
}

std::vector<std::string> ListOf(const char* text) {
  // The old entry shows that starting the list maker empties the list; otherwise "stale" would
  // lead each result.
  std::vector<CopiedUString<UTF8>> list{CopiedUString<UTF8>(U8("stale"))};
  LineListMaker listMaker(list);
  LineMaker maker(listMaker);
  StartReceiveAndEnd(maker, ConstData(text, static_cast<uint32_t>(std::char_traits<char>::length(text))));
  std::vector<std::string> result;
  for (const auto& line : list)
    result.push_back(EncodingCast<std::string>(line.Ref()));
  return result;
}

// The number of lines is the number of breaks plus one: "a\nb\n" has two breaks and gives three
// lines, the last one empty, and empty input gives one empty line.
TEST(LineListMakerTest, EveryBreakEndsALineAndTheEndAlwaysAddsOne) {
  EXPECT_EQ(ListOf("a\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(ListOf(""), (std::vector<std::string>{""}));
  EXPECT_EQ(ListOf("one\r\ntwo"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ListOf("\n"), (std::vector<std::string>{"", ""}));
}

TEST(LineListMakerTest, TextAppendsToTheCurrentLine) {
  std::vector<CopiedUString<UTF8>> list;
  LineListMaker maker(list);
  maker.Start(0);
  maker.Receive(ConstData("ab"));
  maker.Receive(U8("cd"));
  // The positions do not match the four bytes received. The list is built from the order of the
  // calls, not from these numbers.
  maker.ReceiveLineBreak({2, 3});
  maker.ReceiveEnd(3);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Ref(), U8("abcd"));
  EXPECT_TRUE(list[1].IsEmpty());
}

TEST(LineFlattenerTest, JoinsLinesWithTheSeparator) {
  struct Case {
    ConstData separator;
    const char* expected;
  };
  // The input below has three breaks, \n, \r\n and a lone \r. The last two enclose an empty line,
  // which is why two separators stand between "b" and "c".
  const Case cases[] = {
      {LineFlattener::crlf, "a\r\nb\r\n\r\nc"}, {LineFlattener::space, "a b  c"},
      {LineFlattener::nothing, "abc"},          {LineFlattener::lf, "a\nb\n\nc"},
      {LineFlattener::cr, "a\rb\r\rc"},
  };
  for (const auto& c : cases) {
    std::string out;
    StringReceiver collector(out);
    LineFlattener flattener;
    LineMaker maker(flattener(c.separator, collector));
    StartReceiveAndEnd(maker, ConstData("a\nb\r\n\rc"));
    EXPECT_EQ(out, c.expected);
  }
}

// Compares the target with its earlier value, so a number equal to that value counts as no change.
// Start from a value that no input produces, such as 12345.
bool ReadsAs(const std::vector<std::string>& pieces, uint32_t& target) {
  const uint32_t before = target;
  IntegerMaker maker(target);
  maker.Start();
  for (const auto& p : pieces)
    maker.Receive(ConstData(p.data(), static_cast<uint32_t>(p.size())));
  maker.ReceiveEnd();
  return target != before;
}

TEST(IntegerMakerTest, ReadsDecimalOrLeavesTheTargetUnchanged) {
  struct Case {
    std::vector<std::string> pieces;
    bool sets;
    uint32_t value;
  };
  // Blanks are skipped even between digits, so " 4 2 " reads as 42. 4294967295 is the largest
  // 32-bit value, and one more must fail rather than wrap to 0. The last case needs the overflow
  // check to work across pieces: 429496729 * 10 + 6 is 4294967296.
  const Case cases[] = {
      {{" 4 2 "}, true, 42},
      {{"4", "2"}, true, 42},
      {{"\t7\t"}, true, 7},
      {{"0"}, true, 0},
      {{"4294967295"}, true, 4294967295u},
      {{"42x"}, false, 0},
      {{"x42"}, false, 0},
      {{"-1"}, false, 0},
      {{}, false, 0},
      {{"  "}, false, 0},
      {{"4294967296"}, false, 0},
      {{"42949672950"}, false, 0},
      {{"429496729", "6"}, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t target = 12345;
    ReadsAs(c.pieces, target);
    if (c.sets)
      EXPECT_EQ(target, c.value) << c.pieces.size();
    else
      EXPECT_EQ(target, 12345u) << (c.pieces.empty() ? "" : c.pieces[0]);
  }
}

TEST(Uint64MakerTest, AgreesWithFromCharsOnDigitRuns) {
  // The values around 18446744073709551615 test the 64-bit limit from both sides. The long run of
  // leading zeros shows that the number of digits alone must not count as overflow.
  const char* const texts[] = {"0",
                               "7",
                               "18446744073709551615",
                               "18446744073709551616",
                               "99999999999999999999",
                               "4294967296",
                               "000000000000000000000042",
                               "1844674407370955161",
                               "12 34",
                               "1x",
                               "",
                               " ",
                               "-1"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string digits;
    bool other = false;
    for (const char* p = text; *p != 0; ++p) {
      // The maker skips blanks but from_chars does not, so they are removed before the reference
      // parse: "12 34" is compared as 1234.
      if (*p == ' ' || *p == '\t')
        continue;
      if (*p < '0' || *p > '9')
        other = true;
      digits += *p;
    }
    unsigned long long expected = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    // from_chars succeeds on a leading run of digits, reading "1x" as 1, so the whole text must
    // also have been consumed. It reports an error for empty input and for values that are too
    // large.
    const bool valid =
        !other && !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size();
    // Whole and one byte at a time read the same.
    for (bool bytewise : {false, true}) {
      // A rejected text must leave this starting value in place, which none of the texts produces.
      unsigned long long target = 12345;
      Uint64Maker maker(target);
      maker.Start();
      if (bytewise) {
        for (const char* p = text; *p != 0; ++p)
          maker.Receive(ConstData(p, 1u));
      } else {
        maker.Receive(ConstData(text, static_cast<uint32_t>(std::strlen(text))));
      }
      maker.ReceiveEnd();
      EXPECT_EQ(target, valid ? expected : 12345ull);
    }
  }
}

TEST(DataTeeTest, PassesEveryCallToBothInOrder) {
  std::vector<std::string> log;
  class Logging : public DataReceiver {
  public:
    Logging(std::vector<std::string>& log, const char* name) : log_(log), name_(name) {}
    void Start() override { log_.push_back(name_ + "S"); }
    void Receive(ConstData bytes) override { log_.push_back(name_ + Str(bytes)); }
    void ReceiveEnd() override { log_.push_back(name_ + "E"); }
    using DataReceiver::Receive;

  private:
    std::vector<std::string>& log_;
    std::string name_;
  } a(log, "a"), b(log, "b");
  DataTee<2> tee;
  // Calling the tee binds both receivers. Each call reaches a and then b before the next call
  // starts, so the log alternates instead of holding all of a's calls first.
  StartReceiveAndEnd(tee(a, b), ConstData("x"));
  EXPECT_EQ(log, (std::vector<std::string>{"aS", "bS", "ax", "bx", "aE", "bE"}));
}

TEST(IntegerMakerTest, StartForgetsAnEarlierFailureAndUnboundTargetIsLeftAlone) {
  uint32_t target = 1;
  IntegerMaker maker(target);
  StartReceiveAndEnd(maker, ConstData("bad"));
  EXPECT_EQ(target, 1u);
  StartReceiveAndEnd(maker, ConstData("9"));
  EXPECT_EQ(target, 9u);
  // The empty call unbinds the target: the 5 is still parsed but has nowhere to go, so target
  // keeps the 9.
  StartReceiveAndEnd(maker(), ConstData("5"));
  EXPECT_EQ(target, 9u);
}

TEST(IntegerMakerTest, UnboundItKeepsTheValueAndWhetherItWasClean) {
  IntegerMaker maker;
  const std::pair<const char*, bool> cases[] = {
      {"1 2", true}, {"12x", false}, {"", false}, {"4294967296", false}};
  // One maker serves all cases, so the result of an earlier run must not leak into the next: "12x"
  // has to fail right after a valid "1 2".
  for (const auto& [text, valid] : cases) {
    StartReceiveAndEnd(maker, ConstData(text, static_cast<uint32_t>(std::strlen(text))));
    EXPECT_EQ(maker.IsValid(), valid) << text;
  }
  StartReceiveAndEnd(maker, ConstData("4294967295"));
  ASSERT_TRUE(maker.IsValid());
  EXPECT_EQ(maker.Value(), 4294967295u);
}

TEST(BufferFillerTest, FillsFromTheStartAndRefusesDataAfterTheEnd) {
  unsigned char storage[4];
  Buffer buffer(Data(storage, sizeof storage));
  BufferFiller filler(buffer, DataFilter::copy);
  filler.Start();
  filler.Receive(ConstData("ab"));
  // Two bytes are free, so "cd" is stored and "ef" is dropped without an exception.
  filler.Receive(ConstData("cdef")); // only what fits
  EXPECT_EQ(Str(buffer.Written()), "abcd");
  filler.Receive(ConstData("g")); // full: dropped
  EXPECT_EQ(Str(buffer.Written()), "abcd");
  filler.ReceiveEnd();
  // ReceiveEnd releases the buffer. Data after it is an error in the call order and throws, unlike
  // data for a buffer that is merely full.
  EXPECT_THROW(filler.Receive(ConstData("x")), NullBufferFiller);
  EXPECT_EQ(Str(buffer.Written()), "abcd");

  // Binding the buffer again makes the filler usable, and filling restarts at the front, so "z"
  // replaces "abcd" instead of meeting a full buffer.
  filler(buffer, DataFilter::copy).Start();
  filler.Receive(ConstData("z"));
  EXPECT_EQ(Str(buffer.Written()), "z");
  BufferFiller unset;
  EXPECT_THROW(unset.Receive(ConstData("x")), NullBufferFiller);
}

// Records the length of each piece, zero lengths included, so that tests can tell how the output
// was cut as well as what it contained.
class PieceSizes : public DataReceiver {
public:
  void Start() override { ++starts; }
  void Receive(ConstData d) override {
    sizes.push_back(d.Length());
    bytes += Str(d);
  }
  void ReceiveEnd() override { ++ends; }
  using DataReceiver::Receive;

  int starts = 0, ends = 0;
  std::vector<uint32_t> sizes;
  std::string bytes;
};

TEST(DataFiltererTest, CopyPassesInputOnInPiecesOf1024Bytes) {
  std::string input(2500, '\0');
  // Because 7 is odd, the bytes run through all 256 values before repeating, so zero bytes and
  // bytes above 127 are covered too.
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<char>(i * 7);
  PieceSizes out;
  StartReceiveAndEnd(out, ConstData(input.data(), static_cast<uint32_t>(input.size())), DataFilter::copy);
  EXPECT_EQ(out.sizes, (std::vector<uint32_t>{1024, 1024, 452}));
  EXPECT_EQ(out.bytes, input);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
}

// Holds everything until the end, then gives it out doubled in 1024-byte flushes.
class HoldingFilter : public DataFilter {
public:
  // Consumes all the input and writes nothing. The Advance is what counts as progress here;
  // without it the input would stay unread, as with StuckFilter below.
  void operator()(ConstBuffer& in, Buffer&) override {
    const ConstData rest = in.Remaining();
    held += Str(rest) + Str(rest);
    in.Advance(rest.Length());
  }
  // Also true before any input, when both sides are 0, so an unused filter has nothing to flush.
  bool Flushed() const override { return given == held.size(); }
  void Flush(Buffer& out) override {
    // Gives what fits in this output, and given remembers the place for the next call: 3000 held
    // bytes leave as 1024, 1024 and 952.
    const size_t n = std::min<size_t>(out.FreeLength(), held.size() - given);
    out << ConstData(held.data() + given, static_cast<uint32_t>(n));
    given += n;
  }
  std::string held;
  size_t given = 0;
};

TEST(DataFiltererTest, FlushesUntilTheFilterHoldsNothing) {
  const std::string input(1500, 'q');
  HoldingFilter filter;
  PieceSizes out;
  StartReceiveAndEnd(out, ConstData(input.data(), static_cast<uint32_t>(input.size())), filter);
  // Receive passes on the empty outputs too; the 3000 held bytes come out at the end.
  EXPECT_EQ(out.sizes, (std::vector<uint32_t>{0, 1024, 1024, 952}));
  EXPECT_EQ(out.bytes, std::string(3000, 'q'));
}

TEST(DataFiltererTest, RopeGoesThroughPieceByPiece) {
  const auto rope = MakeRope("ab", "", "cd");
  PieceSizes out;
  StartReceiveAndEnd(out, rope.Reference(), DataFilter::copy);
  EXPECT_EQ(out.bytes, "abcd");
  EXPECT_EQ(out.sizes, (std::vector<uint32_t>{2, 2})); // the empty piece makes no filter call
}

// Neither reads input nor writes output, so calling it again could never finish the input.
class StuckFilter : public DataFilter {
public:
  void operator()(ConstBuffer&, Buffer&) override {}
};

// Inherits the copying call, so its input does get through, but it claims to hold more data
// forever.
class EndlessFlushFilter : public DataFilter {
public:
  bool Flushed() const override { return false; }
};

TEST(DataFiltererTest, FilterThatMakesNoProgressThrowsInsteadOfSpinning) {
  PieceSizes out;
  StuckFilter stuck;
  EXPECT_THROW(StartReceiveAndEnd(out, ConstData("abc"), stuck), FilterMadeNoProgress);
  EndlessFlushFilter endless;
  EXPECT_THROW(StartReceiveAndEnd(out, ConstData("abc"), endless), FilterMadeNoProgress);
  // These bytes come from the second run alone, since StuckFilter writes nothing and
  // EndlessFlushFilter fails only once the copying is done.
  EXPECT_EQ(out.bytes, "abc"); // the pieces before the failure went through
}

class CountingFilter : public DataFilter {
public:
  void operator()(ConstBuffer& in, Buffer& out) override {
    ++calls;
    // Leaves the work to the base class, which copies, so the filter counts its calls without
    // changing the data.
    DataFilter::operator()(in, out);
  }
  using DataFilter::operator();
  int calls = 0;
};

TEST(DataFilterTest, NonVirtualCallsSkipTheFilterWhenThereIsNothingToDo) {
  CountingFilter f;
  unsigned char storage[8];
  f(ConstData(), Data(storage, sizeof storage));
  f(ConstData("ab"), Data());
  // Two equal pointers make an empty span, so this call has neither input nor room.
  Buffer empty(Data(storage, storage));
  f(ConstData(), empty);
  EXPECT_EQ(f.calls, 0);

  Buffer out(Data(storage, sizeof storage));
  f(ConstData("abc"), out);
  EXPECT_EQ(Str(out.Written()), "abc");
  ConstBuffer in(ConstData("defghijklm"));
  // Four bytes of room: the filter takes "defg" and the rest stays unread in the input buffer,
  // where a later call could continue.
  f(in, Data(storage, 4));
  EXPECT_EQ(Str(in.Read()), "defg");
  EXPECT_EQ(f.calls, 2);
}

TEST(ApplyFilterTest, ReturnsTheFilteredBytesAndText) {
  HoldingFilter f1;
  // This filter gives out nothing until it is flushed, so the result also shows that ApplyFilter
  // flushes after the last input.
  EXPECT_EQ(ApplyFilter(ConstData("xy"), f1), "xyxy");
  HoldingFilter f2;
  AutoUString<UTF8> text = ApplyFilter(U8("h\xC3\xA9"), f2);
  EXPECT_EQ(text.Ref(), U8("h\xC3\xA9h\xC3\xA9"));
}

TEST(DataReaderTest, DefaultSpanReadFillsOrThrowsNoMoreData) {
  unsigned char span[5] = {};
  TrickleReader reader("abcdefg", 2);
  reader >> Data(span, sizeof span);
  EXPECT_EQ(Str(ConstData(span, sizeof span)), "abcde");
  // Five bytes at no more than two a read take three reads, of 2, 2 and 1 bytes.
  EXPECT_EQ(reader.reads, 3);

  unsigned char rest[4] = {};
  // Two bytes are left for a span of four. This default span read has already stored and consumed
  // them when it throws, unlike ConstDataReader, whose failed span read consumes nothing.
  EXPECT_THROW(reader >> Data(rest, sizeof rest), NoMoreData);
  EXPECT_EQ(Str(ConstData(rest, 2)), "fg"); // what was read stays

  // Finished: an empty span returns at once, any other throws.
  const int reads = reader.reads;
  EXPECT_NO_THROW(reader >> Data(rest, rest));
  EXPECT_THROW(reader >> Data(rest, 1), NoMoreData);
  // Neither call on the finished reader went to the source for data.
  EXPECT_EQ(reader.reads, reads);
  EXPECT_TRUE(reader.Unfinished() == false);
}

TEST(DataReaderTest, EmptyReaderGivesNothing) {
  DataReader& empty = DataReader::Empty();
  EXPECT_TRUE(empty.Finished());
  unsigned char byte = 0;
  Buffer b(Data(&byte, 1));
  // A read into a Buffer at the end of the data writes nothing and does not throw; the span read
  // below, which must be filled, does.
  empty >> b;
  EXPECT_EQ(b.WrittenLength(), 0u);
  EXPECT_NO_THROW(empty >> Data(&byte, &byte));
  EXPECT_THROW(empty >> Data(&byte, 1), NoMoreData);
}

TEST(CollectorsTest, AppendersAndStringReceiver) {
  std::vector<unsigned char> vec{1, 2};
  VectorAppender appender(vec);
  StartReceiveAndEnd(appender, ConstData("\x03\x04"));
  // The appender keeps what the vector held before Start, whereas StringReceiver below clears its
  // string at that point.
  EXPECT_EQ(vec, (std::vector<unsigned char>{1, 2, 3, 4}));

  std::string s = "old";
  StringReceiver collector(s);
  StartReceiveAndEnd(collector, ConstData("new"));
  EXPECT_EQ(s, "new");
  collector.Start();
  EXPECT_EQ(s, "");

  PieceSizes inner;
  DataAppender splice(inner);
  StartReceiveAndEnd(splice, ConstData("ab"));
  // Start and ReceiveEnd are held back and only the bytes pass, so data can be spliced into a
  // stream that the inner receiver has already begun.
  EXPECT_EQ(inner.starts, 0);
  EXPECT_EQ(inner.ends, 0);
  EXPECT_EQ(inner.bytes, "ab");
}

TEST(DataReceiverTest, RopeReceiveCallsOncePerPieceEmptyOnesIncluded) {
  const auto rope = MakeRope("ab", "", "c");
  PieceSizes out;
  DataReceiver& r = out;
  r.Receive(rope.Reference());
  // The empty piece arrives as a call of length 0, whereas a rope sent through a filter skips it
  // and gives the sizes 2 and 2.
  EXPECT_EQ(out.sizes, (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(out.bytes, "abc");
  r << ConstData("d") << ConstData("e");
  EXPECT_EQ(out.bytes, "abcde");
}

TEST(IgnoreTest, IgnoringMessageReceiverHandsOutTheIgnoringReceivers) {
  // Compares addresses, so the ignoring message receiver must hand out the shared ignoring objects
  // themselves and not new ones of the same kind.
  EXPECT_EQ(&MessageReceiver::Ignore().StartField(0, ConstData("a")), &DataReceiver::Ignore());
  EXPECT_EQ(&MessageReceiver::Ignore().StartBody(0), &LineReceiver::Ignore());
}

} // namespace
