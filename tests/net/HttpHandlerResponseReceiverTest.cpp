/*
 * Plays complete answers into an HttpHandlerResponseReceiver and compares the calls that reach the
 * wrapped handler, in order, with an expected log. The receiver gathers status and fields into one
 * head text and hands it over before the first body byte. A numeric Content-Length is reported
 * ahead of that head. The cases vary the piece size, the fields and the reuse of one receiver for
 * a second answer.
 */
#include "net/HttpHandlerResponseReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ResponseReceiversTestSupport.h"

namespace {

using namespace ReceiverTesting;
using TestSupport::Str;

TEST(HttpHandlerResponseReceiver, TheHandlerSeesStatusLengthHeadThenBody) {
  Log log;
  RecordingHttpHandler handler(log);
  HttpHandlerResponseReceiver receiver(handler);
  // The last argument is the piece size: with 3, "hello" reaches the handler as "hel" and "lo",
  // while the head still arrives in a single call.
  Feed(receiver, {200, "OK", {{"Content-Length", "5"}, {"Server", "x"}}, "hello"}, 3);
  const std::string head = "http/1.0 200 OK\r\nContent-Length: 5\r\nServer: x\r\n\r\n";
  EXPECT_EQ(Str(receiver.Head()), head);
  EXPECT_EQ(log, (Log{"SetHttpStatus 200", "SetContentLength 5", "ProcessResponseHeader " + head,
                      "SetHeadersProcessed", "ReceiveStart", "Receive hel", "Receive lo", "ReceiveEnd"}));
}

TEST(HttpHandlerResponseReceiver, WithoutFieldsTheHeadStillComesBeforeTheBody) {
  Log log;
  RecordingHttpHandler handler(log);
  HttpHandlerResponseReceiver receiver(handler);
  // With no length field there is no SetContentLength call at all, not one with 0. The head is
  // then the status line followed directly by the empty line.
  Feed(receiver, {404, "Not Found", {}, "gone"});
  EXPECT_EQ(log, (Log{"SetHttpStatus 404", "ProcessResponseHeader http/1.0 404 Not Found\r\n\r\n",
                      "SetHeadersProcessed", "ReceiveStart", "Receive gone", "ReceiveEnd"}));
}

TEST(HttpHandlerResponseReceiver, OnlyAContentLengthFieldWithANumeralGivesALength) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    // Size of the pieces the answer is cut into. The body is empty in these cases, so a small size
    // tests values that arrive in parts: "123" in pieces of 1 must still add up to 123.
    std::size_t piece;
    std::vector<std::string> lengths; // SetContentLength calls
  };
  // Blanks around the digits are dropped, so " \t7 " gives 7, but a blank between digits spoils
  // the number. Zero is reported like any other length. The name must match as a whole, in any
  // letter case.
  const Case cases[] = {
      {{{"CONTENT-LENGTH", "5"}}, 9, {"5"}},
      {{{"content-length", "123"}}, 1, {"123"}},
      {{{"Content-Length-Extra", "5"}}, 9, {}},
      {{{"X-Content-Length", "5"}}, 9, {}},
      {{{"Content-Length", "5"}, {"X-After", "6"}}, 9, {"5"}},
      {{{"X-Before", "6"}, {"Content-Length", "5"}}, 9, {"5"}},
      {{{"Content-Length", " \t7 "}}, 1, {"7"}},
      {{{"Content-Length", "0"}}, 9, {"0"}},
      {{{"Content-Length", "18446744073709551615"}}, 4, {"18446744073709551615"}},
      // Not a length: none is reported, rather than a wrong one.
      {{{"Content-Length", ""}}, 9, {}},
      {{{"Content-Length", "abc"}}, 9, {}},
      {{{"Content-Length", "1 2"}}, 9, {}},
      {{{"Content-Length", "+5"}}, 9, {}},
      {{{"Content-Length", "18446744073709551616"}}, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.front().first + ": " + c.fields.front().second);
    Log log;
    RecordingHttpHandler handler(log);
    HttpHandlerResponseReceiver receiver(handler);
    Feed(receiver, {200, "OK", c.fields, ""}, c.piece);
    std::vector<std::string> lengths;
    // Picks the length calls out of the log. The prefix with its blank is 17 characters long, so
    // substr(17) leaves the number.
    for (const std::string& entry : log)
      if (entry.rfind("SetContentLength ", 0) == 0)
        lengths.push_back(entry.substr(17));
    EXPECT_EQ(lengths, c.lengths);
    // The head must repeat names and values exactly as received, including blanks and values that
    // were refused as a length.
    std::string head = "http/1.0 200 OK\r\n";
    for (const auto& [name, value] : c.fields)
      head += name + ": " + value + "\r\n";
    EXPECT_EQ(Str(receiver.Head()), head + "\r\n");
  }
}

TEST(HttpHandlerResponseReceiver, ARetriedRequestStartsTheHeadOver) {
  Log log;
  RecordingHttpHandler handler(log);
  HttpHandlerResponseReceiver receiver(handler);
  Feed(receiver, {503, "Busy", {{"Content-Length", "9"}}, "try later"}, 4, false);
  // Drops the calls of the first answer, so the comparison below covers the second one alone. That
  // one has no length field, and the 9 from before must not turn up again.
  log.clear();
  Feed(receiver, {200, "OK", {{"Server", "x"}}, "ok"});
  EXPECT_EQ(Str(receiver.Head()), "http/1.0 200 OK\r\nServer: x\r\n\r\n");
  EXPECT_EQ(log, (Log{"SetHttpStatus 200", "ProcessResponseHeader http/1.0 200 OK\r\nServer: x\r\n\r\n",
                      "SetHeadersProcessed", "ReceiveStart", "Receive ok", "ReceiveEnd"}));
}

} // namespace
