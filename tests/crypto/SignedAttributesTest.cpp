/*
 * Text and values are turned into ASN.1 objects, passed through the library's readers and writers,
 * and compared with known fields or bytes. TimeOfText feeds raw text to the time reader, while
 * Encode and AttributeDER turn stacks and single attributes into strings that can be searched and
 * ordered. Writing a stack also reorders it, so the order of calls matters. IntendedSiteTest puts
 * one attribute, or none, into a signer info and checks which differences are errors.
 */
#include "crypto/SignedAttributes.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/ASN1Values.h"
#include "crypto/PrivateObjects.h"
#include "crypto/SignerInfo.h"
#include "text/Exceptions.h"

namespace {

// Stores the text without a format check, so malformed times reach the reader too. No type is set
// either, which leaves the text itself as the only sign of a two-digit or four-digit year.
AutoASN1UTCTime TimeOfText(const char* text) {
  AutoASN1UTCTime time(ASN1_TIME_new());
  ASN1_STRING_set(time.Get(), text, static_cast<int>(std::strlen(text)));
  return time;
}

// Writes into memory of exactly the bound's size and expects it full, so the bound has to be
// exact, not just large enough. The caller's stack is left in the written order.
std::string Encode(STACK_OF(X509_ATTRIBUTE) * stack) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(X509AttributeStackWrittenSizeBound(stack)));
  Buffer buffer(Data(bytes.data(), static_cast<uint32_t>(bytes.size())));
  WriteX509AttributeStack(buffer, stack);
  EXPECT_EQ(buffer.WrittenLength(), bytes.size());
  return std::string(bytes.begin(), bytes.end());
}

// Given a null pointer, the encoder allocates the output itself, so it must be released with
// OPENSSL_free once copied.
std::string AttributeDER(X509_ATTRIBUTE* attribute) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_ATTRIBUTE(attribute, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

TEST(ReadASN1TimeTest, ReadsBothFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    unsigned year, month, day, hour, minute, second;
  };
  // A two-digit year from 50 up belongs to the 1900s and one below 50 to the 2000s: 49 reads as
  // 2049, 50 as 1950.
  const Case valid[] = {{"491231235959Z", 2049, 12, 31, 23, 59, 59},
                        {"500101000000Z", 1950, 1, 1, 0, 0, 0},
                        {"20500101000000Z", 2050, 1, 1, 0, 0, 0},
                        {"20240229000000Z", 2024, 2, 29, 0, 0, 0},
                        {"000229120000Z", 2000, 2, 29, 12, 0, 0}};
  for (const Case& c : valid) {
    AutoASN1UTCTime time = TimeOfText(c.text);
    const TimeObject read = ReadASN1_TIME(time);
    EXPECT_EQ(read.date.year, c.year) << c.text;
    EXPECT_EQ(static_cast<unsigned>(read.date.month), c.month) << c.text;
    EXPECT_EQ(read.date.day, c.day) << c.text;
    EXPECT_EQ(read.time.hour, c.hour) << c.text;
    EXPECT_EQ(read.time.minute, c.minute) << c.text;
    EXPECT_EQ(read.time.second, c.second) << c.text;
    EXPECT_EQ(read.zone.Seconds(), 0) << c.text;
  }
  // 2100 is a century not divisible by 400, so it has no 29 February, unlike 2000 above. A second
  // of 60, an offset in place of Z, missing seconds and fractions are refused as well.
  const char* invalid[] = {"19991231235960Z",
                           "20230229000000Z",
                           "4912312359590",
                           "491231235959+0100",
                           "4912312359Z",
                           "49123123595AZ",
                           "21000229000000Z",
                           "491331235959Z",
                           "491200235959Z",
                           "491231245959Z",
                           "",
                           "20500101000000.5Z"};
  for (const char* text : invalid) {
    AutoASN1UTCTime time = TimeOfText(text);
    EXPECT_THROW(ReadASN1_TIME(time), InvalidASN1_TIME) << text;
  }
  EXPECT_THROW(ReadASN1_TIME(nullptr), InvalidASN1_TIME);
}

