/*
 * Checks the attribute by which the SHA-1 and SHA-256 signer infos of one PKCS #7 message each
 * record a digest of the other's signed attributes, so that a change to one shows up when the
 * other is verified. Message builds such a pair from the suite's key and certificate, the SHA-1
 * signer info at index 0 and the SHA-256 one at index 1, and Verify checks the records that one of
 * them carries. The linked-message tests vary what is recorded or change a finished message, then
 * expect true or VerifyMultiSignaturesFailed. The last two work on a hand-made record without a
 * message.
 */
#include "crypto/MultipleSignatures.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <string>

#include "crypto/MultipleSignaturesTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::OpenSSL;

class MultipleSignaturesTest : public ::testing::Test {
protected:
  // The files and content are made once and shared, so a test that writes into dir must pick a
  // name no other test relies on. The key comes first because both certificates are made from it.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeRSAKey(*dir / "key.pem");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=Multi Signer", *dir / "cert.pem");
    // Same key as cert.pem but another subject and serial, so only the identity tells the two
    // apart.
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=Other Subject", *dir / "other.pem", "-set_serial 77");
    content = new std::string(5000, 'm');
  }
  static void TearDownTestSuite() {
    delete content;
    delete dir;
  }
  void SetUp() override {
    certificate = TestSupport::LoadCertificate(*dir / "cert.pem");
    key = TestSupport::LoadKey(*dir / "key.pem");
  }

  AutoPKCS7 Message(bool upperCase = false) {
    return TestSupport::LinkedMessage(certificate.Get(), key.Get(), nullptr, *content, upperCase);
  }
  // The pointer still belongs to the message and must not outlive it.
  static PKCS7_SIGNER_INFO* Info(PKCS7* p7, int i) {
    return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), i);
  }
  static bool Verify(PKCS7* p7, int i) {
    return VerifyMultiSignatures(PKCS7_get_signer_info(p7), Info(p7, i),
                                 HashAlgorithmSet(HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA256),
                                 p7->d.sign->cert);
  }

  static TestSupport::TempDir* dir;
  static std::string* content;
  AutoX509 certificate;
  AutoEVP_PKEY key;
};

TestSupport::TempDir* MultipleSignaturesTest::dir = nullptr;
std::string* MultipleSignaturesTest::content = nullptr;

TEST_F(MultipleSignaturesTest, LinkedSignerInfosVerifyHereAndWithTheTool) {
  AutoPKCS7 p7 = Message();
  EXPECT_TRUE(Verify(p7.Get(), 0));
  EXPECT_TRUE(Verify(p7.Get(), 1));
  TestSupport::WriteWholeFile(*dir / "linked.der", WritePKCS7(p7.Get()));
  TestSupport::WriteWholeFile(*dir / "content", *content);
  // The content is detached, so the tool gets it through -content. -noverify skips only the
  // certificate chain check; the signatures are still verified.
  OpenSSL("cms -verify -noverify -binary -inform DER -in " + (*dir / "linked.der") + " -content " +
          (*dir / "content") + " -out /dev/null");
}

TEST_F(MultipleSignaturesTest, AStrippedOrAlteredCompanionFails) {
  {
    AutoPKCS7 p7 = Message();
    // Deleting from the stack only unlinks the element, so it is freed here. The SHA-256 signer
    // info then moves from index 1 to index 0, which is why index 0 is verified next.
    PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_delete(PKCS7_get_signer_info(p7.Get()), 0));
    EXPECT_THROW(Verify(p7.Get(), 0), VerifyMultiSignaturesFailed);
  }
  {
    AutoPKCS7 p7 = Message();
    ASN1_UTCTIME* other = ASN1_UTCTIME_set(nullptr, 86400);
    // Replaces the signing time made by LinkedMessage with 2 January 1970 and takes ownership of
    // the value. The digest recorded by the SHA-256 signer info no longer matches these
    // attributes.
    PKCS7_add_signed_attribute(Info(p7.Get(), 0), NID_pkcs9_signingTime, V_ASN1_UTCTIME, other);
    EXPECT_THROW(Verify(p7.Get(), 1), VerifyMultiSignaturesFailed);
    // The SHA-1 one's own record of the SHA-256 one still holds.
    EXPECT_TRUE(Verify(p7.Get(), 0));
  }
  {
    // The hash is recorded as hex text, and the same digits in upper case must not match.
    AutoPKCS7 p7 = Message(true);
    EXPECT_THROW(Verify(p7.Get(), 1), VerifyMultiSignaturesFailed);
  }
  {
    // Signed by another subject with the same key: the companion is not the same signer.
    AutoPKCS7 p7 = Message();
    AutoX509 other = TestSupport::LoadCertificate(*dir / "other.pem");
    X509_NAME* issuer = X509_get_issuer_name(other.Get());
    PKCS7_ISSUER_AND_SERIAL* ias = Info(p7.Get(), 0)->issuer_and_serial;
    X509_NAME_set(&ias->issuer, issuer);
    // X509_NAME_set copies the name and frees the old one, but the serial is a plain pointer, so
    // the old value is freed by hand before a copy takes its place.
    ASN1_INTEGER_free(ias->serial);
    ias->serial = ASN1_INTEGER_dup(X509_get_serialNumber(other.Get()));
    // With this certificate in the message, the new issuer and serial lead to a real certificate
    // that holds the same key, leaving the differing identity as the reason to fail.
    AddCertificate(p7.Get(), other.Get());
    EXPECT_THROW(Verify(p7.Get(), 1), VerifyMultiSignaturesFailed);
  }
}

