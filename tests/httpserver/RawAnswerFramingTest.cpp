// Where an answer written as raw text ends, fed at once and byte by byte (the head's end may come split).

#include "httpserver/RawAnswerFraming.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ConstData Bytes(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// The verdict must not depend on how the bytes are cut up, so one expectation per row serves both
// ways of feeding. Whole needs the body to match the length exactly: "hello" is 5 bytes, so a
// length of 5 passes while 9 (too few bytes) and 3 (bytes left over) both fail. A repeated length
// passes when the values agree (2 and 2) and fails when they differ (2 and 3).
TEST(RawAnswerFraming, AnAnswerIsWholeOnlyWithItsLengthAndExactlyItsBody) {
  const struct {
    std::string answer;
    bool whole;
    // Compared just for rows that are whole; in the other rows this value and the next are filler,
    // not expectations.
    bool saysClose;
    bool saysKeepAlive;
  } cases[] = {
      {"HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello", true, false, false},
      {"HTTP/1.1 200 OK\r\ncontent-length:5 \r\n\r\nhello", true, false, false},
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", true, false, false},
      {"HTTP/1.1 500 Internal Error\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", true, false, false},
      {"HTTP/1.1 200\r\nConnection: TE, Close\r\nContent-Length: 1\r\n\r\nx", true, true, false},
      {"HTTP/1.1 200\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", true, false, true},
      // the end is not known
      {"HTTP/1.1 200\r\nContent-Type: text/html\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 9\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, false,
       false},
      {"HTTP/1.1 200\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 5x\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: -5\r\n\r\n", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 99999999999999999999\r\n\r\n", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 200\r\nX-A: 1\r\n Content-Length: 5\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 200\r\nno colon\r\nContent-Length: 5\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n", false, false, false},
      {"HTTP/1.1 304\r\nContent-Length: 0\r\n\r\n", false, false, false},
      {"HTTP/1.1 100\r\nContent-Length: 0\r\n\r\n", false, false, false},
      {"HTTP/1.0 200\r\nContent-Length: 5\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 20\r\nContent-Length: 5\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 2000\r\nContent-Length: 5\r\n\r\nhello", false, false, false},
      {"Content-Length: 5\r\n\r\nhello", false, false, false},
      {"HTTP/1.1 200\r\nContent-Length: 5\r\n", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RawAnswerFraming whole;
    whole.Take(Bytes(c.answer));
    RawAnswerFraming byByte;
    // The one-byte temporary lives until the end of the statement, so its bytes exist for the
    // whole Take call.
    for (std::size_t i = 0; i < c.answer.size(); ++i)
      byByte.Take(Bytes(c.answer.substr(i, 1)));
    for (const RawAnswerFraming* f : {&whole, &byByte}) {
      // Holds for the broken answers too: having bytes at all is kept apart from having a known
      // end.
      EXPECT_TRUE(f->Wrote());
      EXPECT_EQ(f->Whole(), c.whole);
      if (c.whole) {
        EXPECT_EQ(f->SaysClose(), c.saysClose);
        EXPECT_EQ(f->SaysKeepAlive(), c.saysKeepAlive);
      }
    }
  }
}

TEST(RawAnswerFraming, NothingWrittenIsNoAnswer) {
  RawAnswerFraming f;
  // A Take with no bytes does not count as writing, so an empty answer can be told from a badly
  // framed one.
  f.Take(ConstData());
  EXPECT_FALSE(f.Wrote());
  EXPECT_FALSE(f.Whole());
}

// A head that never ends is not kept in memory past the limit, and its answer's end stays unknown.
TEST(RawAnswerFraming, AnOverlongHeadIsNotWhole) {
  RawAnswerFraming f;
  f.Take(Bytes("HTTP/1.1 200\r\nContent-Length: 0\r\nX-Pad: "));
  // The first Take already held 40 bytes of head, so these kMaxHead more push it past the limit
  // before its blank line comes.
  const std::string pad(RawAnswerFraming::kMaxHead, 'p');
  f.Take(Bytes(pad));
  // This ends the head and leaves an empty body, which fits the length of 0, so the head's size is
  // what must make the answer not whole.
  f.Take(Bytes("\r\n\r\n"));
  EXPECT_FALSE(f.Whole());
}

} // namespace
