#include "net/URLEncoder.h"

#include <gtest/gtest.h>

#include <string>

#include "net/URL.h"
#include "net/URLInfo.h"
#include "net/URLPath.h"
#include "support/TextTestSupport.h"
#include "text/PercentEncoding.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

std::string Encode(const std::string& text, const ByteSet& set) {
  return Str(PercentEncodeUTF8(Ref(text), set).Ref());
}

int Count(const ByteSet& set) {
  int n = 0;
  for (int b = 0; b < 256; ++b)
    n += set.Contains(static_cast<unsigned char>(b)) ? 1 : 0;
  return n;
}

TEST(URLEncoderTest, SetSizesFollowTheGrammar) {
  EXPECT_EQ(Count(URLEncoder::Unreserved()), 66);
  EXPECT_EQ(Count(URLEncoder::SubDelims()), 11);
  EXPECT_EQ(Count(URLEncoder::GenDelims()), 7);
  EXPECT_EQ(Count(URLEncoder::Reserved()), 18);
  EXPECT_EQ(Count(URLEncoder::PChar()), 80);
  EXPECT_EQ(Count(URLEncoder::Query()), 82);
  EXPECT_EQ(Count(URLEncoder::Fragment()), 82);
  EXPECT_EQ(Count(URLEncoder::SegmentNc()), 79);
  EXPECT_EQ(Count(URLEncoder::Regname()), 78);
  EXPECT_EQ(Count(URLEncoder::UserInfo()), 79);
  EXPECT_EQ(Count(URLEncoder::PlainTextNoPercent()), 94);
}

TEST(URLEncoderTest, PCharKeepsPercentAndEscapesInLowerCaseHex) {
  EXPECT_EQ(Encode("a b/c%d", URLEncoder::PChar()), "a%20b%2fc%d");
  EXPECT_EQ(Encode("x#y?z", URLEncoder::PChar()), "x%23y%3fz");
  EXPECT_EQ(Encode("!$&'()*+,;=:@-._~", URLEncoder::PChar()), "!$&'()*+,;=:@-._~");
  EXPECT_EQ(Encode("\xc3\xa9", URLEncoder::PChar()), "%c3%a9");
  EXPECT_EQ(Encode("a:b", URLEncoder::SegmentNc()), "a%3ab");
  EXPECT_EQ(Encode("a?b/c", URLEncoder::Query()), "a?b/c");
  EXPECT_EQ(Encode("", URLEncoder::PChar()), "");
}

TEST(URLEncoderTest, OneByteOutputBufferLosesNoDigit) {
  URLEncoder encoder(URLEncoder::PChar());
  const std::string input = " a";
  ConstBuffer in(ConstData(input.data(), static_cast<uint32_t>(input.size())));
  std::string produced;
  for (int call = 0; call < 10 && (!in.IsEmpty() || !encoder.Flushed()); ++call) {
    unsigned char byte = 0;
    Buffer out(Data(&byte, 1u));
    if (in.IsEmpty())
      encoder.Flush(out);
    else
      encoder(in, out);
    produced.append(reinterpret_cast<const char*>(out.Written().Start()), out.WrittenLength());
  }
  EXPECT_EQ(produced, "%20a");
  EXPECT_TRUE(encoder.Flushed());
}

TEST(URLEncoderTest, DecodingCopiesIncompleteEscapes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%4a%4A", "AJJ"}, {"%zz", "%zz"}, {"a%4", "a%4"},   {"a%", "a%"},
      {"%4g", "%4g"},       {"a+b", "a+b"}, {"%2F%2f", "//"}, {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(PercentDecodeUTF8(Ref(c.in)).Ref()), c.out) << c.in;
  // Escapes of invalid UTF-8 come back as the raw bytes.
  EXPECT_EQ(Str(URLEncodedData(U8("%ff%fe")).DecodedUText().Ref()), "\xff\xfe");
}

TEST(URLEncoderTest, EncodedDataEqualityDecodesEscapes) {
  EXPECT_TRUE(URLEncodedData(U8("%2F")) == URLEncodedData(U8("%2f")));
  EXPECT_TRUE(URLEncodedData(U8("%2F")) == URLEncodedData(U8("/")));
  EXPECT_TRUE(URLEncodedData(U8("%41b")) == URLEncodedData(U8("Ab")));
  EXPECT_FALSE(URLEncodedData(U8("%2F")) == URLEncodedData(U8("%2G")));
  EXPECT_FALSE(URLEncodedData(U8("a")) == URLEncodedData(U8("A")));
  EXPECT_FALSE(URLEncodedData(U8("ab")) == URLEncodedData(U8("a")));
}

TEST(URLEncoderTest, PathBuilderAddsSeparatorsAndEncodesSegments) {
  URLPathBuilder builder;
  builder.Absolute();
  EXPECT_EQ(Str(builder.Result().Text()), "/");
  builder.Add(U8("c d"));
  EXPECT_EQ(Str(builder.Result().Text()), "/c%20d");
  builder.Add(U8("e/f"));
  EXPECT_EQ(Str(builder.Result().Text()), "/c%20d/e%2ff");
  builder.Add(U8(""));
  builder.Add(U8(""));
  EXPECT_EQ(Str(builder.Result().Text()), "/c%20d/e%2ff/");
}

