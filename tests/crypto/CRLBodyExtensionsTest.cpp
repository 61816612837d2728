#include "crypto/CRLBodyExtensions.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "crypto/ASN1Values.h"
#include "crypto/CRLTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::LoadCertificate;
using TestSupport::LoadCRL;

std::string KeyIDBytes(const AutoAuthorityKeyID& keyID) {
  if (keyID.Get() == nullptr || keyID.Get()->keyid == nullptr)
    return "";
  const ConstData bytes = AsConstData(keyID.Get()->keyid);
  return std::string(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

std::string SubjectKeyID(X509* certificate) {
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(certificate);
  return id == nullptr ? ""
                       : std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                     static_cast<std::size_t>(ASN1_STRING_length(id)));
}

// The body of the list, as a carrier holds it.
AutoX509_CRL_INFO BodyOf(X509_CRL* crl) {
  const std::vector<unsigned char> der = EncodeCRLBody(crl);
  return DecodeCRLBody(der.data(), static_cast<long>(der.size()));
}

TEST(CRLBodyExtensionsTest, KeyIdentifierOfABodyAndOneAddedToIt) {
  TestSupport::TempDir dir;
  TestSupport::TestCA ca(dir / "ca", "/CN=CA-Y");
  AutoX509 certificate = LoadCertificate(ca.CertFile());
  ASSERT_FALSE(SubjectKeyID(certificate.Get()).empty());

  AutoX509_CRL keyed = LoadCRL(ca.GenCRL({"63"}, "20240101000000Z"));
  AutoX509_CRL_INFO body = BodyOf(keyed.Get());
  ASSERT_NE(body.Get(), nullptr);
  EXPECT_EQ(KeyIDBytes(KeyIDExtension(body)), SubjectKeyID(certificate.Get()));

  AutoX509_CRL unkeyed = LoadCRL(ca.GenCRL({"63"}, "20240101000000Z", false));
  AutoX509_CRL_INFO bare = BodyOf(unkeyed.Get());
  ASSERT_NE(bare.Get(), nullptr);
  EXPECT_EQ(KeyIDExtension(bare).Get(), nullptr);
  EXPECT_EQ(KeyIDExtension(AutoX509_CRL_INFO()).Get(), nullptr);

  // Added, the identifier is in the body's encoding: it survives being carried and read back.
  AutoAuthorityKeyID made = MakeAuthorityKeyID(certificate.Get());
  AutoX509Extension extension = MakeX509Extension(made.Get());
  AddExtension(bare, extension.Get());
  AutoX509_CRL carrier = LoadCRL(ca.GenCRL({}, "20240201000000Z"));
  AddQRNIndirectRevocationExtension(carrier.Get(), bare.Get());
  AutoEVP_PKEY key = TestSupport::LoadKey(ca.KeyFile());
  Sign(carrier.Get(), key.Get(), EVP_sha256());
  AutoX509_CRL reread = LoadCRL([&] {
    const std::string path = dir / "carrier.der";
    TestSupport::WriteWholeFile(path, TestSupport::DER(carrier.Get()));
    return path;
  }());
  int position = 0;
  AutoX509_CRL_INFO carried = GetFirstQRNIndirectRevocation(reread.Get(), position);
  ASSERT_NE(carried.Get(), nullptr);
  EXPECT_EQ(KeyIDBytes(KeyIDExtension(carried)), SubjectKeyID(certificate.Get()));
}

TEST(CRLBodyExtensionsTest, AddingFailsForNullBodyOrExtension) {
  TestSupport::TempDir dir;
  TestSupport::TestCA ca(dir / "ca", "/CN=CA-Z");
  AutoX509 certificate = LoadCertificate(ca.CertFile());
  AutoAuthorityKeyID made = MakeAuthorityKeyID(certificate.Get());
  AutoX509Extension extension = MakeX509Extension(made.Get());
  EXPECT_THROW(AddExtension(AutoX509_CRL_INFO(), extension.Get()), AddCRL_INFOExtension_Failed);
  AutoX509_CRL crl = LoadCRL(ca.GenCRL({}, "20240101000000Z", false));
  AutoX509_CRL_INFO body = BodyOf(crl.Get());
  EXPECT_THROW(AddExtension(body, nullptr), AddCRL_INFOExtension_Failed);
}

} // namespace
