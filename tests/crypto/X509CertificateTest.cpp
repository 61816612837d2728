/*
 * Checks the certificate helpers against values fixed in the tests and against what the openssl
 * command line tool prints or writes for the same certificate. The suite makes its keys and
 * certificates once, in one shared temporary directory; tests load fresh objects from there, so
 * changing a loaded certificate does not reach another test. Files that a test writes go into the
 * same directory under names the fixtures do not use. OpenSSL's error queue is also shared by
 * tests running in one process: several tests that provoke failures clear it at their end, and
 * others expect it to be empty once the helpers have run.
 */
#include "crypto/X509Certificate.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "crypto/Digest.h"
#include "crypto/Keys.h"
#include "crypto/X509Extensions.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::DER;
using TestSupport::OpenSSL;
using TestSupport::Text;

// Collects in memory what a writing BIO passes on. Output may arrive in several pieces, so each
// call appends. The writer has to outlive the BIO made over it, which is why the tests declare it
// outside the BIO's scope.
struct StringWriter : DataWriter {
  DataWriter& operator<<(ConstData bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    return *this;
  }
  std::string text;
};

// Keys and certificates made once by the tool: two RSA keys, one EC key, and certificates with chosen serial
// numbers, names and extensions.
class X509CertificateTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Held by a static pointer because the suite's set-up and tear-down are static: the directory
    // exists from before the first test until after the last, and deleting the object ends its
    // use.
    dir = new TestSupport::TempDir;
    TestSupport::MakeRSAKey(Path("rsa.pem"));
    TestSupport::MakeRSAKey(Path("rsa2.pem"));
    TestSupport::MakeECKey(Path("ec.pem"));
    // The serial number is the largest that a signed 32-bit integer holds. Two common names are
    // given so that a lookup returning the last one instead of the first would be noticed.
    TestSupport::MakeCertificate(Path("rsa.pem"), "/O=Kelvar Test/CN=relay one/CN=second",
                                 Path("rsa-cert.pem"),
                                 "-set_serial 0x7FFFFFFF -addext keyUsage=critical,digitalSignature "
                                 "-addext basicConstraints=critical,CA:TRUE");
    // This serial number is 2 to the power 32, the first that needs 33 bits. Its low 32 bits are
    // all zero, so plain truncation would give 0 and could not pass for the expected answer.
    TestSupport::MakeCertificate(Path("rsa2.pem"), "/CN=long serial", Path("long-serial.pem"),
                                 "-set_serial 0x0100000000");
    TestSupport::MakeCertificate(Path("ec.pem"), "/OU=no common name", Path("ec-cert.pem"), "-set_serial 7");
    // Equal names and serial numbers, different or missing subject key identifiers.
    for (const char* name : {"ski-a", "ski-b", "ski-none"}) {
      // The chosen text ends the option string, so the last case can carry a whole further option
      // after its value. That certificate then has neither a subject nor an authority key
      // identifier.
      const std::string ski = std::string(name) == "ski-a"   ? "0102"
                              : std::string(name) == "ski-b" ? "0304"
                                                             : "none -addext authorityKeyIdentifier=none";
      TestSupport::MakeCertificate(Path("ec.pem"), "/CN=same", Path(std::string(name) + ".pem"),
                                   "-set_serial 5 -addext subjectKeyIdentifier=" + ski);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string Path(const std::string& name) { return *dir / name; }
  static AutoX509 Certificate(const std::string& name) { return TestSupport::LoadCertificate(Path(name)); }
  static AutoEVP_PKEY Key(const std::string& name) { return TestSupport::LoadKey(Path(name)); }

  static TestSupport::TempDir* dir;
};
TestSupport::TempDir* X509CertificateTest::dir = nullptr;

// X.509 stores version 3 as the number 2. GetVersion adds the one but SetVersion takes the stored
// number, so the two are not symmetric: setting 2 reads back as 3, and a new certificate, which
// stores 0, reads as 1.
TEST_F(X509CertificateTest, VersionIsTheStoredValuePlusOne) {
  AutoX509 certificate = Certificate("rsa-cert.pem");
  EXPECT_EQ(GetVersion(certificate), 3);
  AutoX509 empty = CreateX509();
  EXPECT_EQ(GetVersion(empty), 1);
  SetVersion(empty, 2);
  EXPECT_EQ(GetVersion(empty), 3);
}