// The library writes rsaEncryption for RSA signer infos and ecdsa-with-SHA256 for EC ones; other signers may
// write sha256WithRSAEncryption. Earlier messages recorded the key's type.
TEST_F(MultipleSignaturesTest, TheRecordNamesTheLinkedInfosAlgorithmOrAnRSAKeysType) {
  TestSupport::MakeECKey(*dir / "ec.pem");
  TestSupport::MakeCertificate(*dir / "ec.pem", "/CN=EC Signer", *dir / "eccert.pem");
  const AutoX509 ecCertificate = TestSupport::LoadCertificate(*dir / "eccert.pem");
  const AutoEVP_PKEY ecKey = TestSupport::LoadKey(*dir / "ec.pem");
  struct Case {
    const char* name;
    bool ec;
    int held;     // the SHA-256 signer info's signature algorithm; NID_undef: as made
    int recorded; // what the SHA-1 one records of it; NID_undef: what it holds
    bool accepted;
  };
  // A record passes when it equals the algorithm held, or when it is rsaEncryption and the key is
  // RSA. An EC key gets no such allowance for its key type.
  const Case cases[] = {
      {"RSA as made", false, NID_undef, NID_undef, true},
      {"RSA info with the digest named, key type recorded", false, NID_sha256WithRSAEncryption,
       NID_rsaEncryption, true},
      {"RSA info with the digest named, recorded so", false, NID_sha256WithRSAEncryption, NID_undef, true},
      {"RSA info, another RSA algorithm recorded", false, NID_undef, NID_sha256WithRSAEncryption, false},
      {"EC as made", true, NID_undef, NID_undef, true},
      {"EC, key type recorded", true, NID_undef, NID_X9_62_id_ecPublicKey, false},
      {"EC, RSA key type recorded", true, NID_undef, NID_rsaEncryption, false},
      {"EC, another digest's algorithm recorded", true, NID_undef, NID_ecdsa_with_SHA1, false},
  };
  for (const Case& c : cases) {
    X509* signer = c.ec ? ecCertificate.Get() : certificate.Get();
    EVP_PKEY* signingKey = c.ec ? ecKey.Get() : key.Get();
    // The temporary signer info lives until the end of this statement, so its algorithm is turned
    // into a number before it is freed.
    const int made =
        OBJ_obj2nid(CreateSignerInfo(signer, signingKey, EVP_sha256()).Get()->digest_enc_alg->algorithm);
    const int held = c.held == NID_undef ? made : c.held;
    // In the second row held is sha256WithRSAEncryption and recorded is rsaEncryption; in the
    // third, recorded falls back to held, so both are sha256WithRSAEncryption.
    const int recorded = c.recorded == NID_undef ? held : c.recorded;
    AutoPKCS7 p7 = TestSupport::LinkedMessage(signer, signingKey, nullptr, *content, false, recorded);
    // Changed after signing, which leaves the SHA-1 signer info's record intact: its digest covers
    // the signed attributes, and this field lies outside them.
    X509_ALGOR_set0(Info(p7.Get(), 1)->digest_enc_alg, OBJ_nid2obj(held), V_ASN1_NULL, nullptr);
    if (c.accepted)
      EXPECT_NO_THROW(EXPECT_TRUE(Verify(p7.Get(), 0))) << c.name;
    else
      EXPECT_THROW(Verify(p7.Get(), 0), VerifyMultiSignaturesFailed) << c.name;
  }
}

