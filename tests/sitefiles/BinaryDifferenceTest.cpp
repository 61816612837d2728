/*
 * Checks the applying of a binary difference: a DifferenceMaker parses the pushed command stream
 * and drives a DifferenceExpander, which reads the reference file and passes the new content to a
 * receiver. The high half of a command byte selects literal bytes (1), a skip in the reference (2)
 * or a copy from it (4); the low half gives the operand's length, 1 to 4 bytes, little-endian.
 * Skips and copies both move the same position forward. The tests cover well-formed, ill-formed
 * and overreaching streams, and streams split at arbitrary places.
 */
#include "sitefiles/BinaryDifference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/FileTestSupport.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::CollectingReceiver;
using TestSupport::Loc;
using TestSupport::TempDir;

// The length is clamped to what is left, so a last piece may ask for too much. The start must not
// lie beyond the end, or the unsigned subtraction would wrap.
ConstData View(const std::string& s, std::size_t from = 0, std::size_t length = std::string::npos) {
  length = std::min(length, s.size() - from);
  return ConstData(s.data() + from, static_cast<uint32_t>(length));
}

// The difference applied to the reference, the stream pushed in pieces of the given sizes (cycled; empty:
// one piece).
struct Applied {
  std::string output;
  int ends = 0;
};
Applied Apply(const std::string& reference, const std::string& stream,
              const std::vector<std::size_t>& pieces = {}) {
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "reference", reference);
  const FileReadingPath path(Loc(dir / "reference"), false);
  FileReader reader(path, 0);
  CollectingReceiver out;
  DifferenceExpander expander(reader, out);
  DifferenceMaker maker(expander);
  Applied result;
  try {
    maker.Start();
    std::size_t at = 0;
    // The index runs past the end of the list by cycling through it. A list of nothing but zeros
    // would never finish.
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t n = pieces.empty() ? stream.size() : pieces[i % pieces.size()];
      maker.Receive(View(stream, at, n));
      at += n;
    }
    // A stream cut inside a literal or an operand cannot be told from one still arriving until
    // this call, so that failure comes from here.
    maker.ReceiveEnd();
  } catch (...) {
    result.output = out.data;
    result.ends = out.ends;
    throw;
  }
  result.output = out.data;
  result.ends = out.ends;
  return result;
}

// Taking ints lets command bytes above 127 and character literals stand in one list; a list of
// char would reject the former as narrowing where char is signed.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes)
    s.push_back(static_cast<char>(b));
  return s;
}

const std::string kHello = "hello world";

TEST(BinaryDifference, CommandsBuildTheNewContent) {
  const std::string big = TestSupport::PatternBytes(1000, 1);
  // In the case with the 1000-byte reference and no literal, E8 02 is 0x02E8 = 744 bytes to skip,
  // and 10 00 00 is a copy of 16. In the last case the first copy leaves the position at 5, so
  // skipping 1 passes the space and the next copy gives "world".
  struct {
    std::string reference, stream, output;
  } cases[] = {
      {kHello, Bytes({0x41, 5}), "hello"},
      {kHello, Bytes({0x21, 6, 0x41, 5}), "world"},
      {big, Bytes({0x11, 3, 'a', 'b', 'c', 0x42, 0x00, 0x01}), "abc" + big.substr(0, 256)},
      {kHello, "", ""},
      // Operand 0 does nothing; operands of every length, little-endian.
      {kHello, Bytes({0x11, 0, 0x21, 0, 0x41, 0, 0x13, 2, 0, 0, 'x', 'y', 0x24, 1, 0, 0, 0, 0x41, 3}),
       "xyell"},
      {big, Bytes({0x22, 0xE8, 0x02, 0x43, 0x10, 0, 0}), big.substr(744, 16)},
      {kHello, Bytes({0x41, 5, 0x21, 1, 0x41, 5, 0x11, 1, '!'}), "helloworld!"},
  };
  for (const auto& c : cases) {
    const Applied a = Apply(c.reference, c.stream);
    EXPECT_EQ(a.output, c.output);
    EXPECT_EQ(a.ends, 1);
  }
}

TEST(BinaryDifference, IllFormedStreamsFailWithWhatCameBeforePassedOn) {
  // The operand length must be 1 to 4, which rules out 0x10, 0x15 and 0x4F, while 0x31 and 0x81
  // name unknown commands. The second column is what must already have reached the output.
  struct {
    std::string stream;
    std::string before;
  } cases[] = {
      {Bytes({0x10}), ""},
      {Bytes({0x15, 1, 2, 3, 4, 5}), ""},
      {Bytes({0x31, 1}), ""},
      {Bytes({0x81, 1}), ""},
      {Bytes({0x00}), ""},
      {Bytes({0x11, 1, 'a', 0x4F}), "a"},
      // Ends inside the literal bytes, or inside an operand.
      {Bytes({0x11, 5, 'a', 'b', 'c'}), "abc"},
      {Bytes({0x41, 2, 0x42, 1}), "he"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Apply(kHello, c.stream), IllFormedDifferenceData);
    // The same through pieces of one byte, to see what reached the output.
    CollectingReceiver out;
    TempDir dir;
    TestSupport::WriteFileBytes(dir / "reference", kHello);
    const FileReadingPath path(Loc(dir / "reference"), false);
    FileReader reader(path, 0);
    DifferenceExpander expander(reader, out);
    DifferenceMaker maker(expander);
    maker.Start();
    EXPECT_THROW(
        {
          for (char ch : c.stream)
            maker.Receive(ConstData(&ch, 1u));
          maker.ReceiveEnd();
        },
        IllFormedDifferenceData);
    EXPECT_EQ(out.data, c.before);
    // After a failure the target must not be told that its content is complete.
    EXPECT_EQ(out.ends, 0);
  }
}

