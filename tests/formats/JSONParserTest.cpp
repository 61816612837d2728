/*
 * Feeds JSON texts to JSONParser and compares the events it sends with expected token lines. Most
 * tests go through ParseJSONInPieces, which joins the parser to a JSONEventLog and returns either
 * the log or "!" with the exception's name, so results and refusals are compared as strings alike.
 * Since input may arrive cut anywhere, the same document is fed whole and in small pieces and must
 * give one result. The last tests drive the parser by hand, with Start, then Receive, then
 * ReceiveEnd, to see how early it gives up and how it starts again.
 */
#include "formats/JSONParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/JSONEventLog.h"

namespace {

using TestSupport::ParseJSONInPieces;

// The expected events are either a token line in JSONEventLog's notation or "!InvalidJSON" and the
// like.
struct Case {
  std::string document;
  std::string events;
};

// Every case is also fed one byte per Receive and must give the same result.
void ExpectEvents(const Case& c) {
  EXPECT_EQ(ParseJSONInPieces(c.document, 0), c.events) << c.document;
  EXPECT_EQ(ParseJSONInPieces(c.document, 1), c.events) << c.document << " (byte by byte)";
}

// A leading byte order mark leaves no trace in the events, and a raw tab inside a string is
// accepted. In the expected text \\x5C is a backslash as the log escapes it, not as the document
// spells it.
TEST(JSONParserTest, Documents) {
  const Case cases[] = {
      {"[1,2]", "< [ i:1 i:2 ] >"},
      {"{}", "< { } >"},
      {"\xEF\xBB\xBF{}", "< { } >"},
      {" \t\r\n{ \"a\" : [ true , false , null ] , \"b\":{}}\n", "< { K:a [ T F N ] K:b { } } >"},
      {"\"\"", "< S: >"},
      {"\"x\"", "< S:x >"},
      {"1", "< i:1 >"},
      {"7 ", "< i:7 >"},
      {"true", "< T >"},
      {"null", "< N >"},
      {"[[],{},[[]]]", "< [ [ ] { } [ [ ] ] ] >"},
      {"{\"\":\"\"}", "< { K: S: } >"},
      {"[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"]", "< [ S:a\"b\\x5Cc/d\\x08\\x0C\\x0A\\x0D\\x09 ] >"},
      {"\"\\u0041\\u00e9\\u20AC\\u0000\"", "< S:A\\xC3\\xA9\\xE2\\x82\\xAC\\x00 >"},
      {"\"\\ud83d\\ude00\"", "< S:\\xF0\\x9F\\x98\\x80 >"},
      {"\"a\tb\"", "< S:a\\x09b >"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
       "< S:\\xC3\\xA9\\xE2\\x82\\xAC\\xF0\\x9F\\x98\\x80\\xF4\\x8F\\xBF\\xBF >"},
  };
  for (const Case& c : cases)
    ExpectEvents(c);
}

// A fraction or an exponent makes a number floating point, even a whole one such as 1e5. Integers
// turn unsigned only above 9223372036854775807. -0 loses its sign as an integer, while -0.0 keeps
// it. The log prints doubles with 17 digits, hence 1.9999999999999999e-07 for 2.0E-7.
TEST(JSONParserTest, Numbers) {
  const Case cases[] = {
      {"0", "< i:0 >"},
      {"-0", "< i:0 >"},
      {"-9223372036854775808", "< i:-9223372036854775808 >"},
      {"9223372036854775807", "< i:9223372036854775807 >"},
      {"9223372036854775808", "< u:9223372036854775808 >"},
      {"18446744073709551615", "< u:18446744073709551615 >"},
      {"[1.5e3]", "< [ f:1500 ] >"},
      {"1e5", "< f:100000 >"},
      {"2.0E-7", "< f:1.9999999999999999e-07 >"},
      {"1E+2", "< f:100 >"},
      {"0e0", "< f:0 >"},
      {"-0.0", "< f:-0 >"},
      {"0.5", "< f:0.5 >"},
      {"1e+30", "< f:1e+30 >"},
      {"1e-400", "< f:0 >"},
      {"[1,-2,3.25]", "< [ i:1 i:-2 f:3.25 ] >"},
  };
  for (const Case& c : cases)
    ExpectEvents(c);
}

// Tokens logged before the error do not show, as the exception's name replaces the log. Among the
// byte sequences, C0 80 and E0 80 80 are overlong forms, ED A0 80 encodes a surrogate, and F4 90
// 80 80 lies above U+10FFFF. Numbers out of range are refused, not rounded: 18446744073709551616
// is one too many, and 1.8e308 exceeds the largest double.
TEST(JSONParserTest, Refusals) {
  const std::string refused[] = {
      "",
      "   ",
      "\xEF\xBB\xBF",
      "\xEF\xBB",
      "[1,]",
      "{,}",
      "{\"a\" 1}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "[01]",
      "01",
      "-",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "-a",
      "+1",
      ".5",
      "truex",
      "nulL",
      "tru",
      "nul",
      "1 2",
      "{}{}",
      "[] []",
      "[",
      "]",
      "{",
      "}",
      ",",
      "[1 2]",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "\"abc",
      "\"\\x\"",
      "\"\\udc00\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ud83d\"",
      "\"\\ud83d\\",
      "\"\\u12g4\"",
      "\"\\u12",
      "\"\xC3\x28\"",
      "\"\xC0\x80\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\x80\"",
      "\"\xC3\"",
      "\"\xE2\x82\"",
      "\"\xC3\\n\"",
      "18446744073709551616",
      "-9223372036854775809",
      "99999999999999999999999",
      "1e400",
      "-1e400",
      "[1.8e308]",
      "[1]x",
      "nan",
      "Infinity",
      "'a'",
      "\x01",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
  };
  for (const std::string& document : refused)
    ExpectEvents({document, "!InvalidJSON"});
}

TEST(JSONParserTest, NumbersHoldAtMost128Characters) {
  // Two characters and 126 digits make exactly 128. One more digit overflows, and so does a minus
  // before 128 digits, as the sign counts. Overflow has its own exception, apart from malformed
  // text.
  const std::string longest = "0." + std::string(126, '5');
  EXPECT_EQ(ParseJSONInPieces("[" + longest + "]", 1).substr(0, 6), "< [ f:");
  ExpectEvents({"[" + longest + "5]", "!DataOverflow"});
  ExpectEvents({"-" + std::string(128, '1'), "!DataOverflow"});
}

TEST(JSONParserTest, DecodedEscapesArriveAsOnePiece) {
  std::vector<std::string> pieces;
  // The first three bytes are held together while the parser looks for a byte order mark.
  ASSERT_EQ(ParseJSONInPieces("\"ab\\ud83d\\ude00cd\\n\"", 1, &pieces),
            "< S:ab\\xF0\\x9F\\x98\\x80cd\\x0A >");
  // The opening quote, a and b are the three bytes held back, so ab comes as one piece while c and
  // d come singly. The surrogate pair took twelve input bytes and still arrives as one four-byte
  // character, never as half of one.
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "\xF0\x9F\x98\x80", "c", "d", "\n"}));
  ASSERT_EQ(ParseJSONInPieces("\"ab\\/cd\"", 0, &pieces), "< S:ab/cd >");
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "/", "cd"}));
  ASSERT_EQ(ParseJSONInPieces("[\"\"]", 0, &pieces), "< [ S: ] >");
  // An empty string sends BeginString and EndString with no Receive between them, so a receiver
  // must clear its text at the start and not rely on a piece coming.
  EXPECT_TRUE(pieces.empty());
}

