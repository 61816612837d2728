/*
 * Runs HTML escaping both ways it is offered: as functions on a whole string and as a stream that
 * hands runs to a receiver. One table of inputs and flags drives EscapeHTML and AppendEscapedHTML,
 * so both must give the same text. Recording receivers then show where the stream is cut and
 * whether the runs still point into the input.
 */
#include "text/HTMLEscaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TextTestSupport.h"

using TestSupport::Text;
using TestSupport::Utf8;

namespace {

// Records each Receive as one run.
class RunRecorder : public UTextReceiver<UTF8> {
public:
  void Start(const UTF8&) override { events.push_back("start"); }
  void Receive(ConstArrayOf<unsigned char> units) override {
    // The run is a view, so its units are copied to be compared after the stream has ended.
    runs.emplace_back(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  void ReceiveEnd() override { events.push_back("end"); }
  std::vector<std::string> runs;
  std::vector<std::string> events;
};

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

TEST(HTMLEscapingTest, ReplacementsByFlags) {
  // The flags are bits that combine: 2 turns spaces into &nbsp;, 4 puts a <br /> after each
  // newline and keeps the newline, 8 leaves the ampersand as it is. With 2 | 4 | 8, "a b\n&" shows
  // all three at once.
  const struct {
    std::string input;
    int flags;
    std::string expected;
  } cases[] = {
      {"a<b>&\"c\"", 0, "a&lt;b&gt;&amp;&quot;c&quot;"},
      {"it's", 0, "it's"},
      {"a b\nc\r", 0, "a b\nc\r"},
      {"a b c", 2, "a&nbsp;b&nbsp;c"},
      {"a\nb", 4, "a\n<br />b"},
      {"a&b<c", 8, "a&b&lt;c"},
      {std::string("a\0b", 3), 0, "a&#00;b"},
      {"", 0, ""},
      {"\xc3\xa9<\xe2\x82\xac", 0, "\xc3\xa9&lt;\xe2\x82\xac"},
      {"a b\n&", 2 | 4 | 8, "a&nbsp;b\n<br />&"},
      {"a b", 1 | 16, "a b"},
      // Past the length that is escaped on the stack.
      {std::string(150, 'a') + "<&>" + std::string(150, ' ') + "\n\"", 2 | 4,
       std::string(150, 'a') + "&lt;&amp;&gt;" + Repeated("&nbsp;", 150) + "\n<br />&quot;"},
      {std::string(300, '&'), 8, std::string(300, '&')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(EscapeHTML(Utf8(c.input), c.flags).Ref()), c.expected) << c.input << " " << c.flags;
    // Appended to what a string holds already, the same text.
    std::string appended = "x";
    AppendEscapedHTML(appended, c.input, c.flags);
    EXPECT_EQ(appended, "x" + c.expected) << c.input << " " << c.flags;
  }
}

TEST(HTMLEscapingTest, RunsAreViewsAndEmptyRunsArePassed) {
  RunRecorder recorder;
  HTMLEscaper escaper(0);
  const std::string text = "<<";
  StartReceiveAndEnd<UTF8>(escaper(recorder), Utf8(text), UTF8());
  // The plain text before, between and after the two replacements is passed on even though it is
  // empty, so two special characters make five runs.
  EXPECT_EQ(recorder.runs, (std::vector<std::string>{"", "&lt;", "", "&lt;", ""}));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"start", "end"}));

  // Text without special characters arrives in one Receive, pointing into the input.
  struct PointerRecorder : UTextReceiver<UTF8> {
    void Receive(ConstArrayOf<unsigned char> units) override { pointers.push_back(units.begin()); }
    std::vector<const unsigned char*> pointers;
  } pointers;
  HTMLEscaper plain(0);
  const std::string body = "plain text";
  plain(pointers).Receive(Utf8(body));
  // Asserted, since the next line reads element 0.
  ASSERT_EQ(pointers.pointers.size(), 1u);
  EXPECT_EQ(pointers.pointers[0], reinterpret_cast<const unsigned char*>(body.data()));
}

} // namespace
