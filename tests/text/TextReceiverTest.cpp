/*
 * Drives text receivers through their protocol of Start, any number of Receive calls and
 * ReceiveEnd, and checks what reaches the far end. A builder collects the runs into one string;
 * the other receivers stand in front of it and join several streams, hand the finished text to a
 * string variable, or label raw bytes with an encoding. Stages hold references to the next one, so
 * the target is declared first and outlives them.
 */
#include "text/TextReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

UStringRef<UTF16> U16(const char16_t* text) {
  return EncodingCast<UStringRef<UTF16>>(text);
}

TEST(UStringBuilderTest, CollectsAStreamAndStartDiscardsTheLastOne) {
  UStringBuilder<UTF8> builder;
  StartReceiveAndEnd<UTF8>(builder, U8("first"), UTF8());
  EXPECT_EQ(builder.Text().Ref(), U8("first"));

  builder.Start(UTF8());
  EXPECT_TRUE(builder.Text().IsEmpty());
  builder.Receive(U8("ab"));
  builder.Receive(ConstArrayOf<unsigned char>());
  builder.Receive(U8("cd"));
  builder.ReceiveEnd();
  EXPECT_EQ(builder.Text().Ref(), U8("abcd"));

  // Finish hands over the collected string and leaves the builder empty, so a second call would
  // not give the same text again.
  AutoUString<UTF8> taken = builder.Finish();
  EXPECT_EQ(taken.Ref(), U8("abcd"));
  EXPECT_TRUE(builder.Text().IsEmpty());

  builder.Start(UTF8());
  builder.ReceiveEnd();
  EXPECT_TRUE(builder.Text().IsEmpty());
}

TEST(UStringBuilderTest, CapacityFollowsTheHintAndGrowsByDoubling) {
  struct Case {
    uint32_t hint;
    uint32_t capacityAtStart;
  };
  // The hint is a lower bound that is itself raised to 64: hints of 10 and 0 both start at 64
  // units, while 100 is taken as it is.
  const Case cases[] = {{256, 256}, {64, 64}, {10, 64}, {0, 64}, {100, 100}};
  for (const auto& c : cases) {
    UStringBuilder<UTF16> builder;
    builder.SetCapacityHint(c.hint);
    builder.Start(UTF16());
    EXPECT_EQ(builder.Text().CapacityInUnits(), c.capacityAtStart) << c.hint;
  }

  // Growth starts from the size, not the capacity. Doubling 64 would give 128, but the second run
  // leads to 80, twice the 40 units held; the third needs 120 and gets 160.
  UStringBuilder<UTF16> builder(64);
  builder.Start(UTF16());
  const std::u16string chunk(40, u'x');
  const ConstArrayOf<char16_t> units(chunk.data(), chunk.data() + chunk.size());
  builder.Receive(units); // 40: inline
  EXPECT_EQ(builder.Text().CapacityInUnits(), 64u);
  builder.Receive(units); // 80: twice the old size
  EXPECT_EQ(builder.Text().CapacityInUnits(), 80u);
  builder.Receive(units); // 120: twice 80
  EXPECT_EQ(builder.Text().CapacityInUnits(), 160u);
  EXPECT_EQ(builder.Text().SizeInUnits(), 120u);
}

TEST(UStringBuilderTest, SizeOfReceivedBytesCountsUnitWidth) {
  UStringBuilder<UTF16> b16;
  b16.Start(UTF16());
  b16.Receive(U16(u"0123456789"));
  // The argument counts as if it had arrived too: (10 + 3) units of 2 bytes make 26. Asking does
  // not store it, as the two UTF-8 calls below show: 13 for three more bytes, then 12 for two.
  EXPECT_EQ(b16.SizeOfReceivedBytes(U16(u"abc")), 26u);

  UStringBuilder<UTF8> b8;
  b8.Start(UTF8());
  b8.Receive(U8("0123456789"));
  EXPECT_EQ(b8.SizeOfReceivedBytes(U8("abc")), 13u);
  EXPECT_EQ(b8.SizeOfReceivedBytes(ConstData("ab")), 12u);

  UStringBuilder<UTF32> b32;
  b32.Start(UTF32());
  const uint32_t units[] = {1, 2};
  EXPECT_EQ(b32.SizeOfReceivedBytes(ConstArrayOf<uint32_t>(units, units + 2)), 8u);

  // A receiver that does not override the size query answers 0, so 0 can also mean that the size
  // is unknown.
  class Plain : public UTextReceiver<UTF8> {
  } base;
  EXPECT_EQ(base.SizeOfReceivedBytes(U8("abc")), 0u);
}

TEST(UStringBuilderTest, NamedEncodingTextCarriesItsEncoding) {
  const IANANamedTextEncoding latin(ConstData("ISO-8859-1"));
  UStringBuilder<IANANamedTextEncoding> builder;
  UStringRef<IANANamedTextEncoding> text =
      EncodingCast<UStringRef<IANANamedTextEncoding>>(ConstData("caf\xE9"));
  StartReceiveAndEnd<IANANamedTextEncoding>(builder, text, latin);
  AutoUString<IANANamedTextEncoding> result = builder.Finish();
  EXPECT_EQ(result.SizeInUnits(), 4u);
  EXPECT_EQ(MakeString(result.Encoding().Name()), "ISO-8859-1");
}

// Records calls as tokens.
class Recorder : public UTextReceiver<UTF8> {
public:
  void Start(const UTF8&) override { log += "S"; }
  void Receive(ConstArrayOf<unsigned char> a) override {
    // The run has no terminator, so the string is built from pointer and size.
    log += "R[" + std::string(reinterpret_cast<const char*>(a.begin()), a.Size()) + "]";
  }
  void ReceiveEnd() override { log += "E"; }
  std::string log;
};