TEST(BinaryDifference, CopiesPastTheReferenceFailBeforePassingAnythingOn) {
  // The reference has 11 bytes. A copy that overreaches passes on not even the part that exists.
  // With a skip of 0xFFFFFFFF and a copy of 1, a 32-bit sum would wrap to 0 and seem to fit.
  const std::string streams[] = {
      Bytes({0x41, 12}),
      Bytes({0x21, 6, 0x41, 6}),
      Bytes({0x21, 20, 0x41, 1}),
      Bytes({0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1}),
      Bytes({0x44, 0xFF, 0xFF, 0xFF, 0xFF}),
  };
  for (const std::string& stream : streams) {
    CollectingReceiver out;
    TempDir dir;
    TestSupport::WriteFileBytes(dir / "reference", kHello);
    const FileReadingPath path(Loc(dir / "reference"), false);
    FileReader reader(path, 0);
    DifferenceExpander expander(reader, out);
    DifferenceMaker maker(expander);
    maker.Start();
    EXPECT_THROW(maker.Receive(View(stream)), NoMoreData);
    EXPECT_EQ(out.data, "");
  }
  // A copy of exactly what is left passes.
  EXPECT_EQ(Apply(kHello, Bytes({0x21, 6, 0x41, 5, 0x41, 0})).output, "world");
}

// A long random difference and the content it must give, built side by side.
void RandomDifference(const std::string& reference, std::size_t length, uint32_t seed, std::string& stream,
                      std::string& expected) {
  std::mt19937 gen(seed);
  std::size_t position = 0;
  // The low half of the opcode must be 0 to take the width. For example, opcode 0x40 with operand
  // 300 becomes 0x42 0x2C 0x01. Operands stay below 70000, so three bytes suffice and a fourth is
  // a zero.
  auto command = [&](unsigned char opcode, uint32_t operand) {
    const uint32_t width = operand < 0x100 ? 1 : operand < 0x10000 ? 2 : (gen() % 2 ? 3 : 4);
    stream.push_back(static_cast<char>(opcode | width));
    for (uint32_t i = 0; i < width; ++i)
      stream.push_back(static_cast<char>(operand >> (8 * i)));
  };
  // The length is a minimum: the last command is written whole, and a literal can overshoot it by
  // many bytes.
  while (stream.size() < length) {
    const uint32_t kind = gen() % 3;
    const uint32_t n = gen() % (gen() % 4 == 0 ? 70000 : 300);
    if (kind == 0) {
      command(0x10, n);
      const std::string literal = TestSupport::PatternBytes(n, gen());
      stream += literal;
      expected += literal;
    } else if (kind == 1 && position + n <= reference.size()) {
      command(0x20, n);
      position += n;
    } else if (position + n <= reference.size()) {
      command(0x40, n);
      expected += reference.substr(position, n);
      position += n;
    } else {
      // Nothing goes into the stream here, so the expander's position stays behind this one. The
      // two still agree on the output, because from now on just skips and copies of 0 bytes fit
      // and the rest is literals.
      position = reference.size();
    }
  }
}

TEST(BinaryDifference, AnySplitOfTheStreamGivesTheWholeStreamsOutput) {
  const std::string reference = TestSupport::PatternBytes(4u << 20, 5);
  std::string stream, expected;
  RandomDifference(reference, 1u << 20, 11, stream, expected);
  ASSERT_GE(stream.size(), 1u << 20);
  EXPECT_EQ(Apply(reference, stream).output, expected);
  EXPECT_EQ(Apply(reference, stream, {1}).output, expected);
  EXPECT_EQ(Apply(reference, stream, {2, 3, 5, 7, 4096, 1, 65537}).output, expected);

  // Every cut into two pieces of a short stream that passes through every state.
  const std::string small = Bytes({0x11, 3, 'a', 'b', 'c', 0x21, 2, 0x42, 3, 0, 0x14, 2, 0, 0, 0, 'x', 'y'});
  const std::string smallExpected = "abc" + kHello.substr(2, 3) + "xy";
  for (std::size_t cut = 0; cut <= small.size(); ++cut) {
    // A cut at 0 would push an empty piece first, so it is replaced below by the whole stream in
    // one piece.
    std::vector<std::size_t> pieces = {cut, small.size() - cut};
    if (cut == 0)
      pieces = {small.size()};
    EXPECT_EQ(Apply(kHello, small, pieces).output, smallExpected) << cut;
  }
}

} // namespace