TEST(JSONParserTest, EveryCutGivesTheSameEvents) {
  const std::string document =
      "\xEF\xBB\xBF{\"k\\u00e9y\":[12.5e-1,-3,\"\\ud83d\\ude00\xC3\xA9\",true,null,{}],"
      "\"n\":18446744073709551615}";
  const std::string whole = ParseJSONInPieces(document, 0);
  ASSERT_EQ(whole, "< { K:k\\xC3\\xA9y [ f:1.25 i:-3 S:\\xF0\\x9F\\x98\\x80\\xC3\\xA9 T N { } ] K:n "
                   "u:18446744073709551615 } >");
  // With pieces of size n the first cut falls after byte n, so over the loop every position in the
  // document is cut at least once, including those inside the byte order mark, the escapes and the
  // last number.
  for (size_t size = 1; size < document.size(); ++size)
    EXPECT_EQ(ParseJSONInPieces(document, size), whole) << size;
}

// An empty open or close gives only one half, so that a value can be put between the two:
// Nested("[", "", 2) + "1" + Nested("", "]", 2) is [[1]].
std::string Nested(const std::string& open, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i)
    s += open;
  for (int i = 0; i < depth; ++i)
    s += close;
  return s;
}

// Arrays and objects share one count: 128 times an object holding an array is 256 levels and
// passes, 129 times is 258 and fails. A good log starts with "<", so looking at its first
// character is enough.
TEST(JSONParserTest, NestingIsLimitedTo256) {
  EXPECT_NE(ParseJSONInPieces(Nested("[", "]", 256), 0)[0], '!');
  EXPECT_EQ(ParseJSONInPieces(Nested("[", "]", 257), 0), "!InvalidJSON");
  std::string objects = Nested("{\"a\":", "", 256) + "1" + Nested("", "}", 256);
  EXPECT_NE(ParseJSONInPieces(objects, 0)[0], '!');
  objects = Nested("{\"a\":", "", 257) + "1" + Nested("", "}", 257);
  EXPECT_EQ(ParseJSONInPieces(objects, 0), "!InvalidJSON");
  objects = Nested("{\"a\":[", "", 128) + "1" + Nested("", "]}", 128);
  EXPECT_NE(ParseJSONInPieces(objects, 1)[0], '!');
  objects = Nested("[{\"a\":", "", 129) + "1" + Nested("", "}]", 129);
  EXPECT_EQ(ParseJSONInPieces(objects, 1), "!InvalidJSON");
  // Closed blocks give their depth back.
  std::string wide = "[";
  // Each element reaches level 256 together with the outer array. If closing did not lower the
  // count, the second element would already fail. The final 1 follows the last comma, since a
  // trailing comma is refused.
  for (int i = 0; i < 1000; ++i)
    wide += Nested("[", "]", 255) + ",";
  wide += "1]";
  EXPECT_NE(ParseJSONInPieces(wide, 0)[0], '!');
}

