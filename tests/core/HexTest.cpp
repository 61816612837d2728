/*
 * Tests hex encoding and decoding, both as one-call functions and as filters that stop and resume
 * at arbitrary points. The filters hold state between calls: the encoder keeps a digit that found
 * no room, and the decoder keeps a digit whose partner has not arrived.
 */
#include "core/Hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

TEST(HexEncode, EveryByteAgainstPrintf) {
  std::string all, expected;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    expected += two;
  }
  EXPECT_EQ(HexEncode(Bytes(all)), expected);
  EXPECT_EQ(HexDecode(Bytes(expected)), all);
  std::string upper = expected;
  // Lower and upper case letters lie 32 apart in ASCII; the digits 0-9 are left alone.
  for (char& c : upper)
    if (c >= 'a' && c <= 'f')
      c = static_cast<char>(c - 32);
  EXPECT_EQ(HexDecode(Bytes(upper)), all);
}

TEST(HexEncode, Cases) {
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end it.
  EXPECT_EQ(HexEncode(Bytes(std::string("\x00\xff\x10", 3))), "00ff10");
  EXPECT_EQ(HexEncode(ConstData()), "");
  const AutoUString<UTF8> u = HexEncodeU(Bytes(std::string("\x4a\x4b", 2)));
  EXPECT_EQ(EncodingCast<std::string>(u.Ref()), "4a4b");
}

TEST(HexEncoder, AnOddRoomKeepsTheLastDigitForFlush) {
  HexEncoder encoder;
  const unsigned char in[3] = {0x01, 0xAB, 0xFF};
  ConstBuffer input(ConstData(in, 3u));
  unsigned char room[5];
  Buffer out(Data(room, 5u));
  // Three bytes make six digits but only five fit. The input is still used up, so the last digit
  // is held inside the encoder and Flushed stays false until it is written.
  encoder(input, out);
  EXPECT_EQ(MakeString(out.Written()), "01abf");
  EXPECT_TRUE(input.IsEmpty());
  EXPECT_FALSE(encoder.Flushed());
  unsigned char more[4];
  Buffer rest(Data(more, 4u));
  encoder.Flush(rest);
  EXPECT_EQ(MakeString(rest.Written()), "f");
  EXPECT_TRUE(encoder.Flushed());
}

TEST(HexEncoder, OneByteOfRoomAtATime) {
  // The slowest output possible still gives every digit once, in order.
  HexEncoder encoder;
  const std::string bytes = "\x12\x34\x56";
  ConstBuffer in(Bytes(bytes));
  std::string text;
  // Both conditions are needed: after the input runs out, a digit may still wait for Flush.
  while (!in.IsEmpty() || !encoder.Flushed()) {
    unsigned char one;
    Buffer out(Data(&one, 1u));
    if (in.IsEmpty())
      encoder.Flush(out);
    else
      encoder(in, out);
    text += MakeString(out.Written());
  }
  EXPECT_EQ(text, "123456");
}

TEST(HexDecode, Refusals) {
  EXPECT_EQ(HexDecode(ConstData("4A4b")), "\x4a\x4b");
  EXPECT_EQ(HexDecode(ConstData("")), "");
  // Odd lengths, white space, separators and letters beyond f are refused; nothing is skipped.
  for (const char* bad : {"4A4", "4A 4B", "0g", "4A\n", " 4A", "x", "4A4B-"})
    EXPECT_THROW(HexDecode(ConstData(bad, static_cast<uint32_t>(std::char_traits<char>::length(bad)))),
                 InvalidHexDigit)
        << bad;
}

TEST(HexDecoder, BytesBeforeABadDigitArePassedOn) {
  HexDecoder decoder;
  unsigned char room[8];
  Buffer out(Data(room, 8u));
  ConstBuffer in(ConstData("4142z"));
  EXPECT_THROW(decoder(in, out), InvalidHexDigit);
  EXPECT_EQ(MakeString(out.Written()), "AB");
}

TEST(HexDecoder, APairSplitAcrossPiecesDecodesOnceComplete) {
  const std::string text = "00ff7Ea5";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    HexDecoder decoder;
    std::string got;
    StringReceiver collect(got);
    DataFilterer filterer(collect, decoder);
    filterer.Start();
    filterer.Receive(ConstData(text.data(), static_cast<uint32_t>(cut)));
    // A cut after 3 digits yields 1 byte at once, and the odd digit waits for the next piece.
    EXPECT_EQ(got.size(), cut / 2) << cut;
    filterer.Receive(ConstData(text.data() + cut, static_cast<uint32_t>(text.size() - cut)));
    filterer.ReceiveEnd();
    EXPECT_EQ(got, std::string("\x00\xff\x7e\xa5", 4)) << cut;
  }
}

TEST(Hex, RandomRoundTrips) {
  std::mt19937 gen(3);
  for (int round = 0; round < 50; ++round) {
    // The length may be 0, so the empty round trip can occur too.
    std::string bytes(gen() % 3000, '\0');
    for (char& c : bytes)
      c = static_cast<char>(gen());
    const std::string text = HexEncode(Bytes(bytes));
    ASSERT_EQ(text.size(), 2 * bytes.size());
    EXPECT_EQ(HexDecode(Bytes(text)), bytes);
  }
}

} // namespace
