/*
 * Drives HeaderHandler in both directions and checks what comes out. On the request side the
 * setters run first, and ProcessRequestHeader then appends the matching lines to a text that
 * already holds another field. On the answer side ProcessResponseHeader takes a whole head as one
 * text, and the results are read back through the getters and a length callback. The callback
 * writes to a list shared by the tests here, so a test that looks at the list empties it first.
 */
#include "net/HeaderHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// Returns just what the handler added. The text starts with one field of 13 characters, 11 plus
// the line break, and substr(13) cuts it off once the check above has shown it is still in front.
std::string RequestLines(HeaderHandler& handler) {
  CopiedUString<UTF8> text(U8("Accept: */*\r\n"));
  handler.ProcessRequestHeader(text);
  const std::string all = Str(text.Ref());
  EXPECT_EQ(all.rfind("Accept: */*\r\n", 0), 0u) << "appends, never replaces";
  return all.substr(13);
}

TEST(HeaderHandler, RequestLines) {
  HeaderHandler plain(U8("Kelvar QRNGather"));
  EXPECT_EQ(RequestLines(plain), "User-Agent: (Kelvar QRNGather 10.0.5.50)\r\n");

  // A throttle group without a rate writes no line. The rate handler below gets the same group
  // after SetBytesPerSecond, and there the line appears.
  HeaderHandler groupOnly(U8("Kelvar QRNGather"));
  groupOnly.SetThrottleGroup(U8("site"));
  EXPECT_EQ(RequestLines(groupOnly), "User-Agent: (Kelvar QRNGather 10.0.5.50)\r\n");

  HeaderHandler rate(U8("Kelvar QRNGather"));
  rate.SetBytesPerSecond(5000);
  EXPECT_EQ(RequestLines(rate),
            "x-qrn-download-bytespersecond:5000\r\nUser-Agent: (Kelvar QRNGather 10.0.5.50)\r\n");
  rate.SetThrottleGroup(U8("site"));
  EXPECT_EQ(RequestLines(rate), "x-qrn-download-bytespersecond:5000\r\nx-qrn-download-throttlegroup:site\r\n"
                                "User-Agent: (Kelvar QRNGather 10.0.5.50)\r\n");

  HeaderHandler dynamic(U8("Kelvar QRNGather"));
  // The numbers are given as maximum, minimum and percentage, and the lines come out in that same
  // order after the enabled line.
  dynamic.SetDynamic(true, 2000000, 1000, 50);
  EXPECT_EQ(RequestLines(dynamic), "x-qrn-dynamic-enabled: 1\r\nx-qrn-dynamic-maxbytespersecond:2000000\r\n"
                                   "x-qrn-dynamic-minbytespersecond:1000\r\nx-qrn-dynamic-percentage:50\r\n"
                                   "User-Agent: (Kelvar QRNGather 10.0.5.50)\r\n");
  // rfind with position 0 can match at the start alone, so this is a prefix test: the fixed rate
  // line stands before the dynamic ones.
  dynamic.SetBytesPerSecond(7);
  EXPECT_EQ(RequestLines(dynamic).rfind("x-qrn-download-bytespersecond:7\r\nx-qrn-dynamic-enabled: 1\r\n", 0),
            0u);

  // A new handler: every number 0, no texts, no flags; the user agent still carries the version.
  HeaderHandler fresh;
  EXPECT_EQ(RequestLines(fresh), "User-Agent: ( 10.0.5.50)\r\n");
  EXPECT_EQ(fresh.Status(), 0u);
  EXPECT_EQ(fresh.ContentLength(), 0u);
  EXPECT_FALSE(fresh.LengthUnusable());
  EXPECT_FALSE(fresh.BackChannel());
  EXPECT_FALSE(fresh.Dynamic());
}

// Record gets nothing but the length, so it needs a place outside the test to keep it.
std::vector<uint64_t> g_calls;
void Record(uint64_t length) {
  g_calls.push_back(length);
}

