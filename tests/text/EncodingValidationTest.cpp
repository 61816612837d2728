/*
 * Checks whether text is well-formed UTF-8, whether it fits into a named character set, and what
 * the user is told when it does not. ValidateEncoding reports through a CharacterSetResult,
 * GetInvalidEncodingCharacter and GetInvalidEncodingMessage supply the wording, and ThrowIfNotVDF
 * turns a misfit into an exception. That last function depends on an encoding set up for the
 * process, so its test runs in a child process.
 */
#include "text/EncodingValidation.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"

namespace {

using TestSupport::Encoding;
using TestSupport::Str;
using TestSupport::Utf8;

// The view points into bytes, so a literal passed here is good only until the end of the statement
// that makes the call.
UStringRef<IANANamedTextEncoding> Named(const std::string& bytes, const IANANamedTextEncoding& encoding) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  return UStringRef<IANANamedTextEncoding>(b, b + bytes.size(), encoding);
}

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string offending; // as CharacterSetResult lists it
};

TEST(ValidateEncoding, StrictUTF8Table) {
  // The offending bytes are the lead byte plus the continuation bytes that its bit pattern calls
  // for and that really follow. F5 has the pattern of a four-byte lead, so F5 80 80 80 is listed
  // whole; E2 28 A1 gives only E2, as 28 is no continuation byte; FF and a stray BF stand alone.
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, ""},
      {"\xC3\xA9", true, ""},
      {"\xEF\xBF\xBE", true, ""},     // U+FFFE: a noncharacter, still well formed
      {"\xF4\x8F\xBF\xBF", true, ""}, // U+10FFFF
      {"\xF0\x90\x80\x80", true, ""}, // U+10000
      {"\xC3", false, "\\xC3"},       // cut short by the end
      {"a\xC3", false, "\\xC3"},
      {"\xC0\xAF", false, "\\xC0\\xAF"}, // overlong "/"
      {"\xC1\xBF", false, "\\xC1\\xBF"},
      {"\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},          // overlong three-byte form
      {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},          // a surrogate
      {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"}, // above U+10FFFF
      {"\xF5\x80\x80\x80", false, "\\xF5\\x80\\x80\\x80"},
      {"\x80", false, "\\x80"}, // stray continuation byte
      {"\xBF\xBF", false, "\\xBF"},
      {"\xFE", false, "\\xFE"},
      {"\xFF\x80", false, "\\xFF"},
      {"\xE2\x82", false, "\\xE2\\x82"},        // cut three-byte sequence
      {"\xC3\xA9\xE2\x28\xA1", false, "\\xE2"}, // second byte not a continuation
      {"\xC3\xA9\xC3\xA9\xF0\x9F\x98", false, "\\xF0\\x9F\\x98"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.offending + " in case of " + std::to_string(c.bytes.size()) + " bytes");
    const CharacterSetResult result = ValidateEncoding(Utf8(c.bytes));
    EXPECT_EQ(c.valid, result.IsSuccess());
    if (!c.valid) {
      EXPECT_EQ(U_INVALID_CHAR_FOUND, result.ErrorCode());
      // The scan makes no ICU call, hence the empty operation even on failure.
      EXPECT_EQ("", result.Operation());
      EXPECT_EQ(c.offending, result.Offending());
    }
  }
}

TEST(ValidateEncoding, AgainstNamedSets) {
  const std::string e = "caf\xC3\xA9";
  // With a set name, text is valid if every character exists in that set: é does in ISO-8859-1 but
  // not in US-ASCII.
  EXPECT_FALSE(ValidateEncoding(Utf8(e), std::string("us-ascii")).IsSuccess());
  EXPECT_TRUE(ValidateEncoding(Utf8(e), std::string("iso-8859-1")).IsSuccess());
  EXPECT_TRUE(ValidateEncoding(Utf8(e), std::string("UTF-8")).IsSuccess());
  EXPECT_TRUE(ValidateEncoding(Utf8("abc"), Encoding("us-ascii")).IsSuccess());
  // UTF-8 into UTF-8 copies without ICU: the strict scan still rejects the bytes.
  const CharacterSetResult surrogate = ValidateEncoding(Utf8("a\xED\xA0\x80"), std::string("UTF-8"));
  EXPECT_FALSE(surrogate.IsSuccess());
  EXPECT_EQ("\\xED\\xA0\\x80", surrogate.Offending());
  // Latin-1 bytes into UTF-8: converted, then well formed.
  EXPECT_TRUE(ValidateEncoding(Named("caf\xE9", Encoding("iso-8859-1")), std::string("UTF-8")).IsSuccess());
  // A UTF-8 text tagged with another spelling of the name is read as UTF-8 all the same.
  EXPECT_TRUE(
      ValidateEncoding(Named("caf\xC3\xA9", Encoding("utf8")), std::string("iso-8859-1")).IsSuccess());
  EXPECT_FALSE(ValidateEncoding(Named("caf\xC3\xA9", Encoding("utf8")), std::string("us-ascii")).IsSuccess());
  // Cyrillic is not in windows-1252.
  EXPECT_FALSE(ValidateEncoding(Utf8("\xD0\x96"), std::string("windows-1252")).IsSuccess());
  EXPECT_TRUE(ValidateEncoding(Utf8("\xD0\x96"), std::string("windows-1251")).IsSuccess());
}

