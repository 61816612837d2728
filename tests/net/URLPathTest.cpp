/*
 * Checks the functions that split, compare and rewrite URL paths by segment, and the query builder
 * with its encoding. Segment names compare after decoding but parameters compare as bytes, a rule
 * that equality and replacement share. Popping and replacing segments exist for a bare path and
 * for a whole URL, where the query and fragment must survive. SegmentOr lets the tables state "no
 * such segment" beside ordinary texts.
 */
#include "net/URLPath.h"

#include <gtest/gtest.h>

#include <string>

#include "net/URL.h"
#include "net/URLInfo.h"
#include "net/URLQueryBuilder.h"
#include "support/TextTestSupport.h"
#include "text/CharacterSet.h"

namespace {

using TestSupport::Encoding;
using TestSupport::Str;
using TestSupport::Text;
using TestSupport::Utf8;

std::string StrURL(const URL& url) {
  return Text(url.UTextWithFragment());
}

URL U(const std::string& text) {
  return URL(Utf8(text));
}

// The segment text, or "!" when NoSuchURLPathComponent is thrown.
template <class F>
std::string SegmentOr(F get) {
  // The segment is fetched and copied into a string inside the try, so "!" stands for a missing
  // segment and "" for one that is there but empty.
  try {
    return Text(get().Text());
  } catch (const NoSuchURLPathComponent&) {
    return "!";
  }
}

// A single leading "/" separates nothing, so "/" and "" have no segments. Every later "/" does
// separate: "a/" has the segments "a" and "", and "//" has two empty ones.
TEST(URLPathTest, FirstLastAndNumberedSegments) {
  const struct {
    const char* path;
    const char* first;
    const char* last;
    const char* second; // index 1
    bool hasThird;
  } cases[] = {
      {"/", "!", "!", "!", false},    {"", "!", "!", "!", false},
      {"/a", "a", "a", "!", false},   {"a/", "a", "", "", false},
      {"/a/b", "a", "b", "b", false}, {"a/b/c", "a", "c", "b", true},
      {"//", "", "", "", false},      {"/a;p=1/b;q", "a;p=1", "b;q", "b;q", false},
  };
  for (const auto& c : cases) {
    const std::string text = c.path;
    const URLPath path(Utf8(text));
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SegmentOr([&] { return FirstComponent(path); }), c.first);
    EXPECT_EQ(SegmentOr([&] { return LastComponent(path); }), c.last);
    EXPECT_EQ(SegmentOr([&] { return PathComponent(1, path); }), c.second);
    // The std::string makes this a comparison of contents; two plain literals would be compared by
    // address.
    EXPECT_EQ(HasPathComponent(1, path), std::string(c.second) != "!");
    EXPECT_EQ(HasPathComponent(2, path), c.hasThird);
    EXPECT_EQ(HasPathComponent(0, path), std::string(c.first) != "!");
    // Index 0 and FirstComponent must agree, also in throwing for a path without segments.
    EXPECT_EQ(SegmentOr([&] { return PathComponent(0, path); }), c.first);
  }
}

TEST(URLPathTest, SegmentNamesAndParameters) {
  // The parameters run from the first ";" or "?" to the end and keep that character, so "b?q;r"
  // splits into "b" and "?q;r". "%61;x=1" equals "a;x=1" because only the name is decoded.
  const URLPathComponent a(U8("a;x=1"));
  EXPECT_EQ(Text(a.Name()), "a");
  EXPECT_EQ(Str(a.Parameters()), ";x=1");
  EXPECT_TRUE(a == URLPathComponent(U8("%61;x=1")));
  EXPECT_FALSE(a == URLPathComponent(U8("a;x=2")));
  EXPECT_FALSE(a == URLPathComponent(U8("a")));
  EXPECT_EQ(Text(URLPathComponent(U8("b?q;r")).Name()), "b");
  EXPECT_EQ(Str(URLPathComponent(U8("b?q;r")).Parameters()), "?q;r");
}

