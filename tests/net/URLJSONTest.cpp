/*
 * Checks that a URL is written to JSON as an escaped string and read back with the same text, and
 * that other JSON values are refused without touching the target URL.
 */
#include "net/URLJSON.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"

namespace {

std::string Str(UStringRef<UTF8> s) {
  return std::string(s.begin(), s.end());
}

UStringRef<UTF8> U(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

TEST(URLJSON, WrittenAsAnEscapedStringAndReadBackUnchanged) {
  const std::string text = "http://host/a\"b/c?d=e#f";
  const URL url(U(text));
  const AutoUString<UTF8> json = JSONSerialize(url);
  EXPECT_EQ(Str(json.Ref()), "\"http:\\u002f\\u002fhost\\u002fa\\\"b\\u002fc?d=e#f\"");
  EXPECT_EQ(Str(JSONDeserialize<URL>(json.Ref()).UTextWithFragment()), text);
}

TEST(URLJSON, OnlyAStringIsAURL) {
  URL url(U("http://old/"));
  for (const char* text : {"{}", "7", "null", "[\"http://x/\"]"}) {
    EXPECT_THROW(JSONSerialize(ParseJSONToTree(U(text)), url), JSONTypeMismatch) << text;
    EXPECT_EQ(Str(url.UTextWithFragment()), "http://old/");
  }
}

} // namespace