TEST_F(MultipleSignaturesTest, RecordsOfOtherDigestsAreParsedButNotChecked) {
  AutoPKCS7MultipleSignaturesAttribute md5 = NewPKCS7MultipleSignaturesAttribute(
      TestSupport::DigestOfBytes("x", EVP_sha256()), NID_md5, NID_rsaEncryption);
  PKCS7_SIGNER_INFO* info = PKCS7_SIGNER_INFO_new();
  // A new signer info has no attribute stack, and a push onto null would store nothing. Once
  // pushed, the released attribute is freed along with info.
  info->auth_attr = sk_X509_ATTRIBUTE_new_null();
  sk_X509_ATTRIBUTE_push(info->auth_attr, MakeX509Attribute(md5.Get()).Release());
  // MD5 is not in the set, so the record is passed over and the null signer list and certificates
  // do no harm. With MD5 in the set, the companion is required and there is none.
  EXPECT_TRUE(VerifyMultiSignatures(nullptr, info, HashAlgorithmSet(NID_sha1, NID_sha256), nullptr));
  EXPECT_THROW(VerifyMultiSignatures(nullptr, info, HashAlgorithmSet(NID_md5), nullptr),
               VerifyMultiSignaturesFailed);
  PKCS7_SIGNER_INFO_free(info);
}

TEST_F(MultipleSignaturesTest, TheValueReadsBackAndAnythingElseIsRefused) {
  const OpenSSLHashValue hash = TestSupport::DigestOfBytes("abc", EVP_sha1());
  AutoPKCS7MultipleSignaturesAttribute record =
      NewPKCS7MultipleSignaturesAttribute(hash, NID_sha256, NID_rsaEncryption);
  AutoASN1OctetString value = SerializePKCS7MultipleSignaturesAttribute(record.Get());
  const std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value.Get())),
                        static_cast<std::size_t>(ASN1_STRING_length(value.Get())));
  AutoPKCS7MultipleSignaturesAttribute back = DeserializePKCS7MultipleSignaturesAttribute(value.Get());
  EXPECT_EQ(OBJ_obj2nid(back.Get()->digestAlgorithm->algorithm), NID_sha256);
  EXPECT_EQ(OBJ_obj2nid(back.Get()->signatureAlgorithm->algorithm), NID_rsaEncryption);
  EXPECT_EQ(OBJ_obj2nid(back.Get()->signedAttrsHash->hashAlgorithm->algorithm), NID_sha1);
  // A SHA-1 digest has 20 bytes, hence 40 hex characters.
  EXPECT_EQ(std::string(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(back.Get()->signedAttrsHash->hash)), 40),
            hash.AsHexString());
  // The tool reads the same structure: three elements, the third an OCTET STRING.
  TestSupport::WriteWholeFile(*dir / "value.der", der);
  const std::string parsed = OpenSSL("asn1parse -inform DER -in " + (*dir / "value.der"));
  EXPECT_NE(parsed.find("OCTET STRING"), std::string::npos) << parsed;

  auto refused = [](const std::string& bytes) {
    AutoASN1OctetString v = NewASN1OctetString(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_THROW(DeserializePKCS7MultipleSignaturesAttribute(v.Get()),
                 DeserializePKCS7MultipleSignaturesAttributeFailed);
  };
  // A fourth element: the outer length grows by the two bytes of a NULL.
  ASSERT_LT(der.size(), 130u);
  std::string fourth = der;
  // The explicit count keeps the trailing zero byte, which a plain C string would lose.
  fourth += std::string("\x05\x00", 2);
  // A DER length below 0x80 is the single byte after the tag; otherwise that byte only tells how
  // many length bytes follow.
  if (static_cast<unsigned char>(der[1]) < 0x80)
    fourth[1] = static_cast<char>(der[1] + 2);
  else
    fourth[2] = static_cast<char>(der[2] + 2);
  refused(fourth);
  refused(der.substr(0, der.size() - 1));
  // 0x31 is the tag of a SET, where the record is a SEQUENCE, 0x30.
  refused(std::string("\x31") + der.substr(1));
  refused("");
}

} // namespace
