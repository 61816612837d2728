#include "crypto/PKCS7Signing.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/CRLTestSupport.h"
#include "crypto/FileBIO.h"
#include "crypto/MultipleSignatures.h"
#include "crypto/MultipleSignaturesTestSupport.h"
#include "crypto/PrivateObjects.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Stack.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace SigningTestNames;

const std::string kLFText = "first line\nsecond line\n\n--not a boundary\nlast";

std::string CRLF(const std::string& lf) {
  std::string out;
  for (char c : lf)
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

void Digest(HashSet& hashes, const HashAlgorithmSet& algorithms, const std::string& bytes) {
  hashes(algorithms);
  hashes.Start();
  hashes.Receive(Bytes(bytes));
  hashes.ReceiveEnd();
}

STACK_OF(PKCS7_SIGNER_INFO) * Signers(PKCS7* p7) {
  return PKCS7_get_signer_info(p7);
}

PKCS7_SIGNER_INFO* SignerAt(PKCS7* p7, int i) {
  return sk_PKCS7_SIGNER_INFO_value(Signers(p7), i);
}

int DigestNID(PKCS7_SIGNER_INFO* si) {
  return OBJ_obj2nid(si->digest_alg->algorithm);
}

std::vector<int> AttributeNIDs(PKCS7_SIGNER_INFO* si) {
  std::vector<int> nids;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->auth_attr); ++i)
    nids.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(si->auth_attr, i))));
  return nids;
}

// The attributes as made (by type) and as the signed form holds them: a DER SET OF, ascending encodings.
void ExpectAttributes(PKCS7_SIGNER_INFO* si, std::vector<int> expected) {
  std::vector<int> nids = AttributeNIDs(si);
  std::sort(nids.begin(), nids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nids, expected);
  std::vector<std::string> encodings;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->auth_attr); ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_ATTRIBUTE(sk_X509_ATTRIBUTE_value(si->auth_attr, i), &der);
    encodings.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  EXPECT_TRUE(std::is_sorted(encodings.begin(), encodings.end()));
}

std::string MessageDigest(PKCS7_SIGNER_INFO* si) {
  ASN1_TYPE* value = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
  if (value == nullptr || value->type != V_ASN1_OCTET_STRING)
    return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.octet_string)),
                     static_cast<std::size_t>(ASN1_STRING_length(value->value.octet_string)));
}

// The records of the signer's multiple-signatures attributes.
std::vector<AutoPKCS7MultipleSignaturesAttribute> Records(PKCS7_SIGNER_INFO* si) {
  std::vector<AutoPKCS7MultipleSignaturesAttribute> records;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->auth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(si->auth_attr, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != MultipleSignaturesNID())
      continue;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    records.push_back(DeserializePKCS7MultipleSignaturesAttribute(value->value.octet_string));
  }
  return records;
}

std::string HashText(const PKCS7_MULTIPLE_SIGNATURES* record) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(record->signedAttrsHash->hash)),
                     static_cast<std::size_t>(ASN1_STRING_length(record->signedAttrsHash->hash)));
}

