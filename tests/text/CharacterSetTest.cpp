/*
 * Checks CharacterSet against a real ICU: names, conversions to and from UTF-8 and UTF-16, the
 * three actions for characters that cannot be converted, and the Transcoder templates. Most tests
 * build a set, convert a short literal, then look at the result's error code, the ICU function it
 * names and the offending unit, since these show which route was taken and which side failed.
 * Output variables are often reused or filled beforehand, so that a test can tell "left alone"
 * from "cleared". The helpers at the top turn byte strings into tagged text. The last tests
 * compare the output with the uconv tool and are skipped where it is not installed.
 */
#include "text/CharacterSet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/Text.h"
#include "core/UString.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/CharacterSetNames.h"
#include "text/NamedEncoding.h"

namespace {

using TestSupport::Str;
using TestSupport::Utf8;

using Action = CharacterSet::InvalidCharacterAction;

UStringRef<Local8Bit> Local(const std::string& s) {
  return EncodingCast<UStringRef<Local8Bit>>(s);
}
std::string NameOf(const AutoUString<IANANamedTextEncoding>& s) {
  return MakeString(s.Encoding().Name());
}

IANANamedTextEncoding Named(const std::string& name) {
  return IANANamedTextEncoding(ConstData(name.data(), static_cast<uint32_t>(name.size())));
}
// The view is a pair of pointers into bytes, so the string must outlive it. A literal argument
// makes a temporary that lives to the end of the full expression, which is enough for a call in
// the same statement; a view kept in a variable needs a named string behind it.
UStringRef<IANANamedTextEncoding> NamedText(const std::string& bytes, const IANANamedTextEncoding& encoding) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  return UStringRef<IANANamedTextEncoding>(b, b + bytes.size(), encoding);
}

const std::string kEAcute = "\xC3\xA9"; // é in UTF-8

TEST(CharacterSet, UTF8CopiesBytesUnchangedEvenWhenInvalid) {
  const CharacterSet utf8("UTF-8", CharacterSet::StopOnInvalidCharacter, true);
  EXPECT_TRUE(utf8.IsUTF8());
  EXPECT_EQ(utf8.Name(), "UTF-8");
  // Both queries are false for UTF-8, so a false IsSingleByte() does not imply a true
  // IsMultiByte().
  EXPECT_FALSE(utf8.IsSingleByte());
  EXPECT_FALSE(utf8.IsMultiByte());

  // C0 AF is an overlong form of "/" and FF never occurs in UTF-8. Both pass although the action
  // is to stop, because nothing on this path examines the bytes; a caller that needs well-formed
  // text has to use ValidateEncoding.
  const std::string invalid = "a\xC0\xAF\xFF" + kEAcute;
  AutoUString<Local8Bit> bytes;
  const CharacterSetResult from = utf8.ConvertFromUTF8(Utf8(invalid), bytes);
  EXPECT_EQ(from.ErrorCode(), U_ZERO_ERROR);
  EXPECT_EQ(from.Operation(), "");
  EXPECT_EQ(Str(bytes), invalid);

  AutoUString<UTF8> text;
  EXPECT_EQ(utf8.ConvertToUTF8(Local(invalid), text).ErrorCode(), U_ZERO_ERROR);
  EXPECT_EQ(Str(text), invalid);
}

TEST(CharacterSet, EmptyTextConvertsWithoutICUForEveryAction) {
  for (const char* name : {"US-ASCII", "windows-1252", "Shift_JIS"}) {
    for (Action action : {CharacterSet::StopOnInvalidCharacter, CharacterSet::EscapeInvalidCharacters,
                          CharacterSet::SubstituteInvalidCharacters}) {
      const CharacterSet set(name, action, true);
      // The output starts as "old" so that IsEmpty() below proves it was cleared, not merely never
      // written.
      AutoUString<Local8Bit> bytes = MakeUString<Local8Bit>(Local("old"));
      const CharacterSetResult from = set.ConvertFromUTF8(UStringRef<UTF8>(), bytes);
      EXPECT_EQ(from.ErrorCode(), U_ZERO_ERROR) << name;
      EXPECT_EQ(from.Operation(), "") << name; // no ICU call was made
      EXPECT_TRUE(bytes.IsEmpty());
      AutoUString<UTF8> text = MakeUString<UTF8>(U8("old"));
      const CharacterSetResult to = set.ConvertToUTF8(UStringRef<Local8Bit>(), text);
      EXPECT_EQ(to.Operation(), "") << name;
      EXPECT_TRUE(text.IsEmpty());
    }
  }
}