TEST(ReadASN1TimeTest, MadeTimesReadBack) {
  const TimeObject when(DateRecord(1, Month::March, 2031), TimeOfDay(4, 5, 6), TimeZone(3600));
  AutoASN1UTCTime time = NewASN1UTCTime(when);
  EXPECT_EQ(ASN1_STRING_type(time.Get()), V_ASN1_UTCTIME);
  const TimeObject read = ReadASN1_TIME(time);
  // 04:05:06 in a zone 3600 seconds ahead is stored as 03:05:06 UTC. The fields differ, but the
  // two instants are 0 seconds apart.
  EXPECT_EQ(read - when, 0);
  EXPECT_EQ(read.time.hour, 3);
  // Two digits can only express 1950 to 2049, so from 2050 on the four-digit form has to be
  // chosen.
  AutoASN1UTCTime late =
      NewASN1UTCTime(TimeObject(DateRecord(1, Month::January, 2050), TimeOfDay(), TimeZone()));
  EXPECT_EQ(ASN1_STRING_type(late.Get()), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(ReadASN1_TIME(late).date.year, 2050u);
}

TEST(OctetStringTest, SetAndView) {
  AutoASN1OctetString empty = NewASN1OctetString(ConstData());
  EXPECT_EQ(AsConstData(empty).Length(), 0u);
  AutoASN1OctetString value = NewASN1OctetString(ConstData("abc", 3));
  AutoASN1OctetString copy = DuplicateASN1OctetString(value);
  SetOctetString(value, ConstData("x", 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(AsConstData(copy).Start()), AsConstData(copy).Length()),
            "abc");
  EXPECT_EQ(AsConstData(value).Length(), 1u);
}

TEST(SignedAttributesTest, BooleanAttributeHoldsFF) {
  AutoX509Attribute yes = NewBooleanX509Attribute(NID_pkcs9_unstructuredName, true);
  AutoX509Attribute no = NewBooleanX509Attribute(NID_pkcs9_unstructuredName, false);
  const std::string der = AttributeDER(yes);
  // The length 5 is passed because the pattern for false ends in a zero byte, which would
  // otherwise cut it short. DER allows only FF for true.
  EXPECT_NE(der.find(std::string("\x31\x03\x01\x01\xFF", 5)), std::string::npos);
  EXPECT_NE(AttributeDER(no).find(std::string("\x31\x03\x01\x01\x00", 5)), std::string::npos);
}

TEST(SignedAttributesTest, SignatureStackInOrderThenInDEROrder) {
  const unsigned char digestBytes[32] = {1, 2, 3};
  const OpenSSLHashValue digest(ConstData(digestBytes, 32), NID_sha256);
  AutoX509AttributeStack stack = MakeSignatureAttributeStack(digest, NID_pkcs7_data, NewASN1UTCTimeNow());
  ASSERT_EQ(X509AttributeStackCount(stack), 3);
  const int expected[] = {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest};
  std::vector<std::string> elements;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509AttributeStackAt(stack, i))), expected[i]);
    elements.push_back(AttributeDER(X509AttributeStackAt(stack, i)));
  }
  // Until here the stack is in the order of construction. DER sorts the members of a set by their
  // encoded bytes, so the sorted order can be checked only after Encode has run.
  const std::string encoded = Encode(stack);
  ASSERT_EQ(static_cast<unsigned char>(encoded[0]), 0x31);
  // After writing, the stack is in the encoded order: each element's DER at increasing offsets, sorted.
  std::size_t last = 0;
  std::string previous;
  for (int i = 0; i < 3; ++i) {
    const std::string element = AttributeDER(X509AttributeStackAt(stack, i));
    const std::size_t at = encoded.find(element);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
    EXPECT_LT(previous, element);
    previous = element;
  }
  AutoX509AttributeStack counter = MakeCountersignatureAttributeStack(digest, NewASN1UTCTimeNow());
  EXPECT_EQ(X509AttributeStackCount(counter), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509AttributeStackAt(counter, 0))), NID_pkcs9_signingTime);
  AutoX509AttributeStack copy = DuplicateX509AttributeStack(stack);
  EXPECT_EQ(Encode(copy), encoded);
}