// The signature of an S/MIME file, read by the tool.
AutoPKCS7 SignatureOf(const std::string& message, const std::string& scratch) {
  TestSupport::OpenSSL("smime -pk7out -in " + message + " -out " + scratch + ".pem");
  TestSupport::OpenSSL("pkcs7 -in " + scratch + ".pem -outform DER -out " + scratch + ".der");
  const std::string der = ReadWholeFile(scratch + ".der");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return AutoPKCS7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

std::string DERFile(const std::string& path, PKCS7* p7) {
  WriteWholeFile(path, WritePKCS7(p7));
  return path;
}

// The first part of an S/MIME file from the library's writer: between the first delimiter line and the line
// break before the next.
std::string FirstPart(const std::string& message) {
  const std::size_t at = message.find("boundary=\"");
  if (at == std::string::npos)
    return "<no boundary>";
  const std::size_t start = at + 10;
  const std::string boundary = message.substr(start, message.find('"', start) - start);
  const std::string delimiter = "--" + boundary + "\n";
  const std::size_t first = message.find("\n" + delimiter);
  if (first == std::string::npos)
    return "<no part>";
  const std::size_t body = first + 1 + delimiter.size();
  const std::size_t end = message.find("\n--" + boundary, body);
  return message.substr(body, end - body);
}

class PKCS7SigningTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeRSAKey(*dir / "key.pem");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=Signer A", *dir / "a.pem", "-set_serial 1");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=Signer B", *dir / "b.pem", "-set_serial 2");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=Extra", *dir / "extra.pem", "-set_serial 3");
    ca = new TestSupport::TestCA(*dir / "ca", "/CN=Lists");
    crl = ca->GenCRL({"05"}, "20250101000000Z");
    content = std::string(3000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 7 + 1);
    WriteWholeFile(*dir / "content", content);
    WriteWholeFile(*dir / "text", kLFText);
  }
  static void TearDownTestSuite() {
    delete ca;
    delete dir;
  }

  void SetUp() override {
    a = TestSupport::LoadCertificate(*dir / "a.pem");
    b = TestSupport::LoadCertificate(*dir / "b.pem");
    key = TestSupport::LoadKey(*dir / "key.pem");
  }

  AutoPKCS7 SignContent(SignerList signers, const HashAlgorithmSet& digested,
                        const UStringRef<UTF8>& site = UStringRef<UTF8>(), STACK_OF(X509) * extra = nullptr,
                        bool omit = false) {
    HashSet hashes;
    Digest(hashes, digested, content);
    return OpenSSLUtility::Sign(std::move(signers), key, hashes, extra, site, omit);
  }

  // Exit status of the tool's detached verification of the DER signature over the content file.
  int CMSVerify(PKCS7* p7, const std::string& file) {
    const std::string der = DERFile(*dir / "sig.der", p7);
    return TestSupport::RunTool("openssl cms -verify -binary -inform DER -in " + der + " -content " + file +
                                " -noverify -out /dev/null 2>&1")
        .status;
  }

  static TestSupport::TempDir* dir;
  static TestSupport::TestCA* ca;
  static std::string crl, content;
  AutoX509 a, b;
  AutoEVP_PKEY key;
};

TestSupport::TempDir* PKCS7SigningTest::dir = nullptr;
TestSupport::TestCA* PKCS7SigningTest::ca = nullptr;
std::string PKCS7SigningTest::crl, PKCS7SigningTest::content;

TEST(GetHashAlgorithmSet, NamesAndUnions) {
  EXPECT_EQ(GetHashAlgorithmSet(U8("all")), HashAlgorithmSet(kSHA1, kSHA256));
  EXPECT_EQ(GetHashAlgorithmSet(U8("sha256")), HashAlgorithmSet(kSHA256));
  EXPECT_EQ(GetHashAlgorithmSet(U8("ALL")), HashAlgorithmSet());
  EXPECT_EQ(GetHashAlgorithmSet(U8("sha3")), HashAlgorithmSet());
  const SignerList signers = {{nullptr, HashAlgorithmSet(kSHA1)},
                              {nullptr, HashAlgorithmSet(kSHA256, kSHA512)}};
  EXPECT_EQ(OpenSSLUtility::CollectHashAlgorithms(signers), HashAlgorithmSet(kSHA1, kSHA256, kSHA512));
  EXPECT_EQ(OpenSSLUtility::CollectHashAlgorithms(SignerList()), HashAlgorithmSet());
}