TEST(UTextConcatenatorTest, ForwardsUnitsOnly) {
  Recorder target;
  UTextConcatenator<UTF8> joiner(target);
  StartReceiveAndEnd<UTF8>(joiner, U8("ab"), UTF8());
  StartReceiveAndEnd<UTF8>(joiner, U8("cd"), UTF8());
  // Neither S nor E is in the log: the joiner swallows the Start and ReceiveEnd of both streams.
  // The final receiver therefore has to be started and ended by its owner, or it would not see a
  // complete stream.
  EXPECT_EQ(target.log, "R[ab]R[cd]");
  EXPECT_EQ(joiner.SizeOfReceivedBytes(U8("x")), 0u);

  // Typical use: the owner starts and ends the final receiver once.
  UStringBuilder<UTF8> result;
  result.Start(UTF8());
  joiner(result);
  StartReceiveAndEnd<UTF8>(joiner, U8("one "), UTF8());
  StartReceiveAndEnd<UTF8>(joiner, U8("two"), UTF8());
  result.ReceiveEnd();
  EXPECT_EQ(result.Text().Ref(), U8("one two"));
}

TEST(UStringReceiverTest, DeliversTheWholeStreamAtTheEnd) {
  CopiedUString<UTF8> copied(U8("old"));
  UStringReceiver<CopiedUString<UTF8>> toCopied(copied);
  toCopied.Start(UTF8());
  toCopied.Receive(U8("new "));
  toCopied.Receive(U8("text"));
  EXPECT_EQ(copied.Ref(), U8("old")); // only at the end
  toCopied.ReceiveEnd();
  EXPECT_EQ(copied.Ref(), U8("new text"));
  // The text has moved on to the target, so the builder is empty and holds no second copy.
  EXPECT_TRUE(toCopied.Builder().Text().IsEmpty());

  AutoUString<UTF8> automatic;
  UStringReceiver<AutoUString<UTF8>> toAuto;
  StartReceiveAndEnd<UTF8>(toAuto(automatic), U8("seized"), UTF8());
  EXPECT_EQ(automatic.Ref(), U8("seized"));
}

TEST(UStringReceiverTest, PassesTheStreamThroughItsInnerReceiver) {
  // An inner stage that upper-cases ASCII on its way to the builder.
  class Upper : public UTextReceiver<UTF8> {
  public:
    explicit Upper(UTextReceiver<UTF8>& next) : next_(next) {}
    void Start(const UTF8& e) override { next_.Start(e); }
    void Receive(ConstArrayOf<unsigned char> a) override {
      std::string s(reinterpret_cast<const char*>(a.begin()), a.Size());
      for (auto& c : s)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      next_.Receive(EncodingCast<UStringRef<UTF8>>(s));
    }
    void ReceiveEnd() override { next_.ReceiveEnd(); }

  private:
    UTextReceiver<UTF8>& next_;
  };
  CopiedUString<UTF8> target;
  UStringReceiver<CopiedUString<UTF8>> receiver(target);
  Upper upper(receiver.Builder());
  // From here the stream runs receiver, upper, builder, and at the end into target. Upper has to
  // pass on Start and ReceiveEnd as well as the units, since the builder behind it sees the stream
  // only through these calls.
  receiver.SetInner(upper);
  StartReceiveAndEnd<UTF8>(receiver, U8("shout"), UTF8());
  EXPECT_EQ(target.Ref(), U8("SHOUT"));
}

TEST(TextEncodingDataLabellerTest, BytesBecomeTextUnchanged) {
  UStringBuilder<USAscii> ascii;
  TextEncodingDataLabeller<USAscii> labeller(ascii);
  StartReceiveAndEnd(labeller, ConstData("a\xFF"
                                         "b"));
  ASSERT_EQ(ascii.Text().SizeInUnits(), 3u);
  EXPECT_EQ(ascii.Text().begin()[1], 0xFF); // only a transcoder would refuse it

  UStringBuilder<UTF8> utf8;
  TextEncodingDataLabeller<UTF8> toUtf8;
  DataReceiver& r = toUtf8(utf8);
  r.Start();
  r << ConstData("x") << ConstData("") << ConstData("yz");
  r.ReceiveEnd();
  EXPECT_EQ(utf8.Text().Ref(), U8("xyz"));

  UStringBuilder<IANANamedTextEncoding> named;
  // Raw bytes carry no encoding name, so the labeller is given one up front and passes it to the
  // builder with Start.
  TextEncodingDataLabeller<IANANamedTextEncoding> toNamed(IANANamedTextEncoding(ConstData("windows-1252")),
                                                          named);
  StartReceiveAndEnd(toNamed, ConstData("\x80"));
  EXPECT_EQ(MakeString(named.Text().Encoding().Name()), "windows-1252");
  EXPECT_EQ(named.Text().SizeInUnits(), 1u);
}

TEST(ConstArrayOfTest, ReversedBoundsAreEmpty) {
  const unsigned char bytes[] = {1, 2, 3};
  // Begin lies two elements after end. The size must come out as 0, not as a negative difference
  // turned into a huge unsigned count.
  ConstArrayOf<unsigned char> reversed(bytes + 2, bytes);
  EXPECT_TRUE(reversed.Empty());
  EXPECT_EQ(reversed.Size(), 0u);
  UStringBuilder<UTF8> builder;
  builder.Start(UTF8());
  builder.Receive(reversed);
  EXPECT_TRUE(builder.Text().IsEmpty());
}

} // namespace