TEST_F(X509CertificateTest, SerialNumbersAreThirtyTwoBits) {
  EXPECT_EQ(SerialNumber(Certificate("rsa-cert.pem")), 2147483647);
  // A serial number too wide for 32 bits is answered with -1, not with an exception; the missing
  // certificate below is what throws.
  EXPECT_EQ(SerialNumber(Certificate("long-serial.pem")), -1);
  EXPECT_EQ(SerialNumber(Certificate("ec-cert.pem")), 7);
  EXPECT_THROW(SerialNumber(nullptr), SerialNumberFailed);
  // Zero, a negative number and both ends of the signed 32-bit range have to survive the way
  // through the ASN.1 integer and back.
  for (long value : {0L, -42L, 2147483647L, -2147483648L}) {
    AutoX509 certificate = CreateX509();
    AutoASN1Integer serial = NewASN1Integer(value);
    SetSerialNumber(certificate, serial);
    EXPECT_EQ(SerialNumber(certificate), value);
  }
}

TEST_F(X509CertificateTest, FingerprintAndDERMatchTheTool) {
  const std::string path = Path("rsa-cert.pem");
  AutoX509 certificate = Certificate("rsa-cert.pem");
  // The tool prints a label, an equals sign, then upper-case byte pairs with colons and a newline.
  // The steps below bring that to the form of AsHexString: a line ending in "=AB:CD" becomes
  // "abcd".
  std::string fingerprint = OpenSSL("x509 -in " + path + " -noout -fingerprint -sha1");
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint.erase(
      std::remove_if(fingerprint.begin(), fingerprint.end(), [](char c) { return c == ':' || c == '\n'; }),
      fingerprint.end());
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const OpenSSLHashValue hash = SHA1Hash(certificate);
  EXPECT_EQ(hash.AsHexString(), fingerprint);
  EXPECT_EQ(hash.GetAlgorithm(), 64);

  OpenSSL("x509 -in " + path + " -outform DER -out " + Path("rsa-cert.der"));
  const std::string der = TestSupport::ReadWholeFile(Path("rsa-cert.der"));
  // The name speaks of a bound, but for this certificate the exact DER length is expected.
  EXPECT_EQ(X509WrittenSizeBound(certificate), der.size());
  SizedAutoArray<unsigned char> written = WriteX509(certificate);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.Start()), written.Count()), der);

  // Into a buffer: at its position, advancing it; refused whole when it has too little room.
  std::vector<unsigned char> room(der.size() + 3, 0xEE);
  // Of the three spare bytes one goes to the marker put first, so the certificate starts at offset
  // 1 and two bytes stay unused behind it.
  Buffer buffer(Data(room.data(), static_cast<uint32_t>(room.size())));
  buffer.Put(0x01);
  WriteX509(buffer, certificate);
  EXPECT_EQ(buffer.WrittenLength(), der.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()) + 1, der.size()), der);
  // One byte short of the certificate. This buffer lies over the same storage as the one before,
  // so the contents of that one have to be compared first.
  Buffer small(Data(room.data(), static_cast<uint32_t>(der.size() - 1)));
  EXPECT_THROW(WriteX509(small, certificate), DataOverflow);
  EXPECT_EQ(small.WrittenLength(), 0u);

  // DER in, with bytes after the certificate ignored.
  const std::string padded = der + "trailing";
  AutoX509 back = CreateX509(Bytes(padded));
  EXPECT_EQ(TestSupport::DER(back), der);
  EXPECT_THROW(CreateX509(ConstData()), CreateX509Failed);
  // With the last byte cut off, the outer DER length promises more than there is, and decoding
  // fails.
  EXPECT_THROW(CreateX509(ConstData(der.data(), static_cast<uint32_t>(der.size() - 1))), CreateX509Failed);
  // Failed decoding leaves entries in OpenSSL's per-thread error queue. Left there, they would
  // break tests that later expect ERR_peek_error to return 0.
  ERR_clear_error();
}

TEST_F(X509CertificateTest, NamesAreTheFirstSubjectEntries) {
  AutoX509 certificate = Certificate("rsa-cert.pem");
  EXPECT_EQ(Text(FirstCommonName(certificate)), "relay one");
  EXPECT_EQ(Text(FirstOrganization(certificate)), "Kelvar Test");
  // A subject without a common name and a null certificate both give empty text, so callers need
  // no separate check before asking for the name.
  EXPECT_TRUE(FirstCommonName(Certificate("ec-cert.pem")).IsEmpty());
  EXPECT_TRUE(FirstCommonName(nullptr).IsEmpty());
  EXPECT_EQ(DuplicateX509(nullptr).Get(), nullptr);
  AutoX509 copy = DuplicateX509(certificate);
  // Different pointers with equal DER show a separate object, not a second reference to the same
  // one.
  EXPECT_NE(copy.Get(), certificate.Get());
  EXPECT_EQ(TestSupport::DER(copy), TestSupport::DER(certificate));
}