TEST_F(PKCS7SigningTest, TwoDigestsOfOneSignerNameEachOther) {
  AutoPKCS7 p7 = SignContent({{a.Get(), HashAlgorithmSet(kSHA1, kSHA256)}}, HashAlgorithmSet(kSHA1, kSHA256));
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(p7)), 2);
  PKCS7_SIGNER_INFO* s1 = SignerAt(p7, 0);
  PKCS7_SIGNER_INFO* s256 = SignerAt(p7, 1);
  EXPECT_EQ(DigestNID(s1), NID_sha1);
  EXPECT_EQ(DigestNID(s256), NID_sha256);
  // Made in this order; the short ones also encode in it.
  const std::vector<int> expected = {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest,
                                     MultipleSignaturesNID()};
  EXPECT_EQ(AttributeNIDs(s1), expected);
  EXPECT_EQ(AttributeNIDs(s256), expected);
  ExpectAttributes(s1, expected);
  EXPECT_EQ(MessageDigest(s1), TestSupport::Text(TestSupport::DigestOfBytes(content, EVP_sha1())));
  EXPECT_EQ(MessageDigest(s256), TestSupport::Text(TestSupport::DigestOfBytes(content, EVP_sha256())));

  // Each record names the other signer info: its digest, the key's algorithm, and its attributes' digest
  // under the carrying signer's own digest.
  const auto r1 = Records(s1);
  const auto r256 = Records(s256);
  ASSERT_EQ(r1.size(), 1u);
  ASSERT_EQ(r256.size(), 1u);
  EXPECT_EQ(OBJ_obj2nid(r1[0].Get()->digestAlgorithm->algorithm), NID_sha256);
  EXPECT_EQ(OBJ_obj2nid(r1[0].Get()->signatureAlgorithm->algorithm), NID_rsaEncryption);
  EXPECT_EQ(OBJ_obj2nid(r256[0].Get()->digestAlgorithm->algorithm), NID_sha1);
  EXPECT_EQ(HashText(r1[0].Get()), TestSupport::AttributesDigest(s256->auth_attr, kSHA1).AsHexString());
  EXPECT_EQ(HashText(r256[0].Get()), TestSupport::AttributesDigest(s1->auth_attr, kSHA256).AsHexString());

  STACK_OF(X509)* certificates = GetSigned(p7)->cert;
  EXPECT_TRUE(VerifyMultiSignatures(Signers(p7), s1, HashAlgorithmSet(kSHA1, kSHA256), certificates));
  EXPECT_TRUE(VerifyMultiSignatures(Signers(p7), s256, HashAlgorithmSet(kSHA1, kSHA256), certificates));
  EXPECT_EQ(CMSVerify(p7, *dir / "content"), 0);

  // A changed attribute of the SHA-256 signer info no longer matches what the SHA-1 one recorded.
  PKCS7_add_signed_attribute(s256, NID_pkcs9_signingTime, V_ASN1_UTCTIME, ASN1_UTCTIME_set(nullptr, 86400));
  EXPECT_THROW(VerifyMultiSignatures(Signers(p7), s1, HashAlgorithmSet(kSHA1, kSHA256), certificates),
               VerifyMultiSignaturesFailed);
}

TEST_F(PKCS7SigningTest, TheIntendedSiteIsAmongTheLinkedAttributes) {
  AutoPKCS7 p7 = SignContent({{a.Get(), HashAlgorithmSet(kSHA1, kSHA256)}}, HashAlgorithmSet(kSHA1, kSHA256),
                             U8("site"));
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(p7)), 2);
  const std::vector<int> expected = {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest,
                                     QRNIntendedSiteNID(), MultipleSignaturesNID()};
  for (int i = 0; i < 2; ++i) {
    PKCS7_SIGNER_INFO* si = SignerAt(p7, i);
    ExpectAttributes(si, expected);
    EXPECT_NO_THROW(CheckQRNIntendedSite(si, U8("site"), true));
  }
  // The recorded digests cover the site: without it they would differ.
  PKCS7_SIGNER_INFO* s256 = SignerAt(p7, 1);
  const std::string recorded = HashText(Records(SignerAt(p7, 0))[0].Get());
  EXPECT_EQ(recorded, TestSupport::AttributesDigest(s256->auth_attr, kSHA1).AsHexString());
  AutoX509AttributeStack withoutSite = CreateX509AttributeStack();
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(s256->auth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(s256->auth_attr, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != QRNIntendedSiteNID())
      AddAttribute(withoutSite, DuplicateX509Attribute(attribute));
  }
  EXPECT_NE(recorded, TestSupport::AttributesDigest(withoutSite.Get(), kSHA1).AsHexString());
  EXPECT_TRUE(VerifyMultiSignatures(Signers(p7), SignerAt(p7, 0), HashAlgorithmSet(kSHA1, kSHA256),
                                    GetSigned(p7)->cert));
  EXPECT_EQ(CMSVerify(p7, *dir / "content"), 0);
}

