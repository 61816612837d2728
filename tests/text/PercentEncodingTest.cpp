/*
 * Checks percent-encoding and decoding of raw bytes, of UTF-8 text and of text that carries a
 * named encoding. The first tests fix the byte rules and the length functions, and a round trip
 * over random bytes ties both directions together. The later ones add a character set: text is
 * converted to it before escaping or from it after decoding, so the same character yields
 * different escapes in ISO-8859-1 and UTF-8. Helpers turn the results into std::string for
 * comparison.
 */
#include "text/PercentEncoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/TextTestSupport.h"
#include "text/URLEncoding.h"

using TestSupport::Encoding;
using TestSupport::Str;
using TestSupport::Utf8;

namespace {

using TestSupport::Bytes;

std::string NamedText(const AutoUString<IANANamedTextEncoding>& s) {
  return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits());
}

TEST(PercentEncodingTest, EncodesOutsideTheSetWithLowerCaseDigits) {
  // The explicit length gives four bytes: "a" stays as one, while the blank, the slash and FF
  // become three each, hence the length of 10 below.
  const std::string input("a /\xff", 4);
  EXPECT_EQ(PercentEncode(Bytes(input), URLEncoder::Unreserved()), "a%20%2f%ff");
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  EXPECT_EQ(PercentEncodedLength(p, p + input.size(), URLEncoder::Unreserved()), 10u);
  EXPECT_EQ(Str(PercentEncodeUTF8(Utf8("a~b c"), URLEncoder::Unreserved())), "a~b%20c");
  EXPECT_EQ(PercentEncode(ConstData(), URLEncoder::Unreserved()), "");
}

TEST(PercentEncodingTest, DecodingKeepsWhatIsNotAnEscape) {
  const struct {
    const char* input;
    const char* decoded;
    uint32_t length;
  } cases[] = {
      {"%41%4a%4A", "AJJ", 3},
      {"100%", "100%", 4},
      {"%4", "%4", 2},
      {"%zz", "%zz", 3},
      {"%%41", "%A", 2},
      {"a+b", "a+b", 3},
      {"%41b", "Ab", 2},
      {"%4g1", "%4g1", 4},
      {"", "", 0},
      {"%", "%", 1},
      {"%00", std::string("\0", 1).c_str(), 1},
  };
  for (const auto& c : cases) {
    const std::string input(c.input);
    // A decoded zero byte would end a C string, so the expected text of that row is built with its
    // length.
    const std::string expected = std::string(c.input) == "%00" ? std::string("\0", 1) : c.decoded;
    EXPECT_EQ(PercentDecode(Bytes(input)), expected) << c.input;
    EXPECT_EQ(Str(PercentDecodeUTF8(Utf8(input))), expected) << c.input;
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    EXPECT_EQ(PercentDecodedLength(p, p + input.size()), c.length) << c.input;
    // Ties the length function to the real output as well as to the number in the table.
    EXPECT_EQ(PercentDecodedLength(p, p + input.size()), expected.size()) << c.input;
  }
}

TEST(PercentEncodingTest, DecodingUndoesEncodingForAnyBytesAndSet) {
  // The fixed seed makes each run use the same bytes, so a failure can be repeated. The 300 rounds
  // give each of the three sets 100 inputs of 0 to 39 bytes.
  std::mt19937 random(7);
  const ByteSet* sets[] = {&URLEncoder::Unreserved(), &URLEncoder::Reserved(), &URLEncoder::SubDelims()};
  for (int round = 0; round < 300; ++round) {
    std::string bytes(random() % 40, '\0');
    for (char& b : bytes)
      b = static_cast<char>(random());
    const ByteSet& keep = *sets[round % 3];
    const std::string encoded = PercentEncode(Bytes(bytes), keep);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(encoded.size(), PercentEncodedLength(p, p + bytes.size(), keep));
    // Sets without "%" escape every "%", so nothing in the input can pass for an escape.
    EXPECT_EQ(PercentDecode(Bytes(encoded)), bytes);
  }
}

TEST(PercentEncodingTest, NamedTextKeepsItsEncodingAndEmptyTextHasNone) {
  const std::string latin("\xe9 x", 3);
  const UStringRef<IANANamedTextEncoding> text(reinterpret_cast<const unsigned char*>(latin.data()),
                                               reinterpret_cast<const unsigned char*>(latin.data()) + 3,
                                               Encoding("iso-8859-1"));
  const auto encoded = PercentEncodeNamed(text, URLEncoder::Unreserved());
  EXPECT_EQ(NamedText(encoded), "%e9%20x");
  EXPECT_TRUE(encoded.Encoding() == Encoding("iso-8859-1"));
  const auto decoded = PercentDecodeNamed(encoded.Ref());
  EXPECT_EQ(NamedText(decoded), latin);
  EXPECT_TRUE(decoded.Encoding() == Encoding("iso-8859-1"));

  // The name given with an empty range is dropped: the result is unnamed, not iso-8859-1.
  const UStringRef<IANANamedTextEncoding> empty(nullptr, nullptr, Encoding("iso-8859-1"));
  EXPECT_TRUE(PercentEncodeNamed(empty, URLEncoder::Unreserved()).Encoding().IsUnnamed());
  EXPECT_TRUE(PercentDecodeNamed(empty).Encoding().IsUnnamed());
}

TEST(PercentEncodingTest, ThroughAnotherCharacterSet) {
  // U+00E9 is one byte in ISO-8859-1 and two in UTF-8.
  EXPECT_EQ(
      Str(PercentEncodeToUTF8WithEncoding(Utf8("caf\xc3\xa9"), Encoding("iso-8859-1"),
                                          URLEncoder::Unreserved(), CharacterSet::StopOnInvalidCharacter)),
      "caf%e9");
  EXPECT_EQ(Str(PercentDecodeToUTF8WithEncoding(Utf8("caf%E9"), Encoding("iso-8859-1"),
                                                CharacterSet::StopOnInvalidCharacter)),
            "caf\xc3\xa9");
  // A character the set lacks stops the conversion.
  EXPECT_THROW(PercentEncodeToUTF8WithEncoding(Utf8("\xe2\x82\xac"), Encoding("iso-8859-1"),
                                               URLEncoder::Unreserved(),
                                               CharacterSet::StopOnInvalidCharacter),
               CharacterSetResult);
  // Empty text comes back empty without an exception, although the set named here does not exist.
  EXPECT_EQ(Str(PercentEncodeToUTF8WithEncoding(Utf8(""), Encoding("no-such-set"), URLEncoder::Unreserved(),
                                                CharacterSet::StopOnInvalidCharacter)),
            "");
}

TEST(PercentEncodingTest, EncodedUTF8ReexpressedInAnotherSet) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"abc%C3%A9def", "abc%e9def"},
      {"%zz", "%25%7a%7a"},
      {"x%", "x%25"},
      {"%C3%A9%C3%A9", "%e9%e9"},
      {"\xc3\xa9%41", "\xe9%41"},
      // An escape run that is not UTF-8 becomes the substitute "?", escaped.
      {"%FF", "%3f"},
  };
  for (const auto& c : cases) {
    const auto result = PercentEncodedUTF8ToEncoding(Utf8(c.input), Encoding("iso-8859-1"),
                                                     CharacterSet::StopOnInvalidCharacter);
    EXPECT_EQ(NamedText(result), c.expected) << c.input;
    EXPECT_TRUE(result.Encoding() == Encoding("iso-8859-1"));
  }
}

} // namespace
