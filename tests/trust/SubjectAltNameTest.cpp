/*
 * Checks the text that SubjectAltName makes from a certificate's extension, and its exception for
 * malformed names. With makes a certificate carrying the given extension and loads it, always
 * through the same cert.pem, so each call replaces the file of the one before. The key is made
 * once for the suite because the names don't depend on it.
 */
#include "trust/SubjectAltName.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

std::string Text(const AutoUString<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

class SubjectAltNameTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeECKey(*dir / "key.pem");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static AutoX509 With(const std::string& extension) {
    const std::string path = *dir / "cert.pem";
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=names", path,
                                 extension.empty() ? "" : "-addext '" + extension + "'");
    return TestSupport::LoadCertificate(path);
  }
  static TestSupport::TempDir* dir;
};
TestSupport::TempDir* SubjectAltNameTest::dir = nullptr;

TEST_F(SubjectAltNameTest, DNSNamesAndAddressesInOrder) {
  // Expected texts keep the extension's order and drop URI and email names. Of two equally long
  // zero runs in an IPv6 address the first is shortened: 2001:db8:0:0:1:0:0:1 becomes
  // 2001:db8::1:0:0:1.
  const struct {
    const char* extension;
    const char* expected;
  } cases[] = {
      {"subjectAltName=DNS:a,URI:http://x,DNS:b,IP:10.0.0.1", "DNS:a,DNS:b,IP:10.0.0.1"},
      {"subjectAltName=IP:::1,email:x@y,DNS:relay.example", "IP:::1,DNS:relay.example"},
      {"subjectAltName=IP:2001:db8:0:0:1:0:0:1", "IP:2001:db8::1:0:0:1"},
      {"subjectAltName=URI:http://only", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(SubjectAltName(With(c.extension))), c.expected) << c.extension;
  // No certificate gives the same empty text as one without names.
  EXPECT_EQ(Text(SubjectAltName(nullptr)), "");
}

TEST_F(SubjectAltNameTest, MalformedNamesAreRefused) {
  // A five-byte address, and a DNS name with a zero byte inside.
  for (const char* extension :
       {"subjectAltName=DER:300787050A00000102", "subjectAltName=DER:30058203610062"}) {
    AutoX509 certificate = With(extension);
    EXPECT_THROW(SubjectAltName(certificate), GetSubjectAltName_Failed) << extension;
  }
  // Empties this thread's OpenSSL error queue, so nothing the refusals left there reaches a later
  // test.
  ERR_clear_error();
}

} // namespace