TEST_F(PKCS7SigningTest, AlgorithmsWithoutAContentDigestAreDropped) {
  HashSet sha1;
  Digest(sha1, HashAlgorithmSet(kSHA1), content);
  SignerList signers = {{a.Get(), HashAlgorithmSet(kSHA1, kSHA512)}};
  AutoPKCS7 p7 = CreatePKCS7();
  SetType(p7, NID_pkcs7_signed);
  ContentNew(p7, NID_pkcs7_data);
  OpenSSLUtility::AddSignerInfos(p7, key, signers, sha1, UStringRef<UTF8>());
  EXPECT_EQ(signers[0].second, HashAlgorithmSet(kSHA1));
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(p7)), 1);
  EXPECT_EQ(DigestNID(SignerAt(p7, 0)), NID_sha1);
  EXPECT_TRUE(Records(SignerAt(p7, 0)).empty());

  AutoPKCS7 none = SignContent({{a.Get(), HashAlgorithmSet(kSHA512)}}, HashAlgorithmSet(kSHA1));
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(none)), 0);

  // Two certificates with one digest: neither names the other.
  AutoPKCS7 two = SignContent({{a.Get(), HashAlgorithmSet(kSHA256)}, {b.Get(), HashAlgorithmSet(kSHA256)}},
                              HashAlgorithmSet(kSHA256));
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(two)), 2);
  EXPECT_TRUE(Matches(SignerAt(two, 0), a.Get()));
  EXPECT_TRUE(Matches(SignerAt(two, 1), b.Get()));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(Records(SignerAt(two, i)).empty());
  EXPECT_EQ(CMSVerify(two, *dir / "content"), 0);
}

TEST_F(PKCS7SigningTest, APlainSignerInfo) {
  AutoPKCS7 p7 = CreatePKCS7();
  SetType(p7, NID_pkcs7_signed);
  ContentNew(p7, NID_pkcs7_data);
  SetDetached(p7, true);
  AddCertificate(p7, a.Get());
  OpenSSLUtility::AddSignerInfo(p7, a.Get(), key, TestSupport::DigestOfBytes(content, EVP_sha256()),
                                EVP_sha256(), U8("site"));
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(p7)), 1);
  ExpectAttributes(SignerAt(p7, 0), {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest,
                                     QRNIntendedSiteNID()});
  EXPECT_EQ(CMSVerify(p7, *dir / "content"), 0);
}

