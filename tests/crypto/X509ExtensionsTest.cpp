/*
 * Checks how key usage and authority key identifier extensions are built, copied and refused. Two
 * certificates made once from the same EC key serve as sources, one without key identifiers and
 * one with a known subject key identifier. Results are judged by the text that OpenSSL prints for
 * them or by looking into the decoded structures.
 */
#include "crypto/X509Extensions.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <string>

#include "crypto/Digest.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::OpenSSL;

class X509ExtensionsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeECKey(*dir / "key.pem");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=plain", *dir / "plain.pem",
                                 "-addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=keyed", *dir / "keyed.pem",
                                 "-addext subjectKeyIdentifier=0A0B0C0D");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TestSupport::TempDir* dir;
};
TestSupport::TempDir* X509ExtensionsTest::dir = nullptr;

TEST_F(X509ExtensionsTest, KeyUsageMaskBitsBecomeNamedBits) {
  AutoX509 certificate = TestSupport::LoadCertificate(*dir / "plain.pem");
  AutoEVP_PKEY key = TestSupport::LoadKey(*dir / "key.pem");
  // The mask 0x21 is 0x01 for digital signature plus 0x20 for certificate signing, the two names
  // expected in the tool's output.
  AddKeyUsageExtension(certificate, 0x21);
  // The extension is part of the signed content, so the certificate is signed again after the
  // addition.
  Sign(certificate, key, SHA256());
  TestSupport::WriteWholeFile(*dir / "usage.pem", TestSupport::PEM(certificate));
  const std::string text = OpenSSL("x509 -in " + (*dir / "usage.pem") + " -noout -text");
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign\n"),
            std::string::npos)
      << text;

  // Every named bit, each alone, against the tool's names.
  const char* names[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                         "Data Encipherment", "Key Agreement",   "Certificate Sign",
                         "CRL Sign",          "Encipher Only",   "Decipher Only"};
  // Bit n of the mask stands for named bit n of the extension, so 1 << 5 = 0x20 gives "Certificate
  // Sign". The ninth, 1 << 8 = 0x100, no longer fits into the first byte of the bit string and
  // checks that a second one is written.
  for (int bit = 0; bit < 9; ++bit) {
    AutoX509Extension extension = MakeKeyUsageExtension(1ul << bit);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(X509V3_EXT_print(out, extension, 0, 0), 1);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory and the text has no terminating zero. The string
    // is therefore built with the length, and before the BIO is freed.
    const long length = BIO_get_mem_data(out, &data);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(length)), names[bit]) << bit;
    BIO_free(out);
  }
}

TEST_F(X509ExtensionsTest, AuthorityKeyIDCarriesTheSubjectKeyIDOnly) {
  AutoX509 keyed = TestSupport::LoadCertificate(*dir / "keyed.pem");
  AutoAuthorityKeyID identifier = MakeAuthorityKeyID(keyed);
  // An assertion that ends the test, because the next lines dereference the key identifier.
  ASSERT_NE(identifier.Get()->keyid, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(identifier.Get()->keyid)),
                        static_cast<std::size_t>(ASN1_STRING_length(identifier.Get()->keyid))),
            "\x0A\x0B\x0C\x0D");
  // Issuer and serial number are the other way to name the signing certificate; they stay unset.
  EXPECT_EQ(identifier.Get()->issuer, nullptr);
  EXPECT_EQ(identifier.Get()->serial, nullptr);

  AutoX509Extension extension = MakeX509Extension(identifier);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_authority_key_identifier);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);

  // Without a subject key identifier there is nothing to copy. That is an error, not an empty
  // identifier, and a null certificate is treated alike.
  AutoX509 plain = TestSupport::LoadCertificate(*dir / "plain.pem");
  EXPECT_THROW(MakeAuthorityKeyID(plain), MakeAuthorityKeyID_Failed);
  EXPECT_THROW(MakeAuthorityKeyID(nullptr), MakeAuthorityKeyID_Failed);
  // A null certificate is accepted here: the call has to return without throwing.
  CacheExtensions(nullptr);
}

TEST_F(X509ExtensionsTest, ExtensionsAreCopiedAndUnknownTypesRefused) {
  AutoX509Extension usage = MakeKeyUsageExtension(0x06);
  AutoX509Extension copy = DuplicateX509Extension(usage);
  EXPECT_NE(copy.Get(), usage.Get());
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_EXTENSION_get_data(copy), X509_EXTENSION_get_data(usage)), 0);
  EXPECT_THROW(DuplicateX509Extension(nullptr), DuplicateX509Extension_Failed);
  AutoASN1BitString bits = NewASN1BitString();
  // The bit string is a proper value, so the refusal comes from the type: no extension can be
  // encoded for NID_undef.
  EXPECT_THROW(MakeX509Extension(NID_undef, false, bits.Get()), MakeX509Extension_Failed);
  EXPECT_THROW(RegisterX509ExtensionType(nullptr), RegisterX509ExtensionType_Failed);
  ERR_clear_error();
}

} // namespace