// A leading "/" and a trailing "/" both count, so "/a/b" differs from "a/b" and from "/a/b/".
// Compare has to give 0 for exactly the pairs that == calls equal.
TEST(URLPathTest, PathEquality) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/a/b", "/%61/b", true}, {"/a/b", "a/b", false}, {"/a/b", "/a/b/", false},
      {"/", "", false},         {"a", "a", true},       {"/a;x", "/%61;x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URLPath(Utf8(c.a)) == URLPath(Utf8(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(URLPath(Utf8(c.a)), URLPath(Utf8(c.b))) == 0, c.equal) << c.a << " vs " << c.b;
  }
}

// The popped path comes back without its leading "/": "/a/b" gives "a". A lone segment is kept, so
// "a" stays "a". Empty segments count, so "a//b" gives "a/", and escapes are copied as written.
TEST(URLPathTest, PopLastComponent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b/c", "a/b"}, {"/a/b", "a"},   {"a", "a"},     {"", ""},
      {"/", ""},        {"a/b/", "a/b"}, {"a//b", "a/"}, {"/x%20y/z", "x%20y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(PopLastComponent(URLPath(Utf8(c.in))).Text()), c.out) << c.in;
  // In a URL with a host the "/" before the path is put back, and the query and fragment stay.
  EXPECT_EQ(StrURL(PopLastPathComponent(U("http://h/a/b/c?q#f"))), "http://h/a/b?q#f");
  EXPECT_EQ(StrURL(PopLastPathComponent(U("http://h/a"))), "http://h/a");
  EXPECT_EQ(StrURL(PopLastPathComponent(U("a/b"))), "a");
  // A URL without a path is an error, unlike the bare empty path above, which gives "".
  EXPECT_THROW(PopLastPathComponent(U("http://h")), NoPathError);
}

TEST(URLPathTest, ReplaceSegments) {
  const URLPathComponent old(U8("a;p"));
  const URLPathComponent replacement(U8("x%20y"));
  // Both "a;p" and "%61;p" match and are replaced. The last "a" stays because it lacks the
  // parameter. The result has no leading "/", as with popping.
  EXPECT_EQ(Text(ReplacePathComponent(URLPath(U8("/a;p/b/%61;p/a")), old, replacement).Text()),
            "x%20y/b/x%20y/a");
  EXPECT_EQ(Text(ReplacePathComponent(URLPath(U8("b/c")), old, replacement).Text()), "b/c");
  EXPECT_EQ(StrURL(ReplacePathComponent(U("http://h/a;p/b?q"), old, replacement)), "http://h/x%20y/b?q");
  // Without a host the rewritten path stays relative.
  EXPECT_EQ(StrURL(ReplacePathComponent(U("s:/a;p/b"), old, replacement)), "s:x%20y/b");
  // A builder without a path keeps none.
  URLBuilder builder;
  builder.Scheme("http").Host("h");
  ReplacePathComonents(builder, old, replacement);
  EXPECT_EQ(StrURL(builder.Finish()), "http://h");
}

TEST(URLPathTest, LastComponentName) {
  // The parameters are cut off first and the rest is decoded.
  EXPECT_EQ(Str(LastComponentName(U("http://h/x/%41%42;p"))), "AB");
  EXPECT_EQ(Str(LastComponentName(U("http://h/x/"))), "");
  // The path is split before decoding, so the escaped "/" ends up inside the name.
  EXPECT_EQ(Str(LastComponentName(URLInfo(U8("a/b%2fc?q")))), "b/c");
  // Names are cut to 256 bytes.
  const std::string name(300, 'n');
  EXPECT_EQ(Str(LastComponentName(U("http://h/" + name))), name.substr(0, 256));
  // The cut counts decoded bytes.
  std::string escaped;
  // 300 escapes take 900 characters. A cut at 256 before decoding would leave only 85 whole
  // escapes, so the expected 256 letters show that decoding comes first.
  for (int i = 0; i < 300; ++i)
    escaped += "%41";
  EXPECT_EQ(Str(LastComponentName(U("/" + escaped))), std::string(256, 'A'));
  EXPECT_THROW(LastComponentName(U("http://h")), URLHasNoLastComponent);
  EXPECT_THROW(LastComponentName(U("http://h/")), URLHasNoLastComponent);
  EXPECT_THROW(LastComponentName(U("")), URLHasNoLastComponent);
}

TEST(URLPathTest, QueryBuilder) {
  URLQueryBuilder query;
  EXPECT_TRUE(query.Empty());
  // Add expects encoded text and only puts in "=" and "&". The encoded strings are temporaries
  // that live until the end of this statement.
  query.Add(URLQueryBuilder::Encode(U8("a b")).Data(), URLQueryBuilder::Encode(U8("x&y=z")).Data());
  query.Add(URLQueryBuilder::Encode(U8("k")).Data(), URLQueryBuilder::Encode(U8("v")).Data());
  EXPECT_EQ(Text(query.Result().Text()), "a+b=x%26y%3dz&k=v");
  EXPECT_FALSE(query.Empty());
  // With one argument the text goes in as it is, without a "=".
  query.Add(URLEncodedData(U8("flag")));
  EXPECT_EQ(Text(query.Result().Text()), "a+b=x%26y%3dz&k=v&flag");
  EXPECT_TRUE(query.Reset().Empty());
  EXPECT_EQ(Text(URLQueryBuilder(URLEncodedData(U8("a=1"))).Add(URLEncodedData(U8("b"))).Result().Text()),
            "a=1&b");
  // This builder was not obtained from a URLBuilder, so End has nowhere to return the query to and
  // throws.
  EXPECT_THROW(URLQueryBuilder().End(), std::logic_error);
}

TEST(URLPathTest, QueryEncodingEscapesWhatWouldSplitOrChangeAValue) {
  // "%41" becomes "%2541": the percent sign is itself escaped, so a value that looks like an
  // escape is not decoded into "A" later.
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"a b", "a+b"},
      {"&=;+?", "%26%3d%3b%2b%3f"},
      {"/:@!$'()*,", "/:@!$'()*,"},
      {"100%", "100%25"},
      {"%41", "%2541"},
      {"#", "%23"},
      {"\xc3\xa9", "%c3%a9"},
  };
  for (const auto& c : cases) {
    const URLEncodedString encoded = URLQueryBuilder::Encode(Utf8(c.text));
    EXPECT_EQ(Text(encoded.Text()), c.encoded) << c.text;
    // Read back as a query parser does, "+" as a space and then the escapes, the value is what was given.
    std::string plus = Text(encoded.Text());
    // Must run before the decoding. A real "+" was written as "%2b"; decoded first, it would be
    // turned into a space here.
    for (char& ch : plus)
      if (ch == '+')
        ch = ' ';
    EXPECT_EQ(Str(URLEncodedData(Utf8(plus)).DecodedUText()), c.text) << c.text;
  }
}

