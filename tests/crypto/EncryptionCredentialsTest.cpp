/*
 * Checks a generated server identity, a private key with a self-signed certificate, by letting the
 * openssl tool and Python read what the library wrote. The suite creates the identity once, writes
 * it as PEM files into a temporary directory and shares both among its tests, which must therefore
 * leave them unchanged. Other tests cover copying and moving of credentials, the spread of random
 * serial numbers, and a certificate assembled through the separate setter functions and then
 * signed.
 */
#include "crypto/EncryptionCredentials.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ASN1Values.h"
#include "crypto/BIO.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/Keys.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Name.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::ReadWholeFile;
using TestSupport::RunTool;
using TestSupport::WriteWholeFile;

// Collects in a string whatever a writing BIO sends, so that PEM output can be had without a file.
struct StringWriter : DataWriter {
  DataWriter& operator<<(ConstData bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    return *this;
  }
  std::string text;
};

std::string CertificatePEM(X509* certificate) {
  StringWriter out;
  {
    // The inner block destroys the BIO before the text is read, and the writer is declared outside
    // it because the BIO refers to it until then.
    AutoBIO bio = NewWritingBIO(out);
    EXPECT_EQ(PEM_write_bio_X509(bio.Get(), certificate), 1);
  }
  return out.text;
}

std::string KeyPEM(EVP_PKEY* key) {
  StringWriter out;
  {
    AutoBIO bio = NewWritingBIO(out);
    WritePrivateKey(bio.Get(), key, nullptr, U8(""));
  }
  return out.text;
}

std::string CertificateDER(X509* certificate) {
  // Given a null pointer, i2d_X509 allocates the buffer itself and the caller must release it with
  // OPENSSL_free. A failure gives a length that is not positive, and so an empty string, which
  // callers can check for.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string out(reinterpret_cast<const char*>(der), length > 0 ? static_cast<std::size_t>(length) : 0);
  OPENSSL_free(der);
  return out;
}

std::string KeyDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  std::string out(reinterpret_cast<const char*>(der), length > 0 ? static_cast<std::size_t>(length) : 0);
  OPENSSL_free(der);
  return out;
}

// One generated identity for the suite: a 4096-bit key takes seconds.
class GeneratedCredentials : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite. The two clock readings enclose the generation,
  // so the start of validity can be checked against an interval instead of a guessed moment.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    before = std::time(nullptr);
    credentials = new EncryptionCredentials(GenericEncryptionCredentials(ConstData("Kelvar Server")));
    after = std::time(nullptr);
    WriteWholeFile(*dir / "cert.pem", CertificatePEM(credentials->certificate));
    WriteWholeFile(*dir / "key.pem", KeyPEM(credentials->privateKey));
  }
  static void TearDownTestSuite() {
    delete credentials;
    credentials = nullptr;
    delete dir;
    dir = nullptr;
  }
  static std::string Tool(const std::string& arguments) {
    // RunTool captures standard output alone; the redirection brings the tool's error text into
    // the result and so into the failure message.
    const auto result = RunTool("openssl " + arguments + " 2>&1");
    EXPECT_EQ(result.status, 0) << arguments << "\n" << result.output;
    return result.output;
  }

  // Static because GoogleTest builds a new fixture object for each test, while these must last for
  // the whole suite.
  static TestSupport::TempDir* dir;
  static EncryptionCredentials* credentials;
  static std::time_t before;
  static std::time_t after;
};
TestSupport::TempDir* GeneratedCredentials::dir = nullptr;
EncryptionCredentials* GeneratedCredentials::credentials = nullptr;
std::time_t GeneratedCredentials::before = 0;
std::time_t GeneratedCredentials::after = 0;