// Counts the blocks opened before the parser gave up.
class CountingReceiver : public TestSupport::JSONEventLog {
public:
  // Does not call the base, so opening brackets are counted without adding to the log.
  void BeginArray() override { ++arrays; }
  int arrays = 0;
};

TEST(JSONParserTest, TenMegabytesOfOpeningBracketsFailAtOnce) {
  const std::string chunk(1 << 16, '[');
  CountingReceiver events;
  JSONParser parser;
  UTextReceiver<UTF8>& in = parser(events);
  in.Start(UTF8());
  int chunks = 0;
  try {
    // 160 chunks of 65536 bytes are ten megabytes. The counter moves on only after Receive
    // returns, so chunks == 0 below means the first call threw. The 257th bracket is refused
    // before its BeginArray is sent, which leaves arrays at 256.
    for (; chunks < 160; ++chunks)
      in.Receive(ConstArrayOf<uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()),
                                       reinterpret_cast<const uint8_t*>(chunk.data()) + chunk.size()));
    FAIL() << "no exception";
  } catch (const InvalidJSON&) {
  }
  EXPECT_EQ(chunks, 0);
  EXPECT_EQ(events.arrays, 256);
  // The parser holds its states inline: nothing of it grows with the input.
  EXPECT_LT(sizeof(JSONParser), 8192u);
}

TEST(JSONParserTest, StartBeginsAfreshAfterAnError) {
  TestSupport::JSONEventLog events;
  JSONParser parser;
  UTextReceiver<UTF8>& in = parser(events);
  // Stops with three blocks open, inside a string and halfway through a two-byte character, so
  // that Start has a block stack, a string and a partial character to forget.
  const std::string bad = "[[{\"a\":\"\xC3", good = "{\"b\":[1]}";
  in.Start(UTF8());
  EXPECT_THROW(in.Receive(ConstArrayOf<uint8_t>(reinterpret_cast<const uint8_t*>(bad.data()),
                                                reinterpret_cast<const uint8_t*>(bad.data()) + bad.size()));
               in.ReceiveEnd(), InvalidJSON);
  // Start resets the parser, not the receiver; the tokens of the failed document would otherwise
  // stay in the log.
  events.log.clear();
  in.Start(UTF8());
  in.Receive(ConstArrayOf<uint8_t>(reinterpret_cast<const uint8_t*>(good.data()),
                                   reinterpret_cast<const uint8_t*>(good.data()) + good.size()));
  in.ReceiveEnd();
  EXPECT_EQ(events.log, "< { K:b [ i:1 ] } >");
}

} // namespace
