/*
 * Drives JSONWriter, WriteJSONString and JSONEscaper into an in-memory receiver and compares the
 * exact text that comes out. The receiver also counts Start and ReceiveEnd, because some calls
 * open or close the output stream while others have to leave it alone. Two of the string tests cut
 * their input at every position and require the same text as the uncut form. One test hands a file
 * to python3, so that program must be on the path.
 */
#include "formats/JSONWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Utf8;

// Collects the text and counts the stream calls.
class Output : public UTextReceiver<UTF8> {
public:
  void Start(const UTF8&) override { ++starts; }
  void Receive(ConstArrayOf<uint8_t> units) override {
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
    ++receives;
  }
  void ReceiveEnd() override { ++ends; }
  std::string text;
  int starts = 0, receives = 0, ends = 0;
};

// The result has no surrounding quotes: WriteJSONString gives only the escaped content, so an
// empty input gives an empty text.
std::string Escaped(const std::string& s) {
  Output out;
  WriteJSONString(Utf8(s), out);
  return out.text;
}

// A comma belongs before a value or key that follows a finished sibling, but not after an opening
// bracket or between a key and its value.
TEST(JSONWriterTest, SeparatorsFollowOneFlag) {
  Output out;
  JSONWriter w(out);
  w.BeginDocument().BeginObject().AddKey(U8("a")).WriteInteger(1).AddKey(U8("b")).BeginArray();
  w.WriteString(U8("x")).WriteNull().EndArray().EndObject().EndDocument();
  EXPECT_EQ(out.text, R"({"a":1,"b":["x",null]})");
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);

  Output next;
  JSONWriter v(next);
  // Closing an empty object or array must still count as a finished value: the 1 after {} and the
  // {"":""} after [] both need their comma.
  v.BeginArray().BeginObject().EndObject().WriteInteger(1).BeginArray().EndArray().BeginObject();
  v.AddKey(U8("")).WriteString(U8("")).EndObject().EndArray();
  EXPECT_EQ(next.text, R"([{},1,[],{"":""}])");
}

TEST(JSONWriterTest, EscapesOfSingleBytes) {
  // The NUL case is built with std::string(1, '\0') because a literal would stop at the zero byte
  // and become the empty string. Bytes from 0x80 up pass through unchanged, even the pair
  // \xff\x80, which is not valid UTF-8.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\t", "\\t"},
      {"'", "\\u0027"},
      {"/", "\\u002f"},
      {"\x7f", "\\u007f"},
      {"\b", "\\b"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x1f", "\\u001f"},
      {std::string(1, '\0'), "\\u0000"},
      {"a b", "a b"},
      {"\xc3\xa9\xff\x80", "\xc3\xa9\xff\x80"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Escaped(c.in), c.out) << c.out;
}

TEST(JSONWriterTest, UnsafeBytesAreExactlyTheEscapedOnes) {
  for (int b = 0; b < 256; ++b) {
    const bool expected = b < 0x20 || b == 0x22 || b == 0x27 || b == 0x2F || b == 0x5C || b == 0x7F;
    EXPECT_EQ(UnsafeJSONCharacter(static_cast<unsigned char>(b)), expected) << b;
    // One byte is escaped exactly when its output differs from its input, which ties the predicate
    // to what the escaper really does for all 256 values.
    EXPECT_EQ(Escaped(std::string(1, static_cast<char>(b))) != std::string(1, static_cast<char>(b)), expected)
        << b;
  }
}

// python3 reads every escaped ASCII byte back as that character.
TEST(JSONWriterTest, PythonReadsEveryEscapedAsciiByteBack) {
  TestSupport::TempDir dir;
  Output out;
  JSONWriter w(out);
  w.BeginArray();
  // Stops at 127 because a lone byte from 128 up is not valid UTF-8, and python3 could not decode
  // the file.
  for (int b = 0; b < 128; ++b)
    w.WriteString(Utf8(std::string(1, static_cast<char>(b))));
  w.EndArray();
  TestSupport::WriteFileBytes(dir / "a.json", out.text);
  // The exit code is 0 only if the parsed list equals the 128 characters in order; a parse error
  // raises an exception, which also ends python3 with a nonzero code.
  const std::string command = "python3 -c \"import json,sys; v=json.load(open(sys.argv[1])); "
                              "sys.exit(0 if v==[chr(b) for b in range(128)] else 1)\" " +
                              (dir / "a.json");
  EXPECT_EQ(std::system(command.c_str()), 0) << out.text;
}

TEST(JSONWriterTest, EscapingDoesNotDependOnPieces) {
  const std::string text = "a\"b\\c/d'\te\xc3\xa9";
  const std::string whole = Escaped(text);
  EXPECT_EQ(EncodingCast<std::string>(EscapeJavascriptString(Utf8(text)).Ref()), whole);
  EXPECT_EQ(EncodingCast<std::string>(EscapeJSON(Utf8(text)).Ref()), whole);
  // The cuts include 0 and the full length, so one piece may be empty. The text has 12 bytes and
  // ends in a two-byte character, which cut 11 splits into \xc3 and \xa9.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Output out;
    JSONEscaper escaper(out);
    escaper.Start(UTF8());
    const std::string a = text.substr(0, cut), b = text.substr(cut);
    escaper.Receive(Utf8(a));
    escaper.Receive(Utf8(b));
    escaper.ReceiveEnd();
    EXPECT_EQ(out.text, whole) << cut;
    // Used directly, the escaper passes its own Start and ReceiveEnd on to the output, once each,
    // however the text was cut.
    EXPECT_EQ(out.starts, 1);
    EXPECT_EQ(out.ends, 1);
  }
}