// An unknown name is reported by the constructor itself, so a CharacterSet object always has an
// open converter behind it in these tests.
TEST(CharacterSet, UnknownNameThrowsFromUcnvOpen) {
  try {
    CharacterSet set("no-such-set", CharacterSet::StopOnInvalidCharacter, true);
    FAIL() << "opened " << set.Name();
  } catch (const CharacterSetResult&) {
    // Handlers are tried in order, so a CharacterSetResult would end up here before the ICUResult
    // handler below gets a chance at it.
    FAIL() << "construction throws ICUResult, not CharacterSetResult";
  } catch (const ICUResult& e) {
    EXPECT_EQ(e.Operation(), "ucnv_open");
    EXPECT_EQ(e.ErrorCode(), U_FILE_ACCESS_ERROR); // ICU 72's answer for a name it does not know
    const std::string message = e.what();
    // 13 is the length of " in ucnv_open"; the text before it holds the error code and is left
    // open here.
    EXPECT_EQ(message.substr(message.size() - 13), " in ucnv_open");
  }
}

TEST(CharacterSet, ActionOutsideTheThreeThrows) {
  try {
    // The cast makes a value beyond the valid actions. The operation in the message is then no ICU
    // function but the name of the bad argument, and the whole text shows the format: number,
    // symbolic name, operation.
    CharacterSet set("US-ASCII", static_cast<Action>(3), true);
    FAIL() << "opened with action 3";
  } catch (const ICUResult& e) {
    EXPECT_STREQ(e.what(), "UErrorCode=1 [U_ILLEGAL_ARGUMENT_ERROR] in InvalidCharacterAction");
  }
}