TEST_F(X509CertificateTest, Comparisons) {
  AutoX509 rsa = Certificate("rsa-cert.pem");
  AutoX509 rsaCopy = DuplicateX509(rsa);
  AutoX509 other = Certificate("long-serial.pem");
  AutoX509 a = Certificate("ski-a.pem");
  AutoX509 b = Certificate("ski-b.pem");
  AutoX509 none = Certificate("ski-none.pem");

  EXPECT_TRUE(SerialNumbersAreEqual(rsa, rsaCopy));
  EXPECT_FALSE(SerialNumbersAreEqual(rsa, other));
  EXPECT_FALSE(SerialNumbersAreEqual(rsa, nullptr));
  EXPECT_TRUE(PublicKeysAreEqual(rsa, rsaCopy));
  // These two differ in subject key identifier but were made from the same EC key; the comparison
  // looks at the key itself.
  EXPECT_TRUE(PublicKeysAreEqual(a, b));
  EXPECT_FALSE(PublicKeysAreEqual(rsa, other));
  EXPECT_FALSE(PublicKeysAreEqual(nullptr, rsa));

  // With names and serial numbers equal, a missing subject key identifier on either side counts as
  // a match, and two present ones must agree. The relation is therefore not transitive: a matches
  // none and none matches b, yet a does not match b. It cannot serve as an equality for grouping
  // or hashing.
  EXPECT_TRUE(IdenticalForCertificateLookup(a, none));
  EXPECT_TRUE(IdenticalForCertificateLookup(none, b));
  EXPECT_FALSE(IdenticalForCertificateLookup(a, b));
  EXPECT_TRUE(IdenticalForCertificateLookup(a, a));
  EXPECT_FALSE(IdenticalForCertificateLookup(a, rsa));

  AutoEVP_PKEY rsaKey = Key("rsa.pem");
  AutoEVP_PKEY otherKey = Key("rsa2.pem");
  // The certificate is self-signed, so its own key both verifies the signature and matches the
  // public key inside. The second RSA key has the same type, so the refusals below come from the
  // key's value.
  EXPECT_TRUE(IsSignedBy(rsa, rsaKey));
  EXPECT_FALSE(IsSignedBy(rsa, otherKey));
  EXPECT_TRUE(CertificateMatchesPrivateKey(rsa, rsaKey));
  EXPECT_FALSE(CertificateMatchesPrivateKey(rsa, otherKey));
  EXPECT_NO_THROW(CheckCertificateMatchesPrivateKey(rsa, rsaKey));
  EXPECT_THROW(CheckCertificateMatchesPrivateKey(rsa, otherKey), CertificateDoesNotMatchPrivateKey);
  // The mismatches above are ordinary answers, and even the throwing check may leave nothing in
  // the error queue, where it could be taken for the failure of a later call.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(X509CertificateTest, DeletingByTypeRemovesThatTypeOnly) {
  AutoX509 certificate = Certificate("rsa-cert.pem");
  // Walks the whole extension list instead of asking for the first match, because a type can occur
  // more than once here.
  auto count = [&](int nid) {
    int n = 0;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i)
      n += OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate, i))) == nid;
    return n;
  };
  // Adding does not replace: the certificate came with one key usage extension, so there are two
  // now, and deletion has to remove both.
  AddKeyUsageExtension(certificate, 0x21);
  ASSERT_EQ(count(NID_key_usage), 2);
  ASSERT_EQ(count(NID_basic_constraints), 1);
  // Three extensions are known by now, two for key usage and one for basic constraints. The rest
  // are whatever else the tool put in; after the deletion that rest and the one for basic
  // constraints must remain.
  const int others = X509_get_ext_count(certificate) - 3;
  DeleteExtensionsByNID(certificate, NID_key_usage);
  EXPECT_EQ(count(NID_key_usage), 0);
  EXPECT_EQ(count(NID_basic_constraints), 1);
  EXPECT_EQ(X509_get_ext_count(certificate), others + 1);
  EXPECT_THROW(DeleteExtensionsByNID(certificate, 999999), DeleteCertificateExtensionsByNID_Failed);
  ERR_clear_error();
}