TEST_F(PKCS7SigningTest, ACertificateWithoutADecodableKeyIsRefused) {
  std::string der = TestSupport::DER(a.Get());
  // rsaEncryption, 1.2.840.113549.1.1.1, made 1.2.840.113549.1.1.127.
  const std::string rsa("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 11);
  const std::size_t at = der.find(rsa);
  ASSERT_NE(at, std::string::npos);
  der[at + 10] = '\x7f';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  AutoX509 patched(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(patched.Get(), nullptr);
  ERR_clear_error();
  EXPECT_FALSE(OpenSSLUtility::CheckSigningCertsForPublicKey({{a.Get(), {}}, {patched.Get(), {}}}));
  EXPECT_TRUE(OpenSSLUtility::CheckSigningCertsForPublicKey({}));
  try {
    SignContent({{a.Get(), HashAlgorithmSet(kSHA256)}, {patched.Get(), HashAlgorithmSet(kSHA256)}},
                HashAlgorithmSet(kSHA256));
    FAIL() << "signed";
  } catch (const ExceptionPL& e) {
    EXPECT_STREQ(e.what(), "Could not find public keys in signing certificate.");
  }
  ERR_clear_error();
}

TEST_F(PKCS7SigningTest, CertificatesCarried) {
  const std::string printCerts = "pkcs7 -inform DER -print_certs -noout -in ";
  AutoX509 extraCertificate = TestSupport::LoadCertificate(*dir / "extra.pem");
  AutoX509Stack extra = CreateX509Stack();
  PushX509(extra, a.Get());
  PushX509(extra, extraCertificate.Get());

  AutoPKCS7 omitted = SignContent({{a.Get(), HashAlgorithmSet(kSHA256)}}, HashAlgorithmSet(kSHA256),
                                  UStringRef<UTF8>(), extra, true);
  EXPECT_TRUE(GetSigned(omitted)->cert == nullptr || sk_X509_num(GetSigned(omitted)->cert) == 0);
  EXPECT_EQ(TestSupport::OpenSSL(printCerts + DERFile(*dir / "omitted.der", omitted)).find("subject"),
            std::string::npos);

  AutoPKCS7 twice = SignContent({{a.Get(), HashAlgorithmSet(kSHA256)}, {a.Get(), HashAlgorithmSet(kSHA1)}},
                                HashAlgorithmSet(kSHA1, kSHA256));
  ASSERT_EQ(sk_X509_num(GetSigned(twice)->cert), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(GetSigned(twice)->cert, 0), a.Get()), 0);

  AutoPKCS7 withExtra =
      SignContent({{a.Get(), HashAlgorithmSet(kSHA256)}, {b.Get(), HashAlgorithmSet(kSHA256)}},
                  HashAlgorithmSet(kSHA256), UStringRef<UTF8>(), extra);
  STACK_OF(X509)* carried = GetSigned(withExtra)->cert;
  ASSERT_EQ(sk_X509_num(carried), 4);
  EXPECT_EQ(X509_cmp(sk_X509_value(carried, 0), a.Get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(carried, 1), b.Get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(carried, 2), a.Get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(carried, 3), extraCertificate.Get()), 0);
  const std::string printed = TestSupport::OpenSSL(printCerts + DERFile(*dir / "extra.der", withExtra));
  EXPECT_NE(printed.find("CN = Extra"), std::string::npos) << printed;
}

TEST_F(PKCS7SigningTest, BinaryFileCarriesTheBytesAndTheSignatureAsMade) {
  const std::string text = *dir / "text", out = *dir / "binary.eml";
  AutoX509_CRL list = TestSupport::LoadCRL(crl);
  const std::string listDER = TestSupport::DER(list.Get());
  AutoX509_CRLStack lists = CreateX509_CRLStack();
  AddX509_CRL(lists, list);
  SignerList signers = {{a.Get(), HashAlgorithmSet(kSHA1, kSHA256)}};
  OpenSSLUtility::SignBinaryFile(Location(text), Location(out), signers, key, nullptr, lists, false);
  const std::string message = ReadWholeFile(out);
  EXPECT_EQ(FirstPart(message), kLFText);
  EXPECT_EQ(TestSupport::RunTool("openssl cms -verify -binary -noverify -in " + out + " -out " + dir->Path() +
                                 "/binary.out 2>&1")
                .status,
            0);
  EXPECT_EQ(ReadWholeFile(*dir / "binary.out"), kLFText);

  AutoPKCS7 p7 = SignatureOf(out, *dir / "binary");
  ASSERT_NE(p7.Get(), nullptr);
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(p7)), 2);
  // The digests are of the file's own bytes, and the links still hold.
  EXPECT_EQ(MessageDigest(SignerAt(p7, 0)),
            TestSupport::Text(TestSupport::DigestOfBytes(kLFText, EVP_sha1())));
  EXPECT_EQ(MessageDigest(SignerAt(p7, 1)),
            TestSupport::Text(TestSupport::DigestOfBytes(kLFText, EVP_sha256())));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(VerifyMultiSignatures(Signers(p7), SignerAt(p7, i), HashAlgorithmSet(kSHA1, kSHA256),
                                      GetSigned(p7)->cert));
  ASSERT_EQ(sk_X509_CRL_num(GetSigned(p7)->crl), 1);
  EXPECT_EQ(TestSupport::DER(sk_X509_CRL_value(GetSigned(p7)->crl, 0)), listDER);
}