TEST(HeaderHandler, AnswerHeads) {
  // A length of 0 has two meanings that the flag separates: unusable false means no such field was
  // seen, true means the field was there but gave no usable number. The callback is expected just
  // for usable lengths.
  struct Case {
    const char* head;
    uint64_t length;
    bool unusable;
    std::vector<uint64_t> calls;
    uint32_t status;
    bool backChannel;
  };
  // A length of zero counts as unusable, and so does a blank after the digits, while a tab before
  // them is skipped. 18446744073709551615 is the largest uint64_t and passes; one more no longer
  // fits and is refused instead of wrapping to 0.
  const Case cases[] = {
      {"http/1.0 200 OK\r\nContent-Length: 1024\r\nServer: x\r\n\r\n", 1024, false, {1024}, 200, false},
      {"http/1.0 200 OK\r\ncontent-length: 0\r\n\r\n", 0, true, {}, 200, false},
      {"http/1.0 200 OK\r\nContent-Length: 12 \r\n\r\n", 0, true, {}, 200, false},
      {"http/1.0 200 OK\r\nContent-Length: \r\n\r\n", 0, true, {}, 200, false},
      {"http/1.0 200 OK\r\nContent-Length: +5\r\n\r\n", 0, true, {}, 200, false},
      {"http/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", 0, true, {}, 200, false},
      {"http/1.0 200 OK\r\nCONTENT-LENGTH:\t18446744073709551615\r\n\r\n",
       18446744073709551615u,
       false,
       {18446744073709551615u},
       200,
       false},
      // The first occurrence decides.
      {"http/1.0 200 OK\r\nContent-Length: 7\r\nContent-Length: 9\r\n\r\n", 7, false, {7}, 200, false},
      {"http/1.0 206 Partial Content\r\nContent-Range: bytes 0-1/9\r\n\r\n", 0, false, {}, 206, false},
      // Only the name is looked for.
      {"http/1.0 200 OK\r\nx-qrn-sendbackchannel: 0\r\n\r\n", 0, false, {}, 200, true},
      {"http/1.0 200 OK\r\nX-QRN-SendBackChannel: 1\r\n\r\n", 0, false, {}, 200, true},
      // "http/" exactly, and a status that is a numeral.
      {"HTTP/1.1 200 OK\r\n\r\n", 0, false, {}, 0, false},
      {"http/1.0 2x0 OK\r\n\r\n", 0, false, {}, 0, false},
      {"http/1.0 99999999999 OK\r\n\r\n", 0, false, {}, 0, false},
      {"http/1.0", 0, false, {}, 0, false},
      {"", 0, false, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    g_calls.clear();
    HeaderHandler handler(U8("Kelvar QRNGather"));
    // Has to be set before the head is processed, because the length is reported during that call.
    handler.SetLengthCallback(&Record);
    handler.ProcessResponseHeader(Ref(c.head));
    EXPECT_EQ(handler.ContentLength(), c.length);
    EXPECT_EQ(handler.LengthUnusable(), c.unusable);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(handler.Status(), c.status);
    EXPECT_EQ(handler.BackChannel(), c.backChannel);
  }
}

TEST(HeaderHandler, UnreadableValuesLeaveWhatWasRead) {
  g_calls.clear();
  HeaderHandler handler;
  handler.ProcessResponseHeader(Ref("http/1.0 206 Partial Content\r\ncontent-length: 0\r\n\r\n"));
  // The second head goes to the same handler. Its status "abc" is no numeral, so 206 stays, while
  // its good length replaces the earlier 0.
  handler.ProcessResponseHeader(Ref("http/1.0 abc\r\nContent-Length: 1024\r\n\r\n"));
  EXPECT_EQ(handler.Status(), 206u);
  EXPECT_EQ(handler.ContentLength(), 1024u);
  EXPECT_TRUE(handler.LengthUnusable()) << "never cleared";
  EXPECT_TRUE(g_calls.empty()) << "no callback set";
}

} // namespace