TEST(CharacterSet, EmptyNameOpensTheDefaultConverter) {
  // The cast selects the const char* constructor, as std::string and ConstData are accepted too. A
  // null pointer, an empty string and empty data all have to mean the default converter.
  const CharacterSet byNull(static_cast<const char*>(nullptr), CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet byString(std::string(), CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet byData(ConstData(), CharacterSet::StopOnInvalidCharacter, true);
  EXPECT_FALSE(byNull.Name().empty());
  EXPECT_EQ(byNull.Name(), GetDefaultCharacterSetName());
  EXPECT_EQ(byString.Name(), byNull.Name());
  EXPECT_EQ(byData.Name(), byNull.Name());
}

TEST(CharacterSet, NamesAreStandardizedICU72Names) {
  // ICU 72's IANA names: US-ASCII is "ANSI_X3.4-1968", ISO-8859-1 "ISO_8859-1:1987".
  EXPECT_EQ(CharacterSet("US-ASCII", CharacterSet::StopOnInvalidCharacter, true).Name(), "ANSI_X3.4-1968");
  // Name() gives the standardized name, not the spelling passed in. Aliases of one converter
  // therefore compare equal, which Convert relies on to recognize that source and target are the
  // same set.
  EXPECT_EQ(CharacterSet("latin1", CharacterSet::StopOnInvalidCharacter, true).Name(), "ISO_8859-1:1987");
  EXPECT_EQ(CharacterSet(std::string("cp1252"), CharacterSet::StopOnInvalidCharacter, true).Name(),
            "windows-1252");
  EXPECT_EQ(CharacterSet(ConstData("ms949"), CharacterSet::StopOnInvalidCharacter, true).Name(),
            "windows-949-2000");
  EXPECT_EQ(CharacterSet("TIS-620", CharacterSet::StopOnInvalidCharacter, true).Name(), "windows-874-2000");
}

TEST(CharacterSet, Queries) {
  const CharacterSet cp1252("windows-1252", CharacterSet::StopOnInvalidCharacter, true);
  EXPECT_TRUE(cp1252.IsSingleByte());
  EXPECT_FALSE(cp1252.IsMultiByte());
  EXPECT_EQ(cp1252.MaxCharSize(), 1);
  EXPECT_EQ(cp1252.MinCharSize(), 1);

  // Shift_JIS mixes one-byte and two-byte characters, so the maximum size of 2 is what makes it
  // multi-byte.
  const CharacterSet sjis("Shift_JIS", CharacterSet::StopOnInvalidCharacter, true);
  EXPECT_TRUE(sjis.IsMultiByte());
  EXPECT_EQ(sjis.MaxCharSize(), 2);

  const CharacterSet latin1("latin1", CharacterSet::StopOnInvalidCharacter, true);
  EXPECT_EQ(latin1.StandardName("MIME"), "ISO-8859-1");
  EXPECT_EQ(latin1.StandardName("IANA"), "ISO_8859-1:1987");
  // An unknown standard gives an empty name and no exception, unlike an unknown set name.
  EXPECT_EQ(latin1.StandardName("no-such-standard"), "");
}

TEST(CharacterSet, USAsciiStopFailsWithTheOffendingUnit) {
  const CharacterSet ascii("US-ASCII", CharacterSet::StopOnInvalidCharacter, true);
  AutoUString<Local8Bit> out = MakeUString<Local8Bit>(Local("kept"));
  const CharacterSetResult result = ascii.ConvertFromUTF8(Utf8("a" + kEAcute), out);
  // The text goes from UTF-8 to UTF-16 and from there to US-ASCII. It is the second half that
  // fails, so the offending unit is the UTF-16 unit 00E9 with four digits, not the UTF-8 bytes C3
  // A9.
  EXPECT_EQ(result.ErrorCode(), U_INVALID_CHAR_FOUND);
  EXPECT_EQ(result.Operation(), "ucnv_fromUChars");
  EXPECT_EQ(result.Offending(), "\\x00E9");
  EXPECT_EQ(Str(out), "kept"); // untouched on failure

  // The other way, the byte E9 is illegal in US-ASCII.
  AutoUString<UTF8> text;
  const CharacterSetResult back = ascii.ConvertToUTF8(Local("a\xE9"), text);
  // ICU separates the two cases: "invalid" is a well-formed character that has no mapping,
  // "illegal" is a byte sequence that the source set does not allow. Here the failing side reads
  // bytes, so the unit has two digits.
  EXPECT_EQ(back.ErrorCode(), U_ILLEGAL_CHAR_FOUND);
  EXPECT_EQ(back.Operation(), "ucnv_toUChars");
  EXPECT_EQ(back.Offending(), "\\xE9");
}

TEST(CharacterSet, USAsciiSubstituteWritesQuestionMark) {
  const CharacterSet ascii("US-ASCII", CharacterSet::SubstituteInvalidCharacters, true);
  AutoUString<Local8Bit> out;
  const CharacterSetResult result = ascii.ConvertFromUTF8(Utf8("a" + kEAcute + "b"), out);
  EXPECT_TRUE(result.IsSuccess());
  // The substitute action converts straight from UTF-8 without a UTF-16 buffer in between, and the
  // operation name shows it. The two bytes of é give a single "?", as substitution works per
  // character.
  EXPECT_EQ(result.Operation(), "ucnv_fromAlgorithmic");
  EXPECT_EQ(Str(out), "a?b");
}

TEST(CharacterSet, USAsciiEscapes) {
  const CharacterSet ascii("US-ASCII", CharacterSet::EscapeInvalidCharacters, true);
  AutoUString<Local8Bit> out;
  EXPECT_TRUE(ascii.ConvertFromUTF8(Utf8(kEAcute), out).IsSuccess());
  // Writing and reading use different escapes: a character the set lacks becomes {U+XXXX}, while a
  // byte that cannot be read becomes %XNN, as at the end of this test.
  EXPECT_EQ(Str(out), "{U+00E9}");
  // Outside the BMP: one escape for the code point.
  EXPECT_TRUE(ascii.ConvertFromUTF8(Utf8("\xF0\x9F\x98\x80"), out).IsSuccess());
  EXPECT_EQ(Str(out), "{U+1F600}");

  AutoUString<UTF8> text;
  EXPECT_TRUE(ascii.ConvertToUTF8(Local("\xE9"), text).IsSuccess());
  EXPECT_EQ(Str(text), "%XE9");
}

TEST(CharacterSet, ManyEscapesConvertCompletelyThroughTheRetry) {
  // Each é takes 2 bytes in and 8 out: far beyond the estimated capacity.
  std::string input, expected;
  // 300 characters make 600 bytes of input and 2400 bytes of output. Comparing the whole string
  // catches both a cut-off result and one where a repeated attempt adds to what the first one
  // wrote.
  for (int i = 0; i < 300; ++i) {
    input += kEAcute;
    expected += "{U+00E9}";
  }
  const CharacterSet ascii("US-ASCII", CharacterSet::EscapeInvalidCharacters, true);
  AutoUString<Local8Bit> out;
  EXPECT_TRUE(ascii.ConvertFromUTF8(Utf8(input), out).IsSuccess());
  EXPECT_EQ(Str(out), expected);

  // Reading: each byte becomes four units, beyond the one unit per byte the output is sized for.
  const std::string bytes(300, '\xE9');
  std::string escaped;
  for (int i = 0; i < 300; ++i)
    escaped += "%XE9";
  AutoUString<UTF8> text;
  EXPECT_TRUE(ascii.ConvertToUTF8(Local(bytes), text).IsSuccess());
  EXPECT_EQ(Str(text), escaped);
}

TEST(CharacterSet, SubstituteRespectsStopOnIllegal) {
  // Reading: a byte that is illegal in US-ASCII stops with stopOnIllegal, and becomes U+FFFD without it.
  AutoUString<UTF8> text;
  const CharacterSet strict("US-ASCII", CharacterSet::SubstituteInvalidCharacters, true);
  const CharacterSetResult stopped = strict.ConvertToUTF8(Local("a\xE9"), text);
  EXPECT_EQ(stopped.ErrorCode(), U_ILLEGAL_CHAR_FOUND);
  // The substitute action has its own direct route for reading as well, so a failure names
  // ucnv_toAlgorithmic where the stop action names ucnv_toUChars.
  EXPECT_EQ(stopped.Operation(), "ucnv_toAlgorithmic");
  EXPECT_EQ(stopped.Offending(), "\\xE9");

  const CharacterSet lenient("US-ASCII", CharacterSet::SubstituteInvalidCharacters, false);
  EXPECT_TRUE(lenient.ConvertToUTF8(Local("a\xE9"), text).IsSuccess());
  EXPECT_EQ(Str(text), "a\xEF\xBF\xBD");

  // A character without mapping is substituted either way.
  const CharacterSet cp1252("windows-1252", CharacterSet::SubstituteInvalidCharacters, true);
  AutoUString<Local8Bit> out;
  EXPECT_TRUE(cp1252.ConvertFromUTF8(Utf8("\xD0\x96" + kEAcute), out).IsSuccess()); // Cyrillic Zhe, é
  EXPECT_EQ(Str(out), "?\xE9");
}

// The action given to the constructor fixes the conversion route, while the setters change only
// what happens to a bad character. A set built to stop and then switched to substitute writes "?"
// but still reports ucnv_fromUChars, where one built to substitute reports ucnv_fromAlgorithmic.
TEST(CharacterSet, ActionFromConstructionChoosesTheRoute) {
  CharacterSet ascii("US-ASCII", CharacterSet::StopOnInvalidCharacter, true);
  ASSERT_TRUE(ascii.SetSubstituteInvalidCharacters().IsSuccess());
  AutoUString<Local8Bit> out;
  const CharacterSetResult result = ascii.ConvertFromUTF8(Utf8(kEAcute), out);
  EXPECT_TRUE(result.IsSuccess());
  EXPECT_EQ(result.Operation(), "ucnv_fromUChars"); // still the pivot route of the stop action
  EXPECT_EQ(Str(out), "?");

  ASSERT_TRUE(ascii.SetEscapeInvalidCharacters().IsSuccess());
  EXPECT_TRUE(ascii.ConvertFromUTF8(Utf8(kEAcute), out).IsSuccess());
  EXPECT_EQ(Str(out), "{U+00E9}");

  // Switching back must undo the earlier settings completely, so the character that was just
  // escaped is an error again.
  ASSERT_TRUE(ascii.SetStopOnInvalidCharacter().IsSuccess());
  EXPECT_EQ(ascii.ConvertFromUTF8(Utf8(kEAcute), out).ErrorCode(), U_INVALID_CHAR_FOUND);
}

TEST(CharacterSet, InvalidUTF8IntoAnotherSetFailsOnTheUTF8Side) {
  const CharacterSet cp1252("windows-1252", CharacterSet::StopOnInvalidCharacter, true);
  AutoUString<Local8Bit> out;
  const CharacterSetResult result = cp1252.ConvertFromUTF8(Utf8("a\xC0\xAF"), out);
  EXPECT_FALSE(result.IsSuccess());
  // The caller asked for a conversion from UTF-8, yet the failing call is ucnv_toUChars: reading
  // UTF-8 into UTF-16 is the first half of the work, and it stops before windows-1252 is involved.
  EXPECT_EQ(result.Operation(), "ucnv_toUChars");
  // Only the first byte, four characters of text, is compared, so the test does not depend on how
  // many bytes ICU counts to the bad sequence.
  EXPECT_EQ(result.Offending().substr(0, 4), "\\xC0");
}

TEST(CharacterSet, RoundTripsThroughEveryRoute) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x9Fe" would be
  // read as one escape. The same holds for the expected bytes below.
  const std::string text = "Gr\xC3\xBC\xC3\x9F"
                           "e \xE2\x82\xAC"; // Grüße €
  // Each character here exists in windows-1252 (ü is FC, ß is DF, the euro sign is 80), so the
  // action must make no difference to the result, whichever route it selects.
  for (Action action : {CharacterSet::StopOnInvalidCharacter, CharacterSet::EscapeInvalidCharacters,
                        CharacterSet::SubstituteInvalidCharacters}) {
    const CharacterSet cp1252("windows-1252", action, true);
    AutoUString<Local8Bit> bytes;
    ASSERT_TRUE(cp1252.ConvertFromUTF8(Utf8(text), bytes).IsSuccess());
    EXPECT_EQ(Str(bytes), "Gr\xFC\xDF"
                          "e \x80");
    AutoUString<UTF8> back;
    ASSERT_TRUE(cp1252.ConvertToUTF8(bytes.Ref(), back).IsSuccess());
    EXPECT_EQ(Str(back), text);
  }
}

TEST(CharacterSet, UTF16Conversions) {
  const CharacterSet sjis("Shift_JIS", CharacterSet::StopOnInvalidCharacter, true);
  const char16_t units[] = {u'a', 0x3042, 0x00E9}; // a, HIRAGANA A, é (not in Shift_JIS)
  AutoUString<Local8Bit> bytes;
  // The range ends after the third unit, é, and the conversion fails there. The second call ends
  // one unit earlier and succeeds with the same output variable.
  const CharacterSetResult failed = sjis.ConvertFromUTF16(UStringRef<UTF16>(units, units + 3), bytes);
  EXPECT_EQ(failed.ErrorCode(), U_INVALID_CHAR_FOUND);
  EXPECT_EQ(failed.Offending(), "\\x00E9");
  ASSERT_TRUE(sjis.ConvertFromUTF16(UStringRef<UTF16>(units, units + 2), bytes).IsSuccess());
  EXPECT_EQ(Str(bytes), "a\x82\xA0");

  AutoUString<UTF16> back;
  ASSERT_TRUE(sjis.ConvertToUTF16(bytes.Ref(), back).IsSuccess());
  EXPECT_EQ(std::u16string(back.begin(), back.end()), std::u16string(units, 2));
  // A lead byte cut off at the end.
  const CharacterSetResult cut = sjis.ConvertToUTF16(Local("a\x82"), back);
  // 82 starts a two-byte character and the text ends before its second byte. That is reported as
  // truncated, not as illegal, with the lone lead byte as the offending unit.
  EXPECT_EQ(cut.ErrorCode(), U_TRUNCATED_CHAR_FOUND);
  EXPECT_EQ(cut.Offending(), "\\x82");
}

TEST(CharacterSet, NamedTextCarriesTheSetsName) {
  const CharacterSet latin1("latin1", CharacterSet::StopOnInvalidCharacter, true);
  AutoUString<IANANamedTextEncoding> named;
  ASSERT_TRUE(latin1.ConvertFromUTF8(Utf8("caf" + kEAcute), named).IsSuccess());
  EXPECT_EQ(Str(named), "caf\xE9");
  // The set was opened as "latin1", but the output is tagged with its standardized name. Code that
  // compares tags must not expect the spelling used for opening.
  EXPECT_EQ(NameOf(named), "ISO_8859-1:1987");

  // The view's own encoding is not consulted when reading.
  AutoUString<UTF8> text;
  // Read as Shift_JIS, E9 would be a lead byte with nothing after it. The result é shows that the
  // set alone decides how the bytes are read.
  ASSERT_TRUE(latin1.ConvertToUTF8(NamedText("caf\xE9", Named("Shift_JIS")), text).IsSuccess());
  EXPECT_EQ(Str(text), "caf" + kEAcute);
}

TEST(CharacterSet, ConvertBetweenSetsTakesEachRoute) {
  const CharacterSet latin1("latin1", CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet iso88591("ISO-8859-1", CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet utf8("UTF-8", CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet cp1252("windows-1252", CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet latin9("ISO-8859-15", CharacterSet::StopOnInvalidCharacter, true);
  AutoUString<IANANamedTextEncoding> out;

  // Same standardized name: a copy that keeps the text's own encoding, even bytes the set would reject.
  ASSERT_TRUE(latin1.Convert(NamedText("\xE9\xFF", Named("l1")), iso88591, out).IsSuccess());
  EXPECT_EQ(Str(out), "\xE9\xFF");
  EXPECT_EQ(NameOf(out), "l1");

  // ISO-8859-1 into UTF-8.
  const CharacterSetResult toUtf8 = latin1.Convert(NamedText("\xE9", Named("ISO-8859-1")), utf8, out);
  ASSERT_TRUE(toUtf8.IsSuccess());
  EXPECT_EQ(toUtf8.Operation(), "ucnv_fromUChars"); // ConvertToUTF8's pivot route
  EXPECT_EQ(Str(out), kEAcute);
  EXPECT_EQ(NameOf(out), "UTF-8");

  // UTF-8 into windows-1252.
  ASSERT_TRUE(utf8.Convert(NamedText(kEAcute, Named("UTF-8")), cp1252, out).IsSuccess());
  EXPECT_EQ(Str(out), "\xE9");
  EXPECT_EQ(NameOf(out), "windows-1252");

  // Two 8-bit sets through UTF-16: the euro sign moves from 0x80 to 0xA4.
  ASSERT_TRUE(cp1252.Convert(NamedText("\x80", Named("windows-1252")), latin9, out).IsSuccess());
  EXPECT_EQ(Str(out), "\xA4");
  EXPECT_EQ(NameOf(out), "ISO-8859-15");

  // A character the target lacks fails on the target's side, and out is left empty.
  const CharacterSetResult lacking = latin9.Convert(NamedText("\xA4", Named("ISO-8859-15")), latin1, out);
  EXPECT_EQ(lacking.ErrorCode(), U_INVALID_CHAR_FOUND);
  EXPECT_EQ(lacking.Offending(), "\\x20AC");
  EXPECT_TRUE(out.IsEmpty());
}

TEST(CharacterSet, ConvertFromUTF8OfTextTaggedOtherwiseNeedsASCII) {
  const CharacterSet utf8("UTF-8", CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet cp1252("windows-1252", CharacterSet::StopOnInvalidCharacter, true);
  AutoUString<IANANamedTextEncoding> out;
  ASSERT_TRUE(utf8.Convert(NamedText("plain", Named("ISO-8859-1")), cp1252, out).IsSuccess());
  EXPECT_EQ(Str(out), "plain");
  // Here the tag does matter: the source set is UTF-8 but the text says ISO-8859-1. Plain ASCII is
  // the same in both and passes, as "plain" does; a byte such as E9 is ambiguous and leads to an
  // exception, not to a failed result.
  EXPECT_THROW(utf8.Convert(NamedText("\xE9", Named("ISO-8859-1")), cp1252, out), NamedNotIANAUTF8Encoding);
}

// Drives the streaming step as a caller does: small target buffer, emptied on each overflow.
CharacterSetResult ConvertInSteps(const CharacterSet& source, const CharacterSet& target,
                                  const std::string& input, std::string& output) {
  output.clear();
  const char* in = input.data();
  const char* inEnd = in + input.size();
  // The pivot and its two pointers live outside the loop because UTF-16 units can still be waiting
  // there when the target buffer fills up. Resetting them for each call would lose those units.
  unsigned short pivot[8];
  unsigned short* pivotSource = pivot;
  unsigned short* pivotTarget = pivot;
  char buffer[5];
  for (;;) {
    char* out = buffer;
    // Taken before the call, since Convert advances in. The loop ends successfully only after a
    // call that began with no input left, so output still held back after the last byte was read
    // gets its chance to be written. Empty input makes the first call the final one.
    const bool finalCall = in == inEnd;
    CharacterSetResult r = source.Convert(&in, inEnd, target, &out, buffer + sizeof buffer, pivot, pivot + 8,
                                          &pivotSource, &pivotTarget);
    // Appended before the result is examined, because an overflowing or failing call may have
    // written bytes too.
    output.append(buffer, out);
    // A full buffer is the normal case, not an error: the next pass starts again at the front of
    // buffer and goes on from where in and the pivot pointers stand.
    if (r.ErrorCode() == U_BUFFER_OVERFLOW_ERROR)
      continue;
    if (!r.IsSuccess() || finalCall)
      return r;
  }
}

TEST(CharacterSet, StreamingConvertMatchesTheWholeConversion) {
  const CharacterSet sjis("Shift_JIS", CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet utf8("UTF-8", CharacterSet::StopOnInvalidCharacter, true);
  std::string input;
  // Each round is 5 bytes of Shift_JIS, 3 units of UTF-16 and 7 bytes of UTF-8. The 40 rounds make
  // 280 bytes of output through a 5-byte buffer, at least 56 calls, and 120 units through a pivot
  // of 8, so characters are split at many different places.
  for (int i = 0; i < 40; ++i)
    input += "a\x82\xA0\x88\x9F"; // a, HIRAGANA A, CJK ideograph
  std::string streamed;
  ASSERT_TRUE(ConvertInSteps(sjis, utf8, input, streamed).IsSuccess());

  AutoUString<UTF8> whole;
  ASSERT_TRUE(sjis.ConvertToUTF8(Local(input), whole).IsSuccess());
  EXPECT_EQ(streamed, Str(whole));
}

TEST(CharacterSet, StreamingConvertReportsTheFailingSide) {
  const CharacterSet ascii("US-ASCII", CharacterSet::StopOnInvalidCharacter, true);
  const CharacterSet latin1("latin1", CharacterSet::StopOnInvalidCharacter, true);
  std::string output;
  const CharacterSetResult sourceSide = ConvertInSteps(ascii, latin1, "ab\xE9", output);
  EXPECT_EQ(sourceSide.ErrorCode(), U_ILLEGAL_CHAR_FOUND);
  EXPECT_EQ(sourceSide.Operation(), "ucnv_convertEx");
  // Both directions run through the same ICU call, so the form of the unit tells the sides apart:
  // two digits for a byte the source cannot read, four digits for a UTF-16 unit the target cannot
  // write.
  EXPECT_EQ(sourceSide.Offending(), "\\xE9");

  const CharacterSetResult targetSide = ConvertInSteps(latin1, ascii, "ab\xE9", output);
  EXPECT_EQ(targetSide.ErrorCode(), U_INVALID_CHAR_FOUND);
  EXPECT_EQ(targetSide.Offending(), "\\x00E9");
}

TEST(Transcoder, NamedTextToUTF8ThrowsTheResultOrSubstitutes) {
  const std::string asciiBytes = "a\xE9"; // the views below point into these strings
  const UStringRef<IANANamedTextEncoding> text = NamedText(asciiBytes, Named("US-ASCII"));
  try {
    // The transcoder needs no argument because the text carries its own encoding. A failure is
    // thrown as the same CharacterSetResult that CharacterSet returns.
    Transcoder<UTF8, IANANamedTextEncoding>()(text, CharacterSet::StopOnInvalidCharacter);
    FAIL() << "converted an illegal byte";
  } catch (const CharacterSetResult& e) {
    EXPECT_EQ(e.ErrorCode(), U_ILLEGAL_CHAR_FOUND);
    EXPECT_EQ(e.Offending(), "\\xE9");
  }
  const std::string latinBytes = "caf\xE9";
  const UStringRef<IANANamedTextEncoding> latin = NamedText(latinBytes, Named("ISO-8859-1"));
  EXPECT_EQ(Str(Transcode<UTF8, IANANamedTextEncoding>(latin)), "caf" + kEAcute);
}

TEST(Transcoder, UTF8ToNamedTextCarriesTheTarget) {
  // UTF-8 text says nothing about the wanted encoding, so in this direction the target goes to the
  // constructor.
  const Transcoder<IANANamedTextEncoding, UTF8> toLatin1(Named("ISO-8859-1"));
  const AutoUString<IANANamedTextEncoding> out =
      toLatin1(Utf8("caf" + kEAcute), CharacterSet::StopOnInvalidCharacter);
  EXPECT_EQ(Str(out), "caf\xE9");
  EXPECT_TRUE(out.Encoding() == Named("ISO-8859-1"));

  EXPECT_EQ(NameOf(out), "ISO-8859-1"); // the target as given, not the set's name ISO_8859-1:1987
  EXPECT_EQ(NameOf(Transcoder<IANANamedTextEncoding, UTF8>(Named("utf8"))(
                Utf8(kEAcute), CharacterSet::StopOnInvalidCharacter)),
            "utf8");

  EXPECT_THROW(toLatin1(Utf8("\xE2\x82\xAC"), CharacterSet::StopOnInvalidCharacter), CharacterSetResult);
  // The action is chosen per call, so one transcoder can throw for the euro sign and then escape
  // it.
  EXPECT_EQ(Str(toLatin1(Utf8("\xE2\x82\xAC"), CharacterSet::EscapeInvalidCharacters)), "{U+20AC}");
}

TEST(CharacterSet, SeparateSetsOnSeparateThreads) {
  // Each thread owns its sets; the pivot routes' private UTF-8 sets must not be shared either.
  std::vector<std::thread> threads;
  // Each thread writes only its own element, which needs no lock for a vector of int. The threads
  // just count; the one expectation is made after the join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; failures is
    // captured by reference and outlives them.
    threads.emplace_back([t, &failures] {
      const CharacterSet ascii(
          "US-ASCII", t % 2 ? CharacterSet::EscapeInvalidCharacters : CharacterSet::StopOnInvalidCharacter,
          true);
      for (int i = 0; i < 200; ++i) {
        AutoUString<Local8Bit> out;
        const CharacterSetResult r = ascii.ConvertFromUTF8(Utf8("x" + kEAcute), out);
        const bool ok =
            t % 2 ? (r.IsSuccess() && Str(out) == "x{U+00E9}") : r.ErrorCode() == U_INVALID_CHAR_FOUND;
        failures[t] += ok ? 0 : 1;
      }
    });
  }
  // Every thread must be joined before failures is read, and a std::thread destroyed while still
  // joinable would end the program.
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// uconv (icu-devtools) is an independent check of what the escape and substitute callbacks write.
std::string RunUconv(const std::string& arguments, const std::string& input) {
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "in", input);
  // The input goes through a file, so no byte of it meets the shell's quoting. The arguments are
  // left unquoted so that the shell splits them into separate options.
  const std::string command =
      "uconv " + arguments + " '" + (dir / "in") + "' > '" + (dir / "out") + "' 2>/dev/null";
  // The text returned on failure equals none of the expected outputs, so a failing uconv shows up
  // as a mismatch in the calling test.
  if (std::system(command.c_str()) != 0)
    return "(uconv failed)";
  return TestSupport::ReadFileBytes(dir / "out");
}

bool HaveUconv() {
  // The shell returns a nonzero status when it cannot find the command, so a missing tool gives
  // false.
  return std::system("uconv --version > /dev/null 2>&1") == 0;
}

TEST(CharacterSet, EscapesAgreeWithUconv) {
  if (!HaveUconv())
    GTEST_SKIP() << "uconv (icu-devtools) is not installed";
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xD0\x96z\xF0\x9F\x98\x80"
                           "end"; // A é € Ж z 😀 end
  // The sets lack different characters: US-ASCII has none of é, €, Ж and the emoji, windows-1252
  // lacks the last two, and ISO-8859-5 has Ж but not the others. Escaped and converted characters
  // thus alternate in different ways.
  for (const char* set : {"US-ASCII", "windows-1252", "ISO-8859-5"}) {
    const CharacterSet escaping(set, CharacterSet::EscapeInvalidCharacters, true);
    AutoUString<Local8Bit> ours;
    ASSERT_TRUE(escaping.ConvertFromUTF8(Utf8(text), ours).IsSuccess());
    EXPECT_EQ(Str(ours), RunUconv(std::string("-f UTF-8 -t ") + set + " --callback escape-unicode", text))
        << set;
  }
  // The three high bytes are all illegal in US-ASCII, so the expected text is "ok%X80%XE9%XFF".
  const std::string bytes = "ok\x80\xE9\xFF";
  const CharacterSet ascii("US-ASCII", CharacterSet::EscapeInvalidCharacters, true);
  AutoUString<UTF8> ours;
  ASSERT_TRUE(ascii.ConvertToUTF8(Local(bytes), ours).IsSuccess());
  EXPECT_EQ(Str(ours), RunUconv("-f US-ASCII -t UTF-8 --callback escape", bytes));
}

TEST(CharacterSet, SubstitutesAgreeWithUconv) {
  if (!HaveUconv())
    GTEST_SKIP() << "uconv (icu-devtools) is not installed";
  // uconv writes the set's own substitute byte (0x1A) where this system writes "?"; the places must agree.
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xD0\x96z";
  const CharacterSet ascii("US-ASCII", CharacterSet::SubstituteInvalidCharacters, true);
  AutoUString<Local8Bit> ours;
  ASSERT_TRUE(ascii.ConvertFromUTF8(Utf8(text), ours).IsSuccess());
  std::string theirs = RunUconv("-f UTF-8 -t US-ASCII --callback substitute", text);
  for (char& c : theirs)
    if (c == '\x1A')
      c = '?';
  EXPECT_EQ(Str(ours), theirs);

  // Towards UTF-8 both write ICU's replacement character.
  const CharacterSet lenient("US-ASCII", CharacterSet::SubstituteInvalidCharacters, false);
  AutoUString<UTF8> read;
  ASSERT_TRUE(lenient.ConvertToUTF8(Local("a\xE9z"), read).IsSuccess());
  EXPECT_EQ(Str(read), RunUconv("-f US-ASCII -t UTF-8 --callback substitute", "a\xE9z"));
}

} // namespace
