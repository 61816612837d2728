/*
 * Checks a streaming decoder for chunked HTTP bodies against inputs cut into pieces and output
 * buffers of several sizes. A helper drives one decoder until the body ends, the framing fails or
 * the input runs out, and the table test compares its result with the expected row. The other
 * tests call the decoder directly to look at what stays between calls. An input buffer keeps its
 * own read position, so passing the same one again goes on where the last call stopped.
 */
#include "httpserver/ChunkedBodyDecoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Result {
  bool failed = false;
  bool finished = false;
  std::string body;
  std::size_t taken = 0; // input bytes consumed
};

// Feeds the input in pieces of the given size, taking the body out through buffers of outSize bytes.
Result Decode(const std::string& input, std::size_t piece, uint32_t outSize) {
  Result r;
  ChunkedBodyDecoder decoder;
  unsigned char storage[4096];
  try {
    while (r.taken < input.size() && !decoder.Finished()) {
      const std::size_t n = piece < input.size() - r.taken ? piece : input.size() - r.taken;
      ConstBuffer in(ConstData(input.data() + r.taken, static_cast<uint32_t>(n)));
      // One piece may need several calls, since a call stops when the output is full. The loop
      // ends only if each call makes progress, so outSize must be at least 1, and at most the 4096
      // bytes of storage.
      while (!in.IsEmpty() && !decoder.Finished()) {
        Buffer out(Data(storage, outSize));
        decoder.Decode(in, out);
        r.body.append(reinterpret_cast<const char*>(out.Written().Start()), out.WrittenLength());
      }
      r.taken += in.Read().Length();
    }
  } catch (const ChunkedBodyFramingError&) {
    r.failed = true;
  }
  r.finished = decoder.Finished();
  return r;
}

TEST(ChunkedBodyDecoder, FramingTable) {
  // With the two bytes of "1;" this makes a size line of exactly 4096 bytes before its CRLF, the
  // longest accepted. The row that adds "y" has 4097 and must fail.
  const std::string line4096(4096 - 2, 'x');
  const struct {
    std::string input;
    bool failed;
    bool finished;
    std::string body;
    std::size_t taken; // for finished bodies: where the body ends
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", false, true, "hello", 15},
      {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", false, true, "hello", 15},
      {"0\r\n\r\n", false, true, "", 5},
      {"3;name=value\r\nabc\r\n0;last\r\n\r\n", false, true, "abc", 29},
      {"3 ;x\r\nabc\r\n0\r\n\r\n", false, true, "abc", 16},
      {"A\r\n0123456789\r\nf\r\n0123456789abcde\r\n0\r\n\r\n", false, true, "01234567890123456789abcde", 40},
      {"0000000000000003\r\nabc\r\n0\r\n\r\n", false, true, "abc", 28},
      {"00000000000000003\r\nabc\r\n0\r\n\r\n", true, false, "", 0},         // 17 digits
      {"FFFFFFFFFFFFFFFFF\r\n", true, false, "", 0},                         // 17 digits
      {"0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\nnext", false, true, "", 32}, // trailer dropped
      {"x\r\n", true, false, "", 0},
      {"\r\n", true, false, "", 0},
      {";x\r\n", true, false, "", 0},
      {"-1\r\n", true, false, "", 0},
      {"3\nabc\r\n0\r\n\r\n", true, false, "", 0}, // a bare LF ends no size line
      {"3\r\nabcX\r\n", true, false, "abc", 0},    // data longer than its size
      {"3\r\nabc\rX", true, false, "abc", 0},
      {"3;a\nb\r\n", true, false, "", 0},
      {"0\r\nX: 1\n\r\n", true, false, "", 0},
      {"0\r\n\rX", true, false, "", 0},
      {"5\r\nhel", false, false, "hel", 0}, // waits for more
      {"5\r\nhello\r\n0\r\nX-T: 1\r\n", false, false, "hello", 0},
      {"1;" + line4096 + "\r\na\r\n0\r\n\r\n", false, true, "a", 2 + line4096.size() + 2 + 3 + 5},
      {"1;" + line4096 + "y\r\na\r\n0\r\n\r\n", true, false, "", 0}, // 4097 bytes
      {"0\r\n" + std::string(4096, 't') + "\r\n\r\n", false, true, "", 3 + 4096 + 4},
      {"0\r\n" + std::string(4097, 't') + "\r\n\r\n", true, false, "", 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), c.input.size()}) {
      // A piece of 1 splits each CRLF and size line between calls, and an output of 1 makes
      // "hello" need five calls, so the decoder must carry its state across both kinds of break.
      for (uint32_t outSize : {1u, 3u, 4096u}) {
        SCOPED_TRACE(c.input.substr(0, 40) + " piece " + std::to_string(piece) + " out " +
                     std::to_string(outSize));
        const Result r = Decode(c.input, piece, outSize);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.finished, c.finished);
        // When Decode throws, the helper never appends that call's output, so the body of a failed
        // input depends on the piece size and is not compared.
        if (!c.failed) {
          EXPECT_EQ(r.body, c.body);
        }
        // Unfinished rows hold 0 here although their input is consumed: "5\r\nhel" takes all 6
        // bytes.
        if (c.finished) {
          EXPECT_EQ(r.taken, c.taken);
        }
      }
    }
  }
}

TEST(ChunkedBodyDecoder, FailureStaysAndTheEndTakesNothingMore) {
  ChunkedBodyDecoder decoder;
  unsigned char storage[16];
  ConstBuffer bad(ConstData("z\r\n"));
  Buffer out(Data(storage, sizeof storage));
  EXPECT_THROW(decoder.Decode(bad, out), ChunkedBodyFramingError);
  EXPECT_TRUE(decoder.Failed());
  ConstBuffer good(ConstData("0\r\n\r\n"));
  EXPECT_THROW(decoder.Decode(good, out), ChunkedBodyFramingError);

  ChunkedBodyDecoder done;
  ConstBuffer body(ConstData("0\r\n\r\n0\r\n\r\n"));
  done.Decode(body, out);
  ASSERT_TRUE(done.Finished());
  // The first body is 5 of the 10 bytes; the second must stay for whoever reads the connection
  // next.
  EXPECT_EQ(body.RemainingLength(), 5u);
  done.Decode(body, out);
  EXPECT_EQ(body.RemainingLength(), 5u);
  EXPECT_EQ(out.WrittenLength(), 0u);
}

TEST(ChunkedBodyDecoder, AFullOutputStopsAtTheData) {
  // Framing before the data is taken even without room; the data waits for room.
  ChunkedBodyDecoder decoder;
  ConstBuffer in(ConstData("4\r\nabcd\r\n0\r\n\r\n"));
  Buffer none{Data()};
  decoder.Decode(in, none);
  EXPECT_EQ(in.Read().Length(), 3u);
  unsigned char two[2];
  Buffer out(Data(two, sizeof two));
  decoder.Decode(in, out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two), 2), "ab");
  // The size line's 3 bytes plus "ab" are taken; "cd" stays in the input until there is room.
  EXPECT_EQ(in.Read().Length(), 5u);
}

} // namespace
