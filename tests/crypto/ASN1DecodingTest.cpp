#include "crypto/ASN1Decoding.h"

#include <gtest/gtest.h>

#include <string>

#include "core/StreamReaders.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoToolSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::FromHex;
ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

TEST(ASN1DecodingTest, OneElementThatFillsTheBytes) {
  ASN1_OBJECT* object = nullptr;
  ASN1Decode<ASN1_OBJECT>(View(FromHex("06092a864886f70d010703")), object);
  EXPECT_EQ(CryptoLib::OBJ_obj2nid(object), NID_pkcs7_enveloped);
  // A second decoding replaces (and frees) the first object.
  ASN1Decode<ASN1_OBJECT>(View(FromHex("06092a864886f70d010701")), object);
  EXPECT_EQ(CryptoLib::OBJ_obj2nid(object), NID_pkcs7_data);
  // A refused one leaves it.
  for (const char* bad : {"", "06092a864886f70d01070100", "020105", "0609"})
    EXPECT_THROW(ASN1Decode<ASN1_OBJECT>(View(FromHex(bad)), object), ASN1Decode_Failed) << bad;
  EXPECT_EQ(CryptoLib::OBJ_obj2nid(object), NID_pkcs7_data);
  CryptoLib::ASN1_OBJECT_free(object);

  ASN1_STRING* integer = nullptr;
  ASN1Decode<ASN1_STRING>(View(FromHex("02020100")), integer);
  EXPECT_EQ(::ASN1_INTEGER_get(integer), 256);
  EXPECT_THROW(ASN1Decode<ASN1_STRING>(View(FromHex("0500")), integer), ASN1Decode_Failed);
  CryptoLib::ASN1_INTEGER_free(integer);

  X509_ALGOR* algorithm = nullptr;
  ASN1Decode<X509_ALGOR>(View(FromHex("301d060960864801650304012a0410000102030405060708090a0b0c0d0e0f")),
                         algorithm);
  EXPECT_EQ(CryptoLib::OBJ_obj2nid(algorithm->algorithm), NID_aes_256_cbc);
  CryptoLib::X509_ALGOR_free(algorithm);
}

TEST(ASN1DecodingTest, TheRecipientSetOfTheTool) {
  TestSupport::TempDir dir;
  for (const char* name : {"a", "b"})
    ASSERT_EQ(TestSupport::RunTool(
                  "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(name) +
                  " -keyout " + (dir / name) + ".key -out " + (dir / name) + ".crt 2>/dev/null")
                  .status,
              0);
  TestSupport::WriteWholeFile(dir / "plain", "x");
  ASSERT_EQ(TestSupport::RunTool("openssl smime -encrypt -binary -stream -outform DER -aes256 -in " +
                                 (dir / "plain") + " -out " + (dir / "m") + " " + (dir / "b.crt") + " " +
                                 (dir / "a.crt"))
                .status,
            0);
  const std::string message = TestSupport::ReadWholeFile(dir / "m");
  // The SET begins at 20 with a two-byte length (31 82 HH LL).
  const std::size_t length =
      4 + (static_cast<unsigned char>(message[22]) << 8 | static_cast<unsigned char>(message[23]));
  ConstDataReader reader(ConstData(message.data() + 20, static_cast<uint32_t>(message.size() - 20)));
  STACK_OF(PKCS7_RECIP_INFO)* set = nullptr;
  ASN1DecodeSet<PKCS7_RECIP_INFO>(reader, set, 65536u);
  const auto names = [&] {
    std::string found;
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(set); ++i) {
      char name[16] = {};
      X509_NAME_get_text_by_NID(sk_PKCS7_RECIP_INFO_value(set, i)->issuer_and_serial->issuer, NID_commonName,
                                name, sizeof name);
      found += name;
    }
    return found;
  };
  // The tool sorts the set.
  EXPECT_EQ(names(), "ab");
  // The reader stands right behind the set.
  unsigned char next[2] = {};
  reader >> Data(next, 2);
  EXPECT_EQ(TestSupport::Hex(ConstData(next, 2)), "3080");

  const std::string bytes = message.substr(20, length);
  ASN1DecodeSet<PKCS7_RECIP_INFO>(View(FromHex("3100")), set);
  EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(set), 0);
  const std::string refused[] = {
      "",
      FromHex("3000"),
      bytes + '\0',
      // An element that is no RecipientInfo.
      FromHex("3103020105"),
      // One cut short inside the set.
      FromHex("3102") + bytes.substr(4, 2),
      // An inner indefinite length.
      FromHex("310430800000"),
  };
  for (const std::string& bad : refused)
    EXPECT_THROW(ASN1DecodeSet<PKCS7_RECIP_INFO>(View(bad), set), ASN1Decode_Failed) << TestSupport::Hex(bad);
  EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(set), 0);
  // Elements in another order stay in that order.
  const std::size_t firstEnd =
      4 + 4 + (static_cast<unsigned char>(bytes[6]) << 8 | static_cast<unsigned char>(bytes[7]));
  const std::string swapped = bytes.substr(0, 4) + bytes.substr(firstEnd) + bytes.substr(4, firstEnd - 4);
  ASN1DecodeSet<PKCS7_RECIP_INFO>(View(swapped), set);
  EXPECT_EQ(names(), "ba");
  sk_PKCS7_RECIP_INFO_pop_free(set, PKCS7_RECIP_INFO_free);
}

} // namespace
