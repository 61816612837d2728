/*
 * Checks a transcoder that turns UTF-8, ISO-8859-1 and US-ASCII bytes into UTF-8. Convert drives
 * one full run: Start with the encoding, Receive for the bytes, ReceiveEnd, and only then Finish
 * on the builder that collected the output. An unknown encoding or malformed input leaves it as an
 * exception.
 */
#include "text/SimpleIANATranscoder.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"

using TestSupport::Encoding;
using TestSupport::Str;

namespace {

std::string Convert(const char* encoding, const std::string& bytes) {
  UStringBuilder<UTF8> builder;
  SimpleIANATranscoder<UTF8> transcoder(&builder);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  transcoder.Start(Encoding(encoding));
  // One byte at a time: sequences cut between calls decode as a whole.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    transcoder.Receive(ConstArrayOf<unsigned char>(p + i, p + i + 1));
  transcoder.ReceiveEnd();
  return Str(builder.Finish());
}

TEST(SimpleIANATranscoderTest, ThreeSetsByTheirIANANames) {
  const struct {
    const char* encoding;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"Latin1", "\xff", "\xc3\xbf"},
      {"ISO_8859-1:1987", "\xa0", "\xc2\xa0"},
      {"us-ascii", "plain", "plain"},
      {"ANSI_X3.4-1968", "x", "x"},
      {"utf-8", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Convert(c.encoding, c.bytes), c.utf8) << c.encoding;
}

TEST(SimpleIANATranscoderTest, RefusesOtherSetsAndMalformedText) {
  // Matching is by whole name: "utf8" and "iso-8859-15" come close to supported names and are
  // still refused.
  for (const char* other : {"windows-1252", "utf8", "iso-8859-15", ""})
    EXPECT_THROW(Convert(other, "x"), EncodingUnknownToSimpleIANATranscoder) << other;
  EXPECT_THROW(Convert("us-ascii", "\x80"), InvalidTextEncoding);
  // C3 alone may still be continued, as the "caf" rows above show, so the refusal has to come from
  // ReceiveEnd.
  EXPECT_THROW(Convert("utf-8", "\xc3"), InvalidTextEncoding);
  EXPECT_THROW(Convert("utf-8", "\xc0\xaf"), InvalidTextEncoding);
}

} // namespace
