/*
 * Tests Base64 in both directions, with hand-worked cases for the decoder's tolerance and Python's
 * base64 module as an independent oracle for random data. The oracle tests write numbered input
 * files to a temporary directory, run python3 once through the shell and read the numbered results
 * back, so they need python3 on the path. The streaming decoder is also driven directly, with its
 * input cut at every position and with very small outputs, to show that its state survives between
 * calls.
 */
#include "core/Base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

std::string Decoded(const std::string& text) {
  const std::vector<unsigned char> v = Base64Decode(Bytes(text));
  return std::string(v.begin(), v.end());
}

TEST(Base64Decode, Cases) {
  struct {
    const char* text;
    // A std::string and not a char pointer, because the last row expects three zero bytes and a C
    // string would end at the first.
    std::string bytes;
  } cases[] = {
      {"TWFu", "\x4d\x61\x6e"},
      {"TWE=", "\x4d\x61"},
      {"TW", "\x4d"},
      {"TW\nFu", "\x4d\x61\x6e"},
      {"TW\r\nFu", "\x4d\x61\x6e"},
      {" T W F u ", "\x4d\x61\x6e"},
      {"T-W_Fu", "\x4d\x61\x6e"},
      {"TWFu====", "\x4d\x61\x6e"},
      {"T", ""},
      {"", ""},
      {"////", "\xff\xff\xff"},
      {"++++", "\xfb\xef\xbe"},
      {"AAAA", std::string(3, '\0')},
  };
  // Four characters carry 24 bits: T, W, F, u are 19, 22, 5, 46, which make 4d 61 6e. An unpadded
  // "TW" holds 12 bits, so one byte comes out and four bits are dropped; a lone "T" has too few
  // for any. Line ends, spaces, "-" and "_" are skipped.
  for (const auto& c : cases)
    EXPECT_EQ(Decoded(c.text), c.bytes) << c.text;
}

TEST(Base64Decoder, TableIsCorrect) {
  EXPECT_TRUE(Base64Decoder::TableIsCorrect());
  EXPECT_EQ(Base64Decoder::characterValues[static_cast<unsigned char>('+')], 62);
  EXPECT_EQ(Base64Decoder::characterValues[static_cast<unsigned char>('/')], 63);
}

// Python's encoder as the oracle: lines of 76 characters, padding, every length modulo 3.
TEST(Base64Decode, ReadsPythonsEncodingOfRandomBytes) {
  TestSupport::TempDir dir;
  // The fixed seed gives the same inputs on each run, so a failing index can be reproduced.
  std::mt19937 gen(21);
  std::string all;
  std::vector<std::string> inputs;
  for (int i = 0; i < 30; ++i) {
    std::string bytes(gen() % 500 + static_cast<unsigned>(i % 3), '\0');
    for (char& c : bytes)
      c = static_cast<char>(gen());
    inputs.push_back(bytes);
    TestSupport::WriteFileBytes(dir / ("in" + std::to_string(i)), bytes);
  }
  // The line break inside the script is needed, as Python does not accept a for statement after an
  // import on the same line. encodebytes ends its lines with newlines, so the decoder has to skip
  // them. The 30 must match the loops around it.
  const std::string command =
      "cd '" + dir.Path() +
      "' && python3 -c \"import base64\nfor i in range(30): "
      "open('out%d' % i,'wb').write(base64.encodebytes(open('in%d' % i,'rb').read()))\"";
  // Stops the test here if Python could not run; otherwise each missing output file would be
  // reported as a decoding error.
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(Decoded(TestSupport::ReadFileBytes(dir / ("out" + std::to_string(i)))), inputs[i]) << i;
}

TEST(Base64Decoder, PiecesAndSmallOutputsGiveTheSameBytes) {
  const std::string text = "SGVsbG8s\nIHdvcmxkIQ==";
  const std::string expected = "Hello, world!";
  // Cuts 0 and 21 make one piece empty. A cut inside a group of four, such as after "SG", leaves
  // bits that the decoder must carry into the next piece. It therefore gets a new decoder each
  // time round.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Base64Decoder decoder;
    std::vector<unsigned char> got;
    VectorAppender collect(got);
    DataFilterer filterer(collect, decoder);
    filterer.Start();
    filterer.Receive(ConstData(text.data(), static_cast<uint32_t>(cut)));
    filterer.Receive(ConstData(text.data() + cut, static_cast<uint32_t>(text.size() - cut)));
    filterer.ReceiveEnd();
    EXPECT_EQ(std::string(got.begin(), got.end()), expected) << cut;
  }
  for (uint32_t room = 1; room <= 4; ++room) {
    Base64Decoder decoder;
    ConstBuffer in(Bytes(text));
    std::string got;
    // Each pass offers fresh room of one to four bytes. The loop ends once the input is used up
    // and asks for no flush, so the decoder must not still be holding a byte when it takes the
    // last character.
    while (!in.IsEmpty()) {
      unsigned char out[4];
      Buffer o(Data(out, room));
      decoder(in, o);
      got += MakeString(o.Written());
    }
    EXPECT_EQ(got, expected) << room;
  }
}

} // namespace

namespace {

TEST(Base64Encode, AgreesWithPythonOnEveryTailLength) {
  TestSupport::TempDir dir;
  std::mt19937 gen(7);
  std::vector<std::string> inputs;
  for (int i = 0; i < 12; ++i) {
    // The first six inputs have lengths 0 to 5, which covers each remainder modulo 3 twice,
    // including the empty input. Later ones have random lengths.
    std::string bytes(static_cast<std::size_t>(i < 6 ? i : gen() % 400 + static_cast<unsigned>(i % 3)), '\0');
    for (char& c : bytes)
      c = static_cast<char>(gen());
    inputs.push_back(bytes);
    TestSupport::WriteFileBytes(dir / ("in" + std::to_string(i)), bytes);
  }
  // b64encode writes a single line without a newline, so its output can be compared with ours byte
  // for byte.
  const std::string command =
      "cd '" + dir.Path() +
      "' && python3 -c \"import base64\nfor i in range(12): "
      "open('out%d' % i,'wb').write(base64.b64encode(open('in%d' % i,'rb').read()))\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int i = 0; i < 12; ++i) {
    const std::string expected = TestSupport::ReadFileBytes(dir / ("out" + std::to_string(i)));
    EXPECT_EQ(Base64Encode(Bytes(inputs[i])), expected) << i;
    const AutoUString<UTF8> u = Base64EncodeU(Bytes(inputs[i]));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.begin()), u.SizeInUnits()), expected) << i;
    EXPECT_EQ(Decoded(expected), inputs[i]);
  }
}

} // namespace