TEST(SignedAttributesTest, WriteRefusesTooSmallABufferUntouched) {
  const OpenSSLHashValue digest(ConstData("0123456789abcdef0123", 20), NID_sha1);
  AutoX509AttributeStack stack = MakeSignatureAttributeStack(digest, NID_pkcs7_data, NewASN1UTCTimeNow());
  const long size = X509AttributeStackWrittenSizeBound(stack);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size), 0xAB);
  // One byte short of the bound. The 0xAB fill would reveal a partial write, so the room has to be
  // checked before the first byte goes out.
  Buffer buffer(Data(bytes.data(), static_cast<uint32_t>(size - 1)));
  EXPECT_THROW(WriteX509AttributeStack(buffer, stack), WriteX509AttributeStackFailed);
  EXPECT_EQ(buffer.WrittenLength(), 0u);
  EXPECT_EQ(bytes, std::vector<unsigned char>(bytes.size(), 0xAB));
}

class IntendedSiteTest : public ::testing::Test {
protected:
  // A signer info holding the attribute (or none).
  static AutoPKCS7SignerInfo SignerWith(AutoX509Attribute attribute) {
    AutoPKCS7SignerInfo signer(PKCS7_SIGNER_INFO_new());
    // Without an attribute the signer's set stays absent. Otherwise OpenSSL duplicates the
    // attributes, so the local stack can free its own.
    if (attribute.Get() != nullptr) {
      AutoX509AttributeStack stack = CreateX509AttributeStack();
      AddAttribute(stack, attribute);
      PKCS7_set_signed_attributes(signer.Get(), stack.Get());
    }
    return signer;
  }
};

TEST_F(IntendedSiteTest, Outcomes) {
  AutoPKCS7SignerInfo exact = SignerWith(MakeIntendedSiteAttribute(U8("site")));
  EXPECT_NO_THROW(CheckQRNIntendedSite(exact, U8("site"), true));
  // The last argument only decides whether a missing site is an error. A site that is present but
  // different throws either way, and case and trailing spaces count as differences.
  EXPECT_THROW(CheckQRNIntendedSite(exact, U8("Site"), false), IntendedSiteDoesNotMatch);
  EXPECT_THROW(CheckQRNIntendedSite(exact, U8("site "), false), IntendedSiteDoesNotMatch);

  AutoASN1OctetString utf8(ASN1_UTF8STRING_new());
  ASN1_STRING_set(utf8.Get(), "site", 4);
  AutoX509Attribute other = NewX509Attribute(QRNIntendedSiteNID(), V_ASN1_UTF8STRING, utf8.Get());
  // The attribute now owns the string, so the holder lets go of it to avoid a second free.
  utf8.Release();
  AutoPKCS7SignerInfo wrongType = SignerWith(other);
  // A value of another string type counts as missing, not as a mismatch, even though its text is
  // equal.
  EXPECT_NO_THROW(CheckQRNIntendedSite(wrongType, U8("site"), false));
  EXPECT_THROW(CheckQRNIntendedSite(wrongType, U8("site"), true), IntendedSiteNotPresent);

  AutoPKCS7SignerInfo none = SignerWith(AutoX509Attribute());
  EXPECT_NO_THROW(CheckQRNIntendedSite(none, U8("site"), false));
  EXPECT_THROW(CheckQRNIntendedSite(none, U8("site"), true), IntendedSiteNotPresent);

  // A null signer has its own error, thrown even when the site is optional.
  EXPECT_THROW(CheckQRNIntendedSite(nullptr, U8("site"), false), GetQRNIntendedSiteFailed);
  try {
    CheckQRNIntendedSite(exact, U8("Site"), false);
  } catch (const IntendedSiteDoesNotMatch& e) {
    EXPECT_STREQ(e.what(), "IntendedSiteDoesNotMatch");
    // Registered: a copy keeps its class.
    AutoPtr<CaughtException> copy = CopyCurrentException();
    EXPECT_THROW(copy->ThrowACopy(), IntendedSiteDoesNotMatch);
  }
}

} // namespace