TEST(URLEncoderTest, BuilderFinishesSchemeAuthorityAndPath) {
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("h").Path(U8("a/../b")).Finish().UTextWithFragment()),
            "http://h/b");
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("h").Path(U8("")).Finish().UTextWithFragment()),
            "http://h/");
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("h").Finish().UTextWithFragment()), "http://h");
  EXPECT_EQ(Str(URLBuilder()
                    .Scheme("file")
                    .Authority(URLEncodedData(U8("")))
                    .Path(U8("/x"))
                    .Finish()
                    .UTextWithFragment()),
            "file:///x");
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("::1").Port(8080).Finish().UTextWithFragment()),
            "http://[::1]:8080");
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("[::1]").Finish().UTextWithFragment()), "http://[::1]");
  EXPECT_EQ(Str(URLBuilder()
                    .Scheme("http")
                    .Host("h")
                    .Query(URLEncodedData(U8("")))
                    .Fragment(URLEncodedData(U8("")))
                    .Finish()
                    .UTextWithFragment()),
            "http://h#");
  // A relative path's first segment must not read back as a scheme.
  EXPECT_EQ(Str(URLBuilder().Path(U8("a:b/c:d")).Finish().UTextWithFragment()), "a%3ab/c:d");
}

TEST(URLEncoderTest, AuthorityParsing) {
  EXPECT_EQ(Str(URLBuilder()
                    .Scheme("http")
                    .Authority(URLEncodedData(U8("u:p@h:99999")))
                    .Finish()
                    .UTextWithFragment()),
            "http://u:p@h:99999");
  EXPECT_EQ(
      Str(URLBuilder().Scheme("http").Authority(URLEncodedData(U8("h:80x"))).Finish().UTextWithFragment()),
      "http://h");
  EXPECT_EQ(Str(URLBuilder()
                    .Scheme("http")
                    .Authority(URLEncodedData(U8("[::1]:443")))
                    .Finish()
                    .UTextWithFragment()),
            "http://[::1]:443");
}

TEST(URLEncoderTest, InfoSplitsTheParts) {
  const URL url(U8("http://host:8080/p?q#f"));
  const URLInfo info(url);
  EXPECT_EQ(Str(info.Scheme()), "http");
  EXPECT_EQ(Str(info.Authority().Text()), "host:8080");
  EXPECT_EQ(Str(info.UHost()), "host");
  EXPECT_EQ(info.Port(), 8080u);
  EXPECT_EQ(Str(info.Path().Text()), "/p");
  EXPECT_EQ(Str(info.Query().Text()), "q");
  EXPECT_EQ(Str(info.Fragment().Text()), "f");

  const URLInfo file(U8("file:///var/tmp/"));
  EXPECT_TRUE(file.HasAuthority());
  EXPECT_EQ(Str(file.Authority().Text()), "");
  EXPECT_EQ(Str(file.Path().Text()), "/var/tmp/");

  const URLInfo empty(U8(""));
  EXPECT_FALSE(empty.HasPath());
  EXPECT_THROW(empty.Path(), NoPathError);
  EXPECT_THROW(empty.Scheme(), NoSchemeError);
  EXPECT_THROW(URLInfo(U8("http://h:8x/")).Port(), InvalidPortNumber);
  EXPECT_FALSE(URLInfo(U8("http://h:/")).HasPort());
  EXPECT_EQ(Str(URLInfo(U8("http://u:p@h/")).UHost()), "h");
  EXPECT_FALSE(URLInfo(U8("http://u:p@h/")).HasPort());
}

TEST(URLEncoderTest, PathLoopSegments) {
  const URLPath path(U8("/a;x=1/b/"));
  std::string seen;
  for (URLPathLoop loop(path, URLPathLoop::AtStart()); !loop.Finished(); ++loop)
    seen += "[" + Str(loop.Current().Name()) + "|" + Str(loop.Current().Text()) + "]";
  EXPECT_EQ(seen, "[a|a;x=1][b|b][|]");
  EXPECT_TRUE(URLPathLoop(URLPath(U8("/")), URLPathLoop::AtStart()).Finished());
  URLPathLoop back(URLPath(U8("a/b/c")), URLPathLoop::AtEnd());
  EXPECT_EQ(Str(back.Current().Text()), "c");
  --back;
  EXPECT_EQ(Str(back.Current().Text()), "b");
  EXPECT_TRUE(URLPathComponent(U8("a;x=1")) == URLPathComponent(U8("%61;x=1")));
  EXPECT_FALSE(URLPathComponent(U8("a;x=1")) == URLPathComponent(U8("a;x=2")));
}

TEST(URLEncoderTest, RemoveDotSegments) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/c/./../../g", "/a/g"}, {"a/../b", "/b"}, {".", ""}, {"/a/b//..", "/a/"}, {"/a//b", "/a//b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(RemoveDotSegments(URLPath(Ref(c.in))).Text()), c.out) << c.in;
}

TEST(URLEncoderTest, URLEqualityAndOrder) {
  EXPECT_TRUE(URL(U8("http://h/%7e")) == URL(U8("http://h/~")));
  EXPECT_FALSE(URL(U8("http://h/%7e")) < URL(U8("http://h/~")));
  EXPECT_FALSE(URL(U8("http://h/~")) < URL(U8("http://h/%7e")));
  EXPECT_FALSE(URL(U8("HTTP://h/")) == URL(U8("http://h/")));
  EXPECT_THROW(URL(ConstData("\xc3\xa9")), URLNonAscii);
}

} // namespace