TEST(ValidateEncoding, EmptyTextIsValidEverywhere) {
  for (const char* set : {"us-ascii", "windows-1252", "UTF-8", "Shift_JIS"}) {
    SCOPED_TRACE(set);
    EXPECT_TRUE(ValidateEncoding(Utf8(""), std::string(set)).IsSuccess());
    EXPECT_TRUE(ValidateEncoding(Named("", Encoding("iso-8859-1")), Encoding(set)).IsSuccess());
  }
}

TEST(ValidateEncoding, UnknownSetIsAFailedResult) {
  // The variable needs some value before the assignment inside EXPECT_NO_THROW. It starts without
  // an error, so the checks below can pass only if ValidateEncoding replaced it.
  CharacterSetResult result(ICUResult{});
  EXPECT_NO_THROW(result = ValidateEncoding(Utf8("abc"), std::string("no-such-charset-x")));
  EXPECT_FALSE(result.IsSuccess());
  // The CharacterSet constructor throws for an unknown name; ValidateEncoding has to catch that
  // and return it as a failed result, for an unknown source encoding as well.
  EXPECT_EQ("ucnv_open", result.Operation());
  EXPECT_NE(U_ZERO_ERROR, result.ErrorCode());
  EXPECT_EQ("", result.Offending());
  EXPECT_FALSE(ValidateEncoding(Named("abc", Encoding("no-such-source")), std::string("UTF-8")).IsSuccess());
}

TEST(GetInvalidEncodingMessage, NamesTheSetAndItsDescription) {
  EXPECT_EQ("This text is restricted to the windows-1252 (Latin 1 / Western European) character set.",
            Str(GetInvalidEncodingMessage(std::string("windows-1252"))));
  // A set without a known description is named without the parentheses, and the unknown name
  // causes no error.
  EXPECT_EQ("This text is restricted to the no-such-set character set.",
            Str(GetInvalidEncodingMessage(Encoding("no-such-set"))));
}

TEST(GetInvalidEncodingCharacter, NamesTheFirstUnrepresentableCharacter) {
  // Only the first misfit is named: ü, which US-ASCII lacks too, is not mentioned. An empty string
  // means that the whole text fits.
  EXPECT_EQ("'\xC3\xA9' (U+00E9)",
            Str(GetInvalidEncodingCharacter(Utf8("a\xC3\xA9\xC3\xBC"), std::string("us-ascii"))));
  EXPECT_EQ("", Str(GetInvalidEncodingCharacter(Utf8("plain"), std::string("us-ascii"))));
  EXPECT_EQ("", Str(GetInvalidEncodingCharacter(Utf8("caf\xC3\xA9"), Encoding("iso-8859-1"))));
  // A brace earlier in the text does not hide the character.
  EXPECT_EQ("'\xD0\x96' (U+0416)",
            Str(GetInvalidEncodingCharacter(Utf8("a} U+ {x} \xD0\x96"), std::string("windows-1252"))));
  // Beyond the BMP the escape has more digits.
  EXPECT_EQ("'\xF0\x9F\x98\x80' (U+1F600)",
            Str(GetInvalidEncodingCharacter(Utf8("x\xF0\x9F\x98\x80"), std::string("windows-1252"))));
}

// Runs in the child process and reports through its return value: 0 for success, otherwise a
// different number for each check, which identifies the one that failed.
int VDFUnderWindows1252(void*) {
  InitializeEncoding("windows-1252", false);
  if (GetVDFEncodingName() != "windows-1252")
    return 10;
  try {
    ThrowIfNotVDF(U8("caf\xC3\xA9"), U8("Name"));
  } catch (...) {
    return 11;
  }
  try {
    // Ж is missing from windows-1252. The second argument becomes the start of the message,
    // followed by a space and the text from GetInvalidEncodingMessage.
    ThrowIfNotVDF(U8("\xD0\x96"), U8("The name is not valid."));
    return 12;
  } catch (const VDFEncodingRestrictionError& e) {
    if (std::string(e.what()) != "VDFEncodingRestrictionError")
      return 13;
    if (EncodingCast<std::string>(e.Message().Ref()) !=
        "The name is not valid. This text is restricted to the windows-1252 (Latin 1 / Western European) "
        "character set.")
      return 14;
  }
  return 0;
}

TEST(ThrowIfNotVDF, UsesTheContentFileEncoding) {
  // The child's locale is UTF-8, in which Ж would be fine, so the error must come from the
  // encoding passed to InitializeEncoding.
  EXPECT_EQ(0, TestSupport::RunInChild({"LANG=C.UTF-8"}, VDFUnderWindows1252, nullptr));
}

} // namespace