TEST_F(X509CertificateTest, PEMWithTextPutsTheDumpBeforeTheBlock) {
  AutoX509 certificate = Certificate("rsa-cert.pem");
  StringWriter out;
  {
    // The inner scope destroys the BIO before the text is examined, so nothing can still be on its
    // way to the writer.
    AutoBIO bio = NewWritingBIO(out);
    PEMWriteX509WithText(bio, certificate);
  }
  const std::size_t block = out.text.find("-----BEGIN CERTIFICATE-----");
  ASSERT_NE(block, std::string::npos);
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // starts-with test.
  EXPECT_EQ(out.text.rfind("Certificate:\n", 0), 0u);
  EXPECT_NE(out.text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_EQ(out.text.substr(block), TestSupport::PEM(certificate));
  AutoBIO in = NewBIO(Bytes(out.text));
  // The PEM reader skips the text in front of the BEGIN line, so a file written with the dump
  // reads back as the same certificate.
  EXPECT_EQ(TestSupport::DER(PEMReadX509(in)), TestSupport::DER(certificate));
  AutoBIO empty = NewBIO(ConstData("text only\n"));
  EXPECT_EQ(PEMTryReadX509(empty).Get(), nullptr);
  // The first read has used up its BIO, so the same text needs a new one. The two readers differ
  // in how they report a missing block: one returns null, the other throws.
  AutoBIO again = NewBIO(ConstData("text only\n"));
  EXPECT_THROW(PEMReadX509(again), PEMReadX509Failed);
  ERR_clear_error();
}

TEST_F(X509CertificateTest, PEMWithTextLeavesOutAKeyThatDoesNotDecode) {
  // The curve's identifier changed to one the library does not know: the certificate still reads.
  std::string der = DER(Certificate("ec-cert.pem"));
  // Ten bytes: tag, length and eight bytes of content. The length is passed explicitly, so the
  // search does not depend on where a C string would end.
  const std::string curve("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
  const std::size_t at = der.find(curve);
  ASSERT_NE(at, std::string::npos);
  // Offset 9 is the last of the ten bytes. Changing a byte in place keeps all enclosing DER
  // lengths right, so the structure still parses; the signature no longer fits, but reading does
  // not verify it.
  der[at + 9] = '\x7F';
  AutoX509 certificate = CreateX509(Bytes(der));
  StringWriter out;
  {
    AutoBIO bio = NewWritingBIO(out);
    PEMWriteX509WithText(bio, certificate);
  }
  EXPECT_EQ(out.text.rfind("Certificate:\n", 0), 0u);
  EXPECT_NE(out.text.find("Subject: OU=no common name"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("Public Key"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  // The writer meets the undecodable key on its way and must not leave that error in the queue,
  // since the write as a whole succeeded.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(X509CertificateTest, RSAEncryptionAppendsWholeBlocksAndDecryptsBack) {
  AutoX509 certificate = Certificate("rsa-cert.pem");
  AutoEVP_PKEY publicKey = GetPublicKey(certificate);
  AutoEVP_PKEY privateKey = Key("rsa.pem");
  std::string plain;
  // As 7 is odd, any 256 consecutive products differ in their low byte. The 500 bytes therefore
  // contain every byte value, zero included, and would expose code that stops at a zero byte.
  for (int i = 0; i < 500; ++i)
    plain.push_back(static_cast<char>(i * 7));

  std::vector<unsigned char> sealed = {1, 2, 3};
  RSAEncryptWithPublicKey(Bytes(plain), sealed, publicKey);
  // A 2048-bit key gives blocks of 256 bytes, and OAEP with SHA-1 leaves 256 - 2 * 20 - 2 = 214 of
  // them for data. So 500 bytes are split into 214, 214 and 72, giving three blocks or 768 bytes,
  // appended after the three already there.
  ASSERT_EQ(sealed.size(), 3u + 768u);
  EXPECT_EQ(std::vector<unsigned char>(sealed.begin(), sealed.begin() + 3),
            (std::vector<unsigned char>{1, 2, 3}));

  // The tool reads the first block as OAEP over the first 214 bytes.
  TestSupport::WriteWholeFile(Path("block"),
                              std::string(reinterpret_cast<const char*>(sealed.data()) + 3, 256));
  EXPECT_EQ(OpenSSL("pkeyutl -decrypt -inkey " + Path("rsa.pem") + " -pkeyopt rsa_padding_mode:oaep -in " +
                    Path("block")),
            plain.substr(0, 214));

  std::vector<unsigned char> opened = {9};
  RSADecryptWithPrivateKey(ConstData(sealed.data() + 3, 768u), opened, privateKey);
  // Decryption appends as well, so the plain text starts behind the one byte the vector held
  // before.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data()) + 1, opened.size() - 1), plain);
  EXPECT_EQ(opened[0], 9);

  std::vector<unsigned char> nothing;
  // Empty input gives no block at all, not one block holding only padding.
  RSAEncryptWithPublicKey(ConstData(), nothing, publicKey);
  EXPECT_TRUE(nothing.empty());

  std::vector<unsigned char> wrong;
  AutoEVP_PKEY otherKey = Key("rsa2.pem");
  EXPECT_THROW(RSADecryptWithPrivateKey(ConstData(sealed.data() + 3, 768u), wrong, otherKey),
               RSA_private_decrypt_failed);
  // A short last piece fails after the whole one before it was decrypted.
  std::vector<unsigned char> partial;
  // 300 bytes are one whole block of 256 and a rest of 44. The first block's 214 bytes stay in the
  // output when the exception is thrown, so a caller that catches it must not take the vector as
  // unchanged.
  EXPECT_THROW(RSADecryptWithPrivateKey(ConstData(sealed.data() + 3, 300u), partial, privateKey),
               RSA_private_decrypt_failed);
  EXPECT_EQ(partial.size(), 214u);

  AutoEVP_PKEY ecKey = Key("ec.pem");
  EXPECT_THROW(RSAEncryptWithPublicKey(Bytes(plain), wrong, ecKey), NotAnRSAPublicKey);
  EXPECT_THROW(RSADecryptWithPrivateKey(Bytes(plain), wrong, ecKey), NotAnRSAPrivateKey);
  EXPECT_THROW(RSAEncryptWithPublicKey(Bytes(plain), wrong, nullptr), NotAnRSAPublicKey);
  ERR_clear_error();
}

TEST_F(X509CertificateTest, RandomSerialNumbersTakeEverySign) {
  bool negative = false;
  bool positive = false;
  // The loop ends as soon as both signs were seen. If both are about equally likely, 256 draws
  // without one of them are practically impossible, so the test does not fail by chance.
  for (int i = 0; i < 256 && !(negative && positive); ++i) {
    const int32_t serial = RandomSerialNumber();
    negative = negative || serial < 0;
    positive = positive || serial > 0;
  }
  EXPECT_TRUE(negative);
  EXPECT_TRUE(positive);
}

TEST_F(X509CertificateTest, ABuiltCertificateIsSignedWithItsFields) {
  AutoEVP_PKEY key = Key("ec.pem");
  AutoX509 certificate = CreateX509();
  // This is the stored number and means version 3, the version that allows the extension added
  // below.
  SetVersion(certificate, 2);
  AutoASN1Integer serial = NewASN1Integer(99L);
  SetSerialNumber(certificate, serial);
  AutoX509 source = Certificate("ec-cert.pem");
  SetSubjectName(certificate, X509_get_subject_name(source));
  // Issuer and subject are the same name and the key signs itself, so the certificate can be its
  // own CA file in the verification below.
  SetIssuerName(certificate, X509_get_subject_name(source));
  AutoASN1UTCTime notBefore = NewASN1UTCTimeNow();
  // An offset in seconds from now. The tool checks the validity period against the clock, so the
  // certificate has to be valid while the test runs.
  AutoASN1UTCTime notAfter = NewASN1UTCTime(3600);
  SetNotBefore(certificate, notBefore);
  SetNotAfter(certificate, notAfter);
  SetPublicKey(certificate, key);
  AddKeyUsageExtension(certificate, 0x20);
  // Signing comes last because the signature covers version, serial number, names, times, key and
  // extensions; a field set afterwards would make it invalid.
  Sign(certificate, key, SHA256());
  TestSupport::WriteWholeFile(Path("built.pem"), TestSupport::PEM(certificate));
  EXPECT_EQ(OpenSSL("verify -CAfile " + Path("built.pem") + " " + Path("built.pem")),
            Path("built.pem") + ": OK\n");
  const std::string text = OpenSSL("x509 -in " + Path("built.pem") + " -noout -text");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: 99 (0x63)"), std::string::npos) << text;
  EXPECT_NE(text.find("Certificate Sign"), std::string::npos) << text;
  EXPECT_TRUE(IsSignedBy(certificate, key));
}

} // namespace