TEST_F(PKCS7SigningTest, TextFileSignsTheCRLFForm) {
  const std::string text = *dir / "text", out = *dir / "text.eml";
  SignerList signers = {{a.Get(), HashAlgorithmSet(kSHA1, kSHA256)}};
  OpenSSLUtility::SignTextFile(Location(text), Location(out), signers, key, nullptr, nullptr, false);
  const std::string message = ReadWholeFile(out);
  EXPECT_EQ(FirstPart(message), CRLF(kLFText));
  EXPECT_EQ(
      TestSupport::RunTool("openssl smime -verify -noverify -in " + out + " -out /dev/null 2>&1").status, 0);
  AutoPKCS7 p7 = SignatureOf(out, *dir / "text");
  ASSERT_NE(p7.Get(), nullptr);
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(Signers(p7)), 2);
  EXPECT_EQ(MessageDigest(SignerAt(p7, 0)),
            TestSupport::Text(TestSupport::DigestOfBytes(CRLF(kLFText), EVP_sha1())));
  EXPECT_EQ(MessageDigest(SignerAt(p7, 1)),
            TestSupport::Text(TestSupport::DigestOfBytes(CRLF(kLFText), EVP_sha256())));
}

TEST_F(PKCS7SigningTest, AFailedWriteKeepsTheEarlierOutput) {
  SignerList signers = {{a.Get(), HashAlgorithmSet(kSHA256)}};
  EXPECT_THROW(OpenSSLUtility::SignBinaryFile(Location(*dir / "text"), Location(*dir / "missing/out.eml"),
                                              signers, key, nullptr, nullptr, false),
               BIO_write_filenameFailed);
  EXPECT_FALSE(TestSupport::Exists(*dir / "missing"));
  // A missing input fails before the output is touched.
  const std::string out = *dir / "kept.eml";
  WriteWholeFile(out, "earlier output\n");
  const std::vector<std::string> before = TestSupport::Entries(dir->Path());
  EXPECT_ANY_THROW(OpenSSLUtility::SignBinaryFile(Location(*dir / "no such input"), Location(out), signers,
                                                  key, nullptr, nullptr, false));
  EXPECT_EQ(ReadWholeFile(out), "earlier output\n");
  EXPECT_EQ(TestSupport::Entries(dir->Path()), before);
}

struct FullDiskArgument {
  std::string root, input, key, certificate;
};

// In a private mount namespace, a small tmpfs filled but for a few bytes.
int FullDiskInChild(void* p) {
  const FullDiskArgument& arg = *static_cast<const FullDiskArgument*>(p);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", arg.root.c_str(), "tmpfs", 0, "size=16k") != 0)
    return 77;
  const std::string target = arg.root + "/out.eml";
  const std::string old = "earlier signed output\n";
  WriteWholeFile(target, old);
  FILE* filler = std::fopen((arg.root + "/filler").c_str(), "w");
  while (filler != nullptr && std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {
  }
  if (filler != nullptr)
    std::fclose(filler);
  AutoX509 certificate = TestSupport::LoadCertificate(arg.certificate);
  AutoEVP_PKEY key = TestSupport::LoadKey(arg.key);
  SignerList signers = {{certificate.Get(), HashAlgorithmSet(kSHA1, kSHA256)}};
  try {
    OpenSSLUtility::SignBinaryFile(Location(arg.input), Location(target), signers, key, nullptr, nullptr,
                                   false);
    return 1;
  } catch (...) {
  }
  if (TestSupport::ReadWholeFile(target) != old)
    return 2;
  if (TestSupport::Entries(arg.root) != std::vector<std::string>{"filler", "out.eml"})
    return 3;
  return 0;
}

TEST_F(PKCS7SigningTest, AFullDiskKeepsTheEarlierOutput) {
  FullDiskArgument arg{*dir / "full", *dir / "content", *dir / "key.pem", *dir / "a.pem"};
  ASSERT_EQ(::mkdir(arg.root.c_str(), 0700), 0);
  const int status = TestSupport::RunInChild({}, &FullDiskInChild, &arg);
  ::rmdir(arg.root.c_str());
  if (status == 77)
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
  EXPECT_EQ(status, 0);
}

} // namespace
