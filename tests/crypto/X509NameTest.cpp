/*
 * Checks that name entries are added and looked up in order, and that certificate requests built
 * on such names can be signed, written as PEM and read back. The name tests work on names held in
 * memory, while the request tests share one EC key file that their fixture makes once per suite.
 * Each request goes from name to signed object to PEM text, which is then given to the openssl
 * tool or back to the reader. The library's string mask is global state, so the test that changes
 * it does so in a child process.
 */
#include "crypto/X509Name.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "crypto/BIO.h"
#include "crypto/Digest.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::OpenSSL;
using TestSupport::Text;

// The range ends before the terminating zero: "org" gives three bytes, and "" gives two equal
// pointers, which is the empty value one test depends on.
UStringRef<USAscii> Ascii(const char* s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s);
  return UStringRef<USAscii>(b, b + std::char_traits<char>::length(s));
}

TEST(X509NameTest, FirstNameEntryGivesTheFirstOfItsType) {
  AutoX509_NAME name = CreateX509_NAME();
  AddEntry(name, NID_organizationName, Ascii("org"), 0);
  AddEntry(name, NID_commonName, Ascii("a"), 0);
  AddEntry(name, NID_commonName, Ascii("b"), 0);
  // Two common names are present, so "a" shows that the lookup stops at the earlier one and does
  // not let the later "b" win.
  EXPECT_EQ(Text(FirstNameEntry(name, NID_commonName)), "a");
  EXPECT_EQ(Text(FirstNameEntry(name, NID_organizationName)), "org");
  EXPECT_TRUE(FirstNameEntry(name, NID_countryName).IsEmpty());
  // A null name behaves like a name without entries. The cast gives the argument the pointer type
  // that a bare nullptr lacks.
  EXPECT_TRUE(FirstNameEntry(static_cast<X509_NAME*>(nullptr), NID_commonName).IsEmpty());
  EXPECT_EQ(X509_NAME_entry_count(name), 3);
}

TEST(X509NameTest, AnEmptyValueGoesToTheLibraryAsItIs) {
  AutoX509_NAME name = CreateX509_NAME();
  // A type without a minimum length takes it; a common name needs one character.
  AddEntry(name, NID_userId, Ascii(""), 0);
  ASSERT_EQ(X509_NAME_entry_count(name), 1);
  EXPECT_EQ(ASN1_STRING_length(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0))), 0);
  EXPECT_TRUE(FirstNameEntry(name, NID_userId).IsEmpty());
  EXPECT_THROW(AddEntry(name, NID_commonName, Ascii(""), 0), AddX509_NAME_Entry_Failed);
  EXPECT_THROW(AddEntry(name, NID_undef, Ascii("x"), 0), AddX509_NAME_Entry_Failed);
  // Neither failed call left a partial entry behind: the user id is still alone in the name.
  EXPECT_EQ(X509_NAME_entry_count(name), 1);
  ERR_clear_error();
}

// The result tells the outcomes apart for the parent: 1 means the mask already ruled out ASCII
// names at the start, 2 that changing it had no effect, 0 that the answer changed as expected.
int Utf8OnlyMask(void*) {
  if (!CanCreateASCIIOnlySubjectNames())
    return 1;
  ASN1_STRING_set_default_mask_asc("utf8only");
  return CanCreateASCIIOnlySubjectNames() ? 2 : 0;
}

TEST(X509NameTest, ASCIIOnlyNamesFollowTheGlobalStringMask) {
  EXPECT_TRUE(CanCreateASCIIOnlySubjectNames());
  // The mask is process-wide.
  EXPECT_EQ(TestSupport::RunInChild({}, &Utf8OnlyMask, nullptr), 0);
}

class X509RequestTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeECKey(*dir / "key.pem");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Signing comes last because the signature covers the version, the subject and the public key;
  // setting any of them afterwards would leave a signature that no longer verifies.
  static std::string MakeRequest(const char* commonName) {
    AutoEVP_PKEY key = TestSupport::LoadKey(*dir / "key.pem");
    AutoX509_NAME name = CreateX509_NAME();
    AddEntry(name, NID_commonName, Ascii(commonName), 0);
    AutoX509_REQ request = CreateX509_REQ();
    SetVersion(request, 0);
    SetSubjectName(request, name);
    SetPublicKey(request, key);
    Sign(request, key, SHA256());
    return PEMWriteX509_REQString(request);
  }

  static TestSupport::TempDir* dir;
};
TestSupport::TempDir* X509RequestTest::dir = nullptr;

TEST_F(X509RequestTest, ASignedRequestPassesTheToolsVerification) {
  const std::string pem = MakeRequest("relay one");
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;
  // 34 is the length of the closing line: 33 characters and its newline.
  EXPECT_EQ(pem.substr(pem.size() - 34), "-----END CERTIFICATE REQUEST-----\n");
  TestSupport::WriteWholeFile(*dir / "req.pem", pem);
  const std::string out = OpenSSL("req -in " + (*dir / "req.pem") + " -verify -noout -subject");
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN = relay one"), std::string::npos) << out;
  // Version 0 as stored: the tool shows "Version: 1 (0x0)".
  EXPECT_NE(OpenSSL("req -in " + (*dir / "req.pem") + " -noout -text").find("Version: 1 (0x0)"),
            std::string::npos);
  // Read back, it still verifies against its own key.
  AutoX509_REQ back = PEMReadX509_REQString(Bytes(pem));
  // The get0 call lends the key that the request owns, so nothing is freed here.
  EXPECT_EQ(X509_REQ_verify(back, X509_REQ_get0_pubkey(back)), 1);
}

TEST_F(X509RequestTest, ReadingTakesTheFirstRequestAndRefusesText) {
  const std::string first = MakeRequest("first");
  // Text before the first block is skipped, and the second block must not affect the result.
  const std::string both = "leading text\n" + first + MakeRequest("second");
  AutoX509_REQ request = PEMReadX509_REQString(Bytes(both));
  EXPECT_EQ(Text(FirstNameEntry(X509_REQ_get_subject_name(request), NID_commonName)), "first");
  EXPECT_THROW(PEMReadX509_REQString(ConstData("no request here\n")), PEMReadX509_REQ_Failed);
  EXPECT_THROW(PEMReadX509_REQString(ConstData()), PEMReadX509_REQ_Failed);
  ERR_clear_error();
}

TEST_F(X509RequestTest, SwapExchangesTheRequests) {
  AutoX509_REQ a = CreateX509_REQ();
  AutoX509_REQ b;
  // Kept for comparing addresses: the swap has to hand over the same object, not an equal one, and
  // leave the empty holder on the other side.
  X509_REQ* held = a.Get();
  a.swap(b);
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(b.Get(), held);
}

} // namespace
