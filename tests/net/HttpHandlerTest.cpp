/*
 * Covers finding fields in a head text and the state of HttpHandler across Set. ExtractHeaderLine
 * and ExtractHeaderValue are compared by content, FindHeaderValue by its offsets in the text,
 * because an empty value and a missing field differ there only in position. The last test fills a
 * handler with results, calls Set and checks that they are gone, then collects the request fields
 * through a receiver that records them.
 */
#include "net/HttpHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// Offsets of a view inside the text it came from, so that "the empty range at the end" can be told from
// the null view.
struct Span {
  // Both are -1 for the null view, which means not found. Equal offsets from 0 up mean found but
  // empty, such as {13, 13} at the end of a text of 13 characters.
  std::ptrdiff_t first, last;
  bool operator==(const Span&) const = default;
};
// The view must point into the storage of this very text, since subtracting pointers into
// different arrays is undefined. The null view is sorted out first for the same reason.
Span Where(const std::string& text, const UStringRef<UTF8>& view) {
  if (view.begin() == nullptr)
    return {-1, -1};
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  return {view.begin() - base, view.end() - base};
}

TEST(HttpHandlerBase, ExtractHeaderLineAndValue) {
  // The name may carry blanks and a colon; both are ignored. A line runs on over breaks that are
  // followed by a blank or tab, and its final break is left out. The value is all that follows the
  // colon, with the leading blank kept.
  struct Case {
    std::string head;
    std::string name;
    std::string line;  // the expected line
    std::string value; // the expected value
  } cases[] = {
      {"Content-Type: a\r\nX-Test: b", "X-Test", "X-Test: b", " b"},
      {"Content-Type: a\r\nX-Test: b", "  X-Test: ", "X-Test: b", " b"},
      {"X-Other: X-Test: c\r\nX-Test: d", "X-Test", "X-Test: d", " d"},
      {"X-Test: a\r\n b", "X-Test", "X-Test: a\r\n b", " a\r\n b"},
      {"X-Test: a\n\tb\nY: c", "X-Test", "X-Test: a\n\tb", " a\n\tb"},
      {"X-Test: a\rY: c", "X-Test", "X-Test: a", " a"},
      {"A: 1\r\nX-Test:\r\nB: 2", "X-Test", "X-Test:", ""},
      {"A: 1\r\nX-Test: v\r\n\r\nbody", "X-Test", "X-Test: v", " v"},
      // The key is anchored at a line start; a longer name with the same beginning is another field.
      {"X-Test-Extra: 1\r\nX-Test: 2", "X-Test", "X-Test: 2", " 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(HttpHandlerBase::ExtractHeaderLine(Ref(c.head), Ref(c.name))), c.line) << c.head;
    EXPECT_EQ(Str(HttpHandlerBase::ExtractHeaderValue(Ref(c.head), Ref(c.name))), c.value) << c.head;
  }
}

TEST(HttpHandlerBase, AbsentFieldsGiveTheEmptyRangeAtTheEnd) {
  // The name is matched with its letter case, so "x-test" does not count. "X-Tes" is shorter than
  // the name looked for, so the comparison has to stop at the end of the text.
  for (const std::string head : {"x-test: e", "Content-Type: a\r\nX-Other: X-Test: c", "", "X-Tes"}) {
    const UStringRef<UTF8> line = HttpHandlerBase::ExtractHeaderLine(Ref(head), U8("X-Test"));
    EXPECT_TRUE(line.IsEmpty()) << head;
    // Not found is shown by a position, not by null: begin() equals the end of the head, even when
    // the head is empty.
    EXPECT_EQ(line.begin(), Ref(head).end()) << head;
    EXPECT_TRUE(HttpHandlerBase::ExtractHeaderValue(Ref(head), U8("X-Test")).IsEmpty()) << head;
  }
}

TEST(HttpHandler, FindHeaderValue) {
  // Unlike the extract functions, this one skips blanks before the value and stops at the first
  // line break, without joining continued lines. In "X-Test: a\r\n b" the value is just the "a",
  // offsets 8 to 9. An empty name finds nothing.
  struct Case {
    std::string head;
    std::string name;
    Span span;
  } cases[] = {
      {"X-Test: a\r\n b", "X-Test:", {8, 9}},
      {"content-range: bytes 0-9/10\r\n", "content-range:", {15, 27}},
      {"A: 1\r\ncontent-range: \t x", "content-range:", {23, 24}},
      // A name that ends the text: the empty range at its end.
      {"A: 1\r\nX-Test:", "X-Test:", {13, 13}},
      {"A: 1\r\nX-Test:  \t", "X-Test:", {16, 16}},
      // Nothing but blanks up to the line break: an empty value at the break.
      {"X-Test:  \r\nB: 2", "X-Test:", {9, 9}},
      {"A: X-Test: 1", "X-Test:", {-1, -1}},
      {"x-test: 1", "X-Test:", {-1, -1}},
      {"X-Test: 1", "", {-1, -1}},
      // No trimming, no colon added: the name as given.
      {"X-Testing: 1", "X-Test", {6, 12}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Where(c.head, HttpHandler::FindHeaderValue(Ref(c.head), Ref(c.name))), c.span)
        << c.head << " / " << c.name;
}

// Turns the calls for a message into one string per field. StartField returns the object itself,
// so the value pieces come back through Receive and are added to the newest entry; a Receive
// before the first StartField would call back() on an empty vector. The closing "|" proves that
// EndField was called after the value.
class RecordingMessage : public MessageReceiver, public DataReceiver {
public:
  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long, ConstData name) override {
    fields.push_back(Str(name));
    fields.back() += ": ";
    return *this;
  }
  void EndField(unsigned long long) override { fields.back() += "|"; }
  LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
  void ReceiveEnd(unsigned long long) override {}
  void Start() override {}
  void Receive(ConstData bytes) override { fields.back() += Str(bytes); }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

  std::vector<std::string> fields;
};

// Supplies GetStop so that an HttpHandler can be created.
class Concrete : public HttpHandler {
public:
  bool GetStop() override { return false; }
};

TEST(HttpHandler, SetResetsAndUserAgentField) {
  Concrete handler;
  // Every result is given a value other than its initial one, so that the checks after Set can
  // tell a reset from a field that was never touched.
  handler.SetHttpStatus(404);
  handler.SetContentLength(12);
  handler.SetHeadersProcessed();
  handler.SetSendBackChannelFlag(true);
  EXPECT_TRUE(handler.GetSendBackChannelFlag());
  EXPECT_TRUE(handler.ContentLengthKnown());
  handler.Set(URL(U8("http://parent:52311/a?b=c")), U8("QRN-Agent/1.0 (x)"));
  EXPECT_EQ(handler.HttpStatus(), 0u);
  EXPECT_EQ(handler.ContentLength(), 0u);
  // Checked apart from the number, since a length of 0 can also be a known length.
  EXPECT_FALSE(handler.ContentLengthKnown());
  EXPECT_FALSE(handler.HeadersProcessed());
  EXPECT_EQ(Str(handler.GetURL().UTextWithFragment()), "http://parent:52311/a?b=c");

  RecordingMessage message;
  handler.ProcessRequestHeader(message);
  ASSERT_EQ(message.fields.size(), 1u);
  EXPECT_EQ(message.fields[0], "User-Agent: QRN-Agent/1.0 (x)|");

  // An empty user agent leaves the field out altogether instead of sending one without a value.
  handler.Set(URL(U8("http://p/")), U8(""));
  RecordingMessage none;
  handler.ProcessRequestHeader(none);
  EXPECT_TRUE(none.fields.empty());
}

} // namespace