TEST_F(GeneratedCredentials, TheToolReadsASelfSignedVersionOneCertificate) {
  const std::string cert = *dir / "cert.pem";
  EXPECT_EQ(Tool("x509 -in " + cert + " -noout -subject -issuer"),
            "subject=CN = Kelvar Server\nissuer=CN = Kelvar Server\n");
  const std::string text = Tool("x509 -in " + cert + " -noout -text");
  for (const char* expected : {"Version: 1 (0x0)", "Public-Key: (4096 bit)", "Exponent: 65537 (0x10001)",
                               "Signature Algorithm: sha256WithRSAEncryption"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // Extensions came with version 3 certificates, so a version 1 certificate must show none.
  EXPECT_EQ(text.find("X509v3"), std::string::npos) << text;
  // The signature verifies with the certificate's own key, and the key is the certificate's.
  EXPECT_EQ(Tool("verify -CAfile " + cert + " " + cert), cert + ": OK\n");
  EXPECT_EQ(Tool("x509 -in " + cert + " -noout -pubkey"),
            Tool("pkey -in " + (*dir / "key.pem") + " -pubout"));
  // A positive serial number.
  const std::string serial = Tool("x509 -in " + cert + " -noout -serial");
  // Searching backwards from position 0 tests for a prefix. "serial=" has 7 characters, so index 7
  // is the first character of the number, where a minus sign would stand.
  ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
  EXPECT_NE(serial[7], '-') << serial;
  // Starting at index 7, anything but zeros and the line end must occur; a serial of zero, printed
  // as "00", would fail.
  EXPECT_NE(serial.find_first_not_of("0\n", 7), std::string::npos) << serial;
}

TEST_F(GeneratedCredentials, ValidFromNowForTenYears) {
  // python3's own certificate decoder reads the times.
  const auto result = RunTool("python3 -c \"import ssl, sys\n"
                              "c = ssl._ssl._test_decode_cert(sys.argv[1])\n"
                              "print(int(ssl.cert_time_to_seconds(c['notBefore'])), "
                              "int(ssl.cert_time_to_seconds(c['notAfter'])), c['version'])\" " +
                              (*dir / "cert.pem"));
  ASSERT_EQ(result.status, 0) << result.output;
  // The script prints start, end and version as three numbers separated by spaces.
  std::istringstream fields(result.output);
  long long notBefore = 0, notAfter = 0;
  int version = 0;
  fields >> notBefore >> notAfter >> version;
  // Certificate times are whole seconds, so one second of slack is allowed on either side.
  EXPECT_GE(notBefore, static_cast<long long>(before) - 1);
  EXPECT_LE(notBefore, static_cast<long long>(after) + 1);
  // Ten years are counted as 3650 days without leap days: 3650 * 86400 = 315360000 seconds.
  EXPECT_EQ(notAfter - notBefore, 3650LL * 86400LL);
  EXPECT_EQ(version, 1);
}

TEST_F(GeneratedCredentials, CopiesOwnTheirObjects) {
  const std::string der = CertificateDER(credentials->certificate);
  const std::string key = KeyDER(credentials->privateKey);
  ASSERT_FALSE(der.empty());
  ASSERT_FALSE(key.empty());
  // On the heap, so that it can be destroyed in the middle of the test, after a second copy has
  // been made from it.
  auto* copy = new EncryptionCredentials(*credentials);
  EXPECT_NE(copy->certificate.Get(), credentials->certificate.Get());
  EXPECT_NE(copy->privateKey.Get(), credentials->privateKey.Get());
  EncryptionCredentials assigned;
  assigned = *copy;
  delete copy; // the others keep working without it
  EXPECT_EQ(CertificateDER(assigned.certificate), der);
  EXPECT_EQ(KeyDER(assigned.privateKey), key);
  // Each part was duplicated separately, so this confirms that the copied key still belongs to the
  // copied certificate.
  EXPECT_EQ(X509_check_private_key(assigned.certificate, assigned.privateKey), 1);

  // Moving hands the objects over; assigning credentials with null parts gives null parts.
  X509* const certificate = assigned.certificate.Get();
  EncryptionCredentials moved(std::move(assigned));
  // The same address shows that the move transferred the object and did not duplicate it.
  EXPECT_EQ(moved.certificate.Get(), certificate);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_EQ(assigned.certificate.Get(), nullptr);
  EXPECT_EQ(assigned.privateKey.Get(), nullptr);
  EncryptionCredentials empty;
  // The target holds objects here, so the assignment has to drop them and not just skip the null
  // parts.
  moved = empty;
  EXPECT_EQ(moved.certificate.Get(), nullptr);
  EXPECT_EQ(moved.privateKey.Get(), nullptr);
  const EncryptionCredentials alsoEmpty(empty);
  EXPECT_EQ(alsoEmpty.certificate.Get(), nullptr);
  EXPECT_EQ(DuplicateX509(nullptr).Get(), nullptr);
}

// About 100 of 200 draws should be negative, and the limits of 40 and 160 lie far from that. At
// least 195 distinct values leaves room for a few chance repeats but not for a narrow range.
TEST(RandomSerialNumber, SpansTheSignedRange) {
  std::set<int32_t> seen;
  int negative = 0;
  for (int i = 0; i < 200; ++i) {
    const int32_t serial = RandomSerialNumber();
    seen.insert(serial);
    negative += serial < 0 ? 1 : 0;
  }
  // Chance alone makes these fail once in far more than a lifetime of runs.
  EXPECT_GT(negative, 40);
  EXPECT_LT(negative, 160);
  EXPECT_GE(seen.size(), 195u);
}

// A small certificate built field by field, read back by the tool.
TEST(X509Certificate, FieldsSetOneByOneAsTheToolShowsThem) {
  AutoEVP_PKEY key = CreatePrivateKey(2048);
  AutoX509 certificate = CreateX509();
  // Offsets are seconds from now: validity starts one day ago and ends one day ahead, which the
  // two expiry checks below depend on.
  AutoASN1UTCTime from = NewASN1UTCTime(-86400);
  AutoASN1UTCTime until = NewASN1UTCTime(86400);
  SetNotBefore(certificate, from);
  SetNotAfter(certificate, until);
  SetPublicKey(certificate, key);
  AutoX509_NAME subject = CreateX509_NAME();
  AddEntry(subject, NID_commonName,
           UStringRef<USAscii>(reinterpret_cast<const uint8_t*>("leaf"),
                               reinterpret_cast<const uint8_t*>("leaf") + 4),
           0);
  AddEntry(subject, NID_organizationName,
           UStringRef<USAscii>(reinterpret_cast<const uint8_t*>("Org"),
                               reinterpret_cast<const uint8_t*>("Org") + 3),
           0);
  // The issuer differs from the subject although the certificate's own key signs it, so the tool's
  // output shows whether the two setters were mixed up.
  AutoX509_NAME issuer = CreateX509_NAME();
  AddEntry(
      issuer, NID_commonName,
      UStringRef<USAscii>(reinterpret_cast<const uint8_t*>("ca"), reinterpret_cast<const uint8_t*>("ca") + 2),
      0);
  SetSubjectName(certificate, subject);
  SetIssuerName(certificate, issuer);
  // Negative serial numbers are stored as given.
  const struct {
    long value;
    const char* shown;
  } serials[] = {{-2, "serial=-02"}, {0x1234, "serial=1234"}, {0, "serial=00"}};
  // One certificate is reused for all the serials. The signature covers the serial number, so each
  // pass must sign again after changing it, or X509_verify would fail.
  for (const auto& s : serials) {
    AutoASN1Integer serial = NewASN1Integer(s.value);
    SetSerialNumber(certificate, serial);
    Sign(certificate, key, EVP_sha256());
    TestSupport::TempDir dir;
    WriteWholeFile(dir / "c.pem", CertificatePEM(certificate));
    // The tool prints serials in hex, hence 0x1234 appears as 1234. With -checkend 3600 it exits
    // with 0 if the certificate is still valid in an hour.
    const auto shown = RunTool("openssl x509 -in " + (dir / "c.pem") +
                               " -noout -serial -subject -issuer -checkend 3600 2>&1");
    EXPECT_EQ(shown.status, 0) << shown.output;
    EXPECT_EQ(shown.output,
              std::string(s.shown) +
                  "\nsubject=CN = leaf, O = Org\nissuer=CN = ca\nCertificate will not expire\n");
    // Signed by the key, and no longer valid in two days.
    EXPECT_EQ(X509_verify(certificate, key), 1);
    // 172800 seconds are two days, past the end of validity one day ahead, so the tool must exit
    // with a non-zero status.
    EXPECT_NE(RunTool("openssl x509 -in " + (dir / "c.pem") + " -noout -checkend 172800").status, 0);
  }
  // A key without key material is the library's refusal, in the named class.
  AutoEVP_PKEY empty = CreateEmptyPublicKey();
  EXPECT_THROW(Sign(certificate, empty, EVP_sha256()), SignX509_Failed);
}

} // namespace
