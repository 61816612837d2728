#include "net/PercentEncodeURL.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"
#include "text/CharacterSet.h"

using TestSupport::Encoding;
using TestSupport::Text;
using TestSupport::Utf8;

namespace {

std::string Reencoded(const std::string& url) {
  return Text(PercentEncodeURL(URL(Utf8(url))).UTextWithFragment());
}

std::string Reencoded(const std::string& url, const char* encoding) {
  return Text(PercentEncodeURLWithEncoding(URL(Utf8(url)), Encoding(encoding)).UTextWithFragment());
}

TEST(PercentEncodeURLTest, SegmentsCarryOnlyUnreservedBytes) {
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"http://h/a%2fb", "http://h/a%2fb"},
      {"http://h/a%7e/b%41", "http://h/a~/bA"},
      {"http://h/a b/c!d", "http://h/a%20b/c%21d"},
      {"http://h:8080/x%2F?q=%41#f%42", "http://h:8080/x%2f?q=%41#f%42"},
      {"http://h/%2541", "http://h/%2541"},
      {"http://h/a/", "http://h/a/"},
      {"http://h", "http://h"},
      {"mailto:someone", "mailto:someone"},
      {"rel/a%7e", "rel/a~"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Reencoded(c.url), c.expected) << c.url;
}

TEST(PercentEncodeURLTest, WithAnEncodingDecodesTwiceAndConverts) {
  EXPECT_EQ(Reencoded("http://h/%2541", "iso-8859-1"), "http://h/A");
  EXPECT_EQ(Reencoded("http://h/caf%C3%A9?x=%C3%A9", "iso-8859-1"), "http://h/caf%e9?x=%C3%A9");
  EXPECT_EQ(Reencoded("http://h/caf%C3%A9", "utf-8"), "http://h/caf%c3%a9");
  EXPECT_THROW(Reencoded("http://h/%E2%82%AC", "iso-8859-1"), CharacterSetResult);
}

} // namespace