TEST(URLPathTest, EncodedStringAndNamedDecoding) {
  const URLEncodedString empty;
  EXPECT_TRUE(empty.Data().IsEmpty());
  const URLEncodedString s(URLEncodedData(U8("%41b")));
  // Equality decodes, but Text below still gives the escape as it was written.
  EXPECT_TRUE(s == URLEncodedString(U8("Ab")));
  EXPECT_EQ(Text(s.Text()), "%41b");
  // The escapes give raw bytes, which are then read in the named encoding and returned as UTF-8:
  // e9 is one letter in iso-8859-1 and becomes c3 a9. In the unassigned pair below, 40 is also the
  // code of "@", yet no "@" may appear, since both bytes go into the one substitute.
  EXPECT_EQ(Str(URLEncodedData(U8("caf%e9")).DecodedUTextWithEncoding(Encoding("iso-8859-1"))),
            "caf\xc3\xa9");
  EXPECT_EQ(Str(URLEncodedData(U8("%82%a0")).DecodedUTextWithEncoding(Encoding("Shift_JIS"))),
            "\xe3\x81\x82");
  EXPECT_EQ(Str(URLEncodedData(U8("%c3%a9")).DecodedUTextWithEncoding(Encoding("utf-8"))), "\xc3\xa9");
  // A pair that the encoding leaves unassigned becomes one substitute rather than an error.
  EXPECT_EQ(Str(URLEncodedData(U8("a%85%40b")).DecodedUTextWithEncoding(Encoding("Shift_JIS"))),
            "a\xef\xbf\xbd"
            "b");
}

} // namespace