TEST(JSONWriterTest, StartStringEqualsWriteString) {
  const std::string text = "say \"hi\"/";
  Output expected;
  JSONWriter(expected).WriteInteger(0).WriteString(Utf8(text)).WriteNull();
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Output out;
    JSONWriter w(out);
    w.WriteInteger(0);
    UTextReceiver<UTF8>& s = w.StartString();
    const std::string a = text.substr(0, cut), b = text.substr(cut);
    s.Start(UTF8());
    s.Receive(Utf8(a));
    s.Receive(Utf8(b));
    s.ReceiveEnd();
    // EndString comes after the string's receiver has ended and before the next value, so that the
    // null lands outside the quotes and gets its comma.
    w.EndString();
    w.WriteNull();
    EXPECT_EQ(out.text, expected.text) << cut;
    // Only the text reaches the output: the document is neither started nor ended by the string.
    EXPECT_EQ(out.starts, 0);
    EXPECT_EQ(out.ends, 0);
  }
}

TEST(JSONWriterTest, Integers) {
  // Runs one action on a fresh writer without BeginDocument; values at the top level are still
  // separated by commas, as in true,false.
  const auto written = [](auto write) {
    Output out;
    JSONWriter w(out);
    write(w);
    return out.text;
  };
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteInteger(0); }), "0");
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteInteger(-42); }), "-42");
  // The magnitude of the smallest long long does not fit in a long long, so code that negates
  // first and then prints would fail here.
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteInteger(std::numeric_limits<long long>::min()); }),
            "-9223372036854775808");
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteUnsignedInteger(18446744073709551615ull); }),
            "18446744073709551615");
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteIntegerOrNull(NullOr<unsigned long>(7ul)); }), "7");
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteIntegerOrNull(NullOr<unsigned long>()); }), "null");
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteBool(true).WriteBool(false); }), "true,false");
  // Raw text is copied without escaping or checking its quotes, yet counts as one value, so the
  // null after it gets a comma.
  EXPECT_EQ(written([](JSONWriter& w) { w.WriteRawString(U8("{\"x\":[]}")).WriteNull(); }),
            "{\"x\":[]},null");
}

// A numeral that starts with a point, after an optional sign, gets a zero in front of the point,
// since JSON requires a digit there: "-.5" becomes "-0.5". Other numerals are copied as they are.
TEST(JSONWriterTest, FloatingPointNumerals) {
  const struct {
    const char* numeral;
    const char* written;
  } cases[] = {
      {".25", "0.25"}, {"-.5", "-0.5"}, {"+.5", "+0.5"}, {"1e+30", "1e+30"},   {"12.5", "12.5"},
      {"7", "7"},      {".", "0."},     {"0.5", "0.5"},  {"1.5e-7", "1.5e-7"},
  };
  for (const auto& c : cases) {
    Output out;
    JSONWriter(out).WriteFloatingPoint(USAsciiStringOfCapacity<24>(ConstCString(c.numeral)));
    EXPECT_EQ(out.text, c.written) << c.numeral;
  }
}

TEST(JSONWriterTest, FloatingPointValuesReadBackAndNonFiniteIsNull) {
  // Includes the smallest subnormal, the smallest normal magnitude and the largest finite double,
  // where a digit too few would read back as another value or overflow.
  const double values[] = {-1233737775188888900000.0,
                           -2.2250738585072014e-308,
                           1e30,
                           0.1,
                           -2.5,
                           1500.0,
                           5e-324,
                           1.7976931348623157e308,
                           0.0,
                           123456789.125};
  for (double v : values) {
    Output out;
    JSONWriter(out).WriteFloatingPoint(v);
    EXPECT_EQ(std::strtod(out.text.c_str(), nullptr), v) << out.text;
  }
  // Fixes the spelling as well, which reading back cannot see: -0.0 compares equal to 0.0, so only
  // the text shows that its sign is kept.
  const struct {
    double value;
    const char* written;
  } forms[] = {{1e30, "1e+30"}, {1500.0, "1500.0"}, {-0.0, "-0.0"},
               {0.25, "0.25"},  {5e-324, "5e-324"}, {-1233737775188888900000.0, "-1.2337377751888888e+21"},
               {1e22, "1e+22"}};
  for (const auto& f : forms) {
    Output out;
    JSONWriter(out).WriteFloatingPoint(f.value);
    EXPECT_EQ(out.text, f.written);
  }
  // JSON has no numeral for these, so both overloads write null, and that null takes part in the
  // separators like any other value.
  const long double nonFinite[] = {NAN, INFINITY, -INFINITY};
  for (long double v : nonFinite) {
    Output out;
    JSONWriter(out).WriteInteger(1).WriteFloatingPoint(v).WriteFloatingPoint(v, 0.01L);
    EXPECT_EQ(out.text, "1,null,null");
  }
  Output precise;
  // With 0.01 as the second argument the result is rounded, not cut: 0.666... gives 0.67 and not
  // 0.66.
  JSONWriter(precise).WriteFloatingPoint(2.0L / 3.0L, 0.01L);
  EXPECT_EQ(precise.text, "0.67");
}

TEST(JSONWriterTest, EmptyStringsAndKeys) {
  Output out;
  // An empty key or value still writes its pair of quotes; leaving them out would produce invalid
  // JSON.
  JSONWriter(out).BeginObject().AddKey(U8("")).WriteString(U8("")).EndObject();
  EXPECT_EQ(out.text, R"({"":""})");
}

} // namespace
