/*
 * Checks conversions between the locale's 8-bit text and UTF-8, UTF-16 and UTF-32, and the
 * formatting of numbers. Each TEST starts a child through RunInChild with a chosen LANG; the child
 * function first takes the locale from that environment and then runs numbered checks in order. A
 * UTF-8 locale and the C locale follow different rules for bad bytes and for zero bytes, so each
 * has its own list of checks. An exit value of 0 means that all of them passed.
 */
#include "text/NativeText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

// The C library's locale belongs to the whole process: every check runs in a
// child with its own LANG, which returns 0 or the number of the check that failed.

namespace {

using namespace UnixPlatform;
using TestSupport::Str;

// Returns from the enclosing function, so it fits only in functions returning int. A condition
// with a comma outside round brackets, as in Convert<A, B>(x), needs its own pair of brackets, or
// the preprocessor splits it into two arguments.
#define CHILD_CHECK(number, condition)                                                                       \
  do {                                                                                                       \
    if (!(condition))                                                                                        \
      return number;                                                                                         \
  } while (0)

// Callers use the result within the same full expression, while a temporary string made from a
// literal still exists.
UStringRef<Local8Bit> Local(const std::string& s) {
  return EncodingCast<UStringRef<Local8Bit>>(s);
}

// Tells the expected exception type from every other outcome: another type is swallowed and gives
// false, as does no exception, so the child reports a check number instead of ending on a stray
// exception.
template <class Exception, class F>
bool Throws(F f) {
  try {
    f();
  } catch (const Exception&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The empty name makes setlocale read the environment. 99 lies above all check numbers, so a
// locale that cannot be set is not mistaken for a failed check.
int TakeLocale() {
  return std::setlocale(LC_ALL, "") == nullptr ? 99 : 0;
}

int Utf8Locale(void*) {
  if (int rc = TakeLocale())
    return rc;
  CHILD_CHECK(1, MakeString(IANAEncodingName(Local8Bit()).Name()) == "UTF-8");
  // Bytes are copied unchecked towards UTF-8, but validated towards UTF-16 and UTF-32.
  const std::string bad("\xC3\x28", 2);
  // C3 announces a two-byte sequence, but 28 is no continuation byte, so the text is malformed
  // UTF-8.
  CHILD_CHECK(2, Str(ToUTF8(Local(bad))) == bad);
  CHILD_CHECK(3, Throws<InvalidTextEncoding>([&] { ToUTF16(Local(bad)); }));
  CHILD_CHECK(4, Throws<InvalidTextEncoding>([&] { ToUTF32(Local(bad)); }));
  const std::string withZero("a\0b", 3);
  CHILD_CHECK(5, Str(ToUTF8(Local(withZero))) == withZero);
  const AutoUString<UTF16> e16 = ToUTF16(Local("\xC3\xA9"));
  CHILD_CHECK(6, e16.SizeInUnits() == 1 && e16.begin()[0] == 0xE9);
  const AutoUString<UTF32> e32 = ToUTF32(Local("\xF0\x9F\x98\x80"));
  // Four bytes become one unit: F0 9F 98 80 is U+1F600.
  CHILD_CHECK(7, e32.SizeInUnits() == 1 && e32.begin()[0] == 0x1F600);
  CHILD_CHECK(8, Str(ToLocal8Bit(U8("\xC3\xA9"))) == "\xC3\xA9");
  CHILD_CHECK(9, Str(ToLocal8Bit(e16.Ref())) == "\xC3\xA9");
  CHILD_CHECK(10, Str(ToLocal8Bit(e32.Ref())) == "\xF0\x9F\x98\x80");
  // A high surrogate without its low partner is no character.
  const char16_t lone[] = {0xD800};
  CHILD_CHECK(11, Throws<InvalidTextEncoding>([&] { ToLocal8Bit(UStringRef<UTF16>(lone, lone + 1)); }));
  // One past U+10FFFF, the last Unicode code point.
  const uint32_t beyond[] = {0x110000};
  CHILD_CHECK(12, Throws<InvalidTextEncoding>([&] { ToLocal8Bit(UStringRef<UTF32>(beyond, beyond + 1)); }));
  // The wide-character route agrees in this locale.
  const AutoUString<UTF32> native = ToNativeUnicode(Local("a\xC3\xA9"));
  CHILD_CHECK(13, native.SizeInUnits() == 2 && native.begin()[1] == 0xE9);
  CHILD_CHECK(14, Str(FromNativeUnicode(native.Ref())) == "a\xC3\xA9");
  CHILD_CHECK(15, Str(Convert<AutoUString<UTF8>, std::string>(std::string("\xC3\xA9"))) == "\xC3\xA9");
  CHILD_CHECK(16, (Convert<std::string, UStringRef<UTF8>>(U8("\xE2\x82\xAC")) == "\xE2\x82\xAC"));
  CHILD_CHECK(17, (Convert<std::string, UStringRef<UTF16>>(e16.Ref()) == "\xC3\xA9"));
  // Transcode reaches the locale conversions.
  CHILD_CHECK(18, Str(Transcode<UTF8, Local8Bit>(Local(bad))) == bad);
  CHILD_CHECK(19, ToUTF8(Local("")).SizeInUnits() == 0 && ToUTF16(Local("")).SizeInUnits() == 0 &&
                      ToLocal8Bit(U8("")).SizeInUnits() == 0 &&
                      ToNativeUnicode(Local("")).SizeInUnits() == 0);
  return 0;
}

int CLocale(void*) {
  if (int rc = TakeLocale())
    return rc;
  CHILD_CHECK(1, MakeString(IANAEncodingName(Local8Bit()).Name()) != "UTF-8");
  CHILD_CHECK(2, Throws<MultiByteToWideConvertError>([] { ToUTF8(Local("caf\xC3\xA9")); }));
  CHILD_CHECK(3, Throws<MultiByteToWideConvertError>([] { ToUTF16(Local("\x80")); }));
  CHILD_CHECK(4, Throws<WideToMultiByteConvertError>([] { ToLocal8Bit(U8("caf\xC3\xA9")); }));
  CHILD_CHECK(
      5, Throws<WideToMultiByteConvertError>([] { Convert<std::string, UStringRef<UTF8>>(U8("\xC3\xA9")); }));
  // Malformed Unicode is refused before the C library sees it.
  CHILD_CHECK(6, Throws<InvalidTextEncoding>([] { ToLocal8Bit(U8("\xC0\xAF")); }));
  // ASCII converts; a zero byte ends the text on this route.
  CHILD_CHECK(7, Str(ToUTF8(Local("plain"))) == "plain");
  // In the UTF-8 locale the same three bytes come through whole (check 5 of Utf8Locale).
  CHILD_CHECK(8, Str(ToUTF8(Local(std::string("a\0b", 3)))) == "a");
  CHILD_CHECK(9, Str(ToLocal8Bit(U8("plain"))) == "plain");
  const AutoUString<UTF32> wide = ToUTF32(Local("ab"));
  CHILD_CHECK(10, wide.SizeInUnits() == 2 && wide.begin()[0] == 'a');
  // Standard strings of bytes are copied unchanged.
  const std::string any("\xFF\x00\x80", 3);
  CHILD_CHECK(11, (Convert<std::string, UStringRef<Local8Bit>>(Local(any)) == any));
  CHILD_CHECK(12, ToUTF16(Local("")).SizeInUnits() == 0 &&
                      FromNativeUnicode(UStringRef<UTF32>()).SizeInUnits() == 0);
  return 0;
}

int Numbers(void*) {
  if (int rc = TakeLocale())
    return rc;
  CHILD_CHECK(1, Str(FormattedNumber(1234567)) == "1234567");
  CHILD_CHECK(2, Str(FormattedNumber(0ull)) == "0");
  // The largest 64-bit unsigned value, 2^64 - 1; passing through a signed type would spoil it.
  CHILD_CHECK(3, Str(FormattedNumber(18446744073709551615ull)) == "18446744073709551615");
  CHILD_CHECK(4, Str(FormattedNumber(-42)) == "-42");
  // The second argument sets the step: 1234.5678 is rounded to the nearest 0.01, not cut to
  // 1234.56.
  CHILD_CHECK(5, Str(FormattedNumber(1234.5678L, 0.01L)) == "1234.57");
  return 0;
}

TEST(NativeText, Utf8Locale) {
  // Empty LC_ALL and LC_CTYPE let LANG decide, since either would otherwise take precedence over
  // it.
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, Utf8Locale, nullptr), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=C.utf8"}, Utf8Locale, nullptr), 0);
}

TEST(NativeText, CLocale) {
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=C"}, CLocale, nullptr), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=POSIX"}, CLocale, nullptr), 0);
}

TEST(NativeText, FormattedNumberIgnoresTheLocale) {
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, Numbers, nullptr), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=C"}, Numbers, nullptr), 0);
}

} // namespace
