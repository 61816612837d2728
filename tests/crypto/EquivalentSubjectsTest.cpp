// The table of equivalent subjects is built once per process: this executable installs its own test pairs
// before the first use.

#include "crypto/EquivalentSubjects.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <typeinfo>
#include <vector>

#include "crypto/CertificateStore.h"
#include "crypto/X509Name.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::OpenSSL;

TestSupport::TempDir* dir = nullptr;

std::string Base64OfDER(const std::string& pem) {
  OpenSSL("x509 -in " + pem + " -outform DER -out " + pem + ".der");
  std::string text = OpenSSL("base64 -A -in " + pem + ".der");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Pair 1: one key, subjects "CA 00" and "CA 99"; pair 2: another key, "Two A" and "Two B".
class PairsSetUp : public ::testing::Environment {
public:
  void SetUp() override {
    dir = new TestSupport::TempDir;
    TestSupport::MakeECKey(*dir / "k1.pem");
    TestSupport::MakeECKey(*dir / "k2.pem");
    TestSupport::MakeCertificate(*dir / "k1.pem", "/O=Acme/CN=CA 00", *dir / "caA.crt", "-set_serial 5");
    TestSupport::MakeCertificate(*dir / "k1.pem", "/O=Acme/CN=CA 99", *dir / "caB.crt", "-set_serial 5");
    TestSupport::MakeCertificate(*dir / "k2.pem", "/O=Acme/CN=Two A", *dir / "twoA.crt");
    TestSupport::MakeCertificate(*dir / "k2.pem", "/O=Acme/CN=Two B", *dir / "twoB.crt");
    TestSupport::SetEquivalentCertificatesForTesting(
        {Base64OfDER(*dir / "caA.crt"), Base64OfDER(*dir / "caB.crt"), Base64OfDER(*dir / "twoA.crt"),
         Base64OfDER(*dir / "twoB.crt")});
    InitializeEquivalentSubjectHolder();
  }
  void TearDown() override {
    delete dir;
    dir = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const pairsSetUp =
    ::testing::AddGlobalTestEnvironment(new PairsSetUp);

struct Entry {
  int nid;
  int type;
  std::string value;
};

AutoX509_NAME Name(const std::vector<Entry>& entries) {
  AutoX509_NAME name(X509_NAME_new());
  for (const Entry& e : entries) {
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
        nullptr, e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
        static_cast<int>(e.value.size()));
    EXPECT_NE(entry, nullptr);
    X509_NAME_add_entry(name.Get(), entry, -1, 0);
    X509_NAME_ENTRY_free(entry);
  }
  return name;
}

const int P = V_ASN1_PRINTABLESTRING;
const int U = V_ASN1_UTF8STRING;

TEST(EquivalentNamesTest, ComparisonTable) {
  struct Case {
    std::vector<Entry> a, b;
    bool equal;
  };
  const Case cases[] = {
      {{{NID_commonName, P, "Acme  Root"}}, {{NID_commonName, P, "acme root"}}, true},
      {{{NID_commonName, P, " Acme Root\t"}}, {{NID_commonName, P, "ACME ROOT"}}, true},
      {{{NID_commonName, P, "Acme Root"}}, {{NID_commonName, P, "AcmeRoot"}}, false},
      {{{NID_commonName, U, "Acme  Root"}}, {{NID_commonName, U, "acme root"}}, false},
      {{{NID_commonName, U, "x"}}, {{NID_commonName, P, "x"}}, false},
      {{{NID_commonName, P, "x"}}, {{NID_organizationName, P, "x"}}, false},
      {{{NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "A@B.example"}},
       {{NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b.EXAMPLE"}},
       true},
      {{{NID_commonName, V_ASN1_IA5STRING, "A"}}, {{NID_commonName, V_ASN1_IA5STRING, "a"}}, false},
      // Operator-attribute entries at the end are stepped over...
      {{{NID_commonName, P, "x"}, {NID_organizationalUnitName, P, "CustomActions:x"}},
       {{NID_commonName, P, "x"}},
       true},
      {{{NID_commonName, P, "x"}, {NID_organizationalUnitName, P, "CustomRetrievedProperties:y"}},
       {{NID_commonName, P, "x"}},
       true},
      {{{NID_commonName, P, "x"}, {NID_organizationalUnitName, P, "Custom"}},
       {{NID_commonName, P, "x"}},
       true},
      {{{NID_commonName, P, "x"}, {NID_organizationalUnitName, P, ""}}, {{NID_commonName, P, "x"}}, true},
      {{{NID_commonName, P, "x"}, {NID_organizationalUnitName, U, "CustomActions:x"}},
       {{NID_commonName, P, "x"}},
       false},
      // ...but one at index 0 is never reached while the shorter name has entries.
      {{{NID_organizationalUnitName, P, "CustomActions:x"}, {NID_commonName, P, "x"}},
       {{NID_commonName, P, "x"}},
       false},
      // A name of operator entries only equals itself and nothing else.
      {{{NID_organizationalUnitName, P, "CustomActions:x"}},
       {{NID_organizationalUnitName, P, "CustomActions:x"}},
       true},
      {{{NID_organizationalUnitName, P, "CustomActions:x"}}, {{NID_commonName, P, "x"}}, false},
      {{}, {}, true},
      {{}, {{NID_commonName, P, "x"}}, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    AutoX509_NAME a = Name(c.a);
    AutoX509_NAME b = Name(c.b);
    EXPECT_EQ(QRN_x509_name_cmp(a, b) == 0, c.equal) << "row " << row;
    EXPECT_EQ(QRN_x509_name_cmp(b, a) == 0, c.equal) << "row " << row;
    EXPECT_EQ(QRN_x509_name_cmp(a, a), 0) << "row " << row;
    ++row;
  }
}

TEST(EquivalentNamesTest, PairSubjectsAreEqualOnlyWithinTheirPair) {
  AutoX509 caA = TestSupport::LoadCertificate(*dir / "caA.crt");
  AutoX509 caB = TestSupport::LoadCertificate(*dir / "caB.crt");
  AutoX509 twoA = TestSupport::LoadCertificate(*dir / "twoA.crt");
  X509_NAME* a = X509_get_subject_name(caA);
  X509_NAME* b = X509_get_subject_name(caB);
  X509_NAME* c = X509_get_subject_name(twoA);
  EXPECT_NE(X509_NAME_cmp(a, b), 0);
  EXPECT_EQ(QRN_x509_name_cmp(a, b), 0);
  EXPECT_EQ(QRN_x509_name_cmp(b, a), 0);
  EXPECT_NE(QRN_x509_name_cmp(a, c), 0);
  EXPECT_NE(QRN_x509_name_cmp(c, b), 0);
  EXPECT_NE(QRN_x509_name_cmp_internal(a, b), 0);
  // A name equal to a member (by the table's own rules) equals the other member.
  AutoX509_NAME spaced = Name({{NID_organizationName, U, "Acme"},
                               {NID_commonName, U, "CA 00"},
                               {NID_organizationalUnitName, P, "CustomActions:z"}});
  EXPECT_EQ(QRN_x509_name_cmp(spaced, b), 0);
}

class ChainTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    TestSupport::MakeECKey(*dir / "leaf.pem");
    OpenSSL("req -new -key " + *dir / "leaf.pem" + " -subj '/CN=Leaf' -out " + *dir / "leaf.csr");
    OpenSSL("x509 -req -in " + *dir / "leaf.csr" + " -CA " + *dir / "caA.crt" + " -CAkey " + *dir / "k1.pem" +
            " -set_serial 7 -days 2 -out " + *dir / "leaf.crt");
    // Its authority key identifier names CA-A's issuer and serial number.
    TestSupport::WriteWholeFile(*dir / "akid.ext", "authorityKeyIdentifier=keyid:always,issuer:always\n");
    OpenSSL("x509 -req -in " + *dir / "leaf.csr" + " -CA " + *dir / "caA.crt" + " -CAkey " + *dir / "k1.pem" +
            " -set_serial 8 -days 2 -extfile " + *dir / "akid.ext" + " -out " + *dir / "akidLeaf.crt");
    TestSupport::MakeECKey(*dir / "others.pem");
    for (int i = 1; i <= 50; ++i) {
      char cn[8];
      std::snprintf(cn, sizeof cn, "CA %02d", i);
      TestSupport::MakeCertificate(*dir / "others.pem", std::string("/O=Acme/CN=") + cn,
                                   *dir / ("other" + std::to_string(i) + ".crt"));
    }
  }

  // CA-B and 50 CAs whose subjects sort between the pair's.
  static AutoX509_STORE Store() {
    AutoX509_STORE store = NewX509_STORE();
    for (int i = 1; i <= 25; ++i)
      AddToX509_STORE(store, TestSupport::LoadCertificate(*dir / ("other" + std::to_string(i) + ".crt")));
    AddToX509_STORE(store, TestSupport::LoadCertificate(*dir / "caB.crt"));
    for (int i = 26; i <= 50; ++i)
      AddToX509_STORE(store, TestSupport::LoadCertificate(*dir / ("other" + std::to_string(i) + ".crt")));
    return store;
  }
};

TEST_F(ChainTest, ChainEndsAtTheEquivalentIssuer) {
  AutoX509 leaf = TestSupport::LoadCertificate(*dir / "leaf.crt");
  AutoX509 caB = TestSupport::LoadCertificate(*dir / "caB.crt");
  {
    AutoX509_STORE plain = Store();
    AutoX509_STORE_CTX context(plain, leaf, nullptr);
    EXPECT_THROW(VerifyCertificates(context), X509VerifyError<20>);
  }
  AutoX509_STORE store = Store();
  AutoX509Stack chain = BuildVerifiedChain(store, leaf, nullptr, X509_PURPOSE_ANY);
  ASSERT_EQ(X509StackCount(chain), 2);
  EXPECT_EQ(X509_cmp(X509StackAt(chain, 0), leaf), 0);
  EXPECT_EQ(X509_cmp(X509StackAt(chain, 1), caB), 0);
  // The store keeps its issuer check; the comparison stays (so a second build finds the issuer again).
  EXPECT_EQ(X509_STORE_get_check_issued(store), nullptr);
  AutoX509Stack again = BuildVerifiedChain(store, leaf, nullptr, X509_PURPOSE_ANY);
  EXPECT_EQ(X509StackCount(again), 2);
}

TEST_F(ChainTest, IssuerCheckAcceptsThePairOnly) {
  AutoX509 leaf = TestSupport::LoadCertificate(*dir / "leaf.crt");
  AutoX509 caA = TestSupport::LoadCertificate(*dir / "caA.crt");
  AutoX509 caB = TestSupport::LoadCertificate(*dir / "caB.crt");
  AutoX509 twoA = TestSupport::LoadCertificate(*dir / "twoA.crt");
  AutoX509 other = TestSupport::LoadCertificate(*dir / "other1.crt");
  EXPECT_EQ(QRN_check_issued(nullptr, leaf, caA), 1);
  EXPECT_EQ(QRN_check_issued(nullptr, leaf, caB), 1);
  EXPECT_EQ(QRN_check_issued(nullptr, leaf, twoA), 0);
  EXPECT_EQ(QRN_check_issued(nullptr, leaf, other), 0);
  EXPECT_EQ(QRN_check_issued(nullptr, nullptr, caB), 0);
  // The authority key identifier names CA-A: a copy naming CA-B's issuer is checked instead.
  AutoX509 akidLeaf = TestSupport::LoadCertificate(*dir / "akidLeaf.crt");
  AutoX509 renamed = DuplicateX509(akidLeaf);
  X509_set_issuer_name(renamed, X509_get_subject_name(caB));
  i2d_re_X509_tbs(renamed, nullptr);
  const std::string der = TestSupport::DER(renamed);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  AutoX509 unrepaired(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(X509_check_issued(caB, unrepaired), X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH);
  EXPECT_EQ(QRN_check_issued(nullptr, akidLeaf, caA), 1);
  EXPECT_EQ(QRN_check_issued(nullptr, akidLeaf, caB), 1);
  EXPECT_EQ(QRN_check_issued(nullptr, akidLeaf, twoA), 0);
  // The certificate itself is left as it was.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(caA)), 0);
}

TEST_F(ChainTest, ExpiredLeafFailsUnlessTimeErrorsAreForgiven) {
  AutoX509 leaf = TestSupport::LoadCertificate(*dir / "leaf.crt");
  AutoX509_STORE store = Store();
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), time(nullptr) + 10 * 24 * 3600);
  EXPECT_THROW(BuildVerifiedChain(store, leaf, nullptr, X509_PURPOSE_ANY), X509VerifyError<10>);
  X509_STORE_set_verify_cb(store, &IgnoreTimeErrorsWhenVerifying);
  AutoX509_STORE copy = DuplicateX509_STORE(store);
  EXPECT_EQ(X509_STORE_get_verify_cb(copy), &IgnoreTimeErrorsWhenVerifying);
  EXPECT_EQ(X509StackCount(BuildVerifiedChain(store, leaf, nullptr, X509_PURPOSE_ANY)), 2);
  EXPECT_EQ(X509StackCount(BuildVerifiedChain(copy, leaf, nullptr, X509_PURPOSE_ANY)), 2);
}

TEST_F(ChainTest, StoreHelpers) {
  EXPECT_THROW(BuildVerifiedChain(nullptr, nullptr, nullptr, X509_PURPOSE_ANY), NoTrustedCertificates);
  AutoX509_STORE store = NewX509_STORE();
  AutoX509 caB = TestSupport::LoadCertificate(*dir / "caB.crt");
  AutoX509 caA = TestSupport::LoadCertificate(*dir / "caA.crt");
  EXPECT_FALSE(X509_STOREContains(store, caB));
  AddToX509_STOREIfNecessary(store, caB);
  AddToX509_STOREIfNecessary(store, caB);
  EXPECT_TRUE(X509_STOREContains(store, caB));
  EXPECT_FALSE(X509_STOREContains(store, caA));
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  X509_OBJECT* object = X509_OBJECT_new();
  EXPECT_THROW(AddToX509_STORE(store, object), AddToX509_STORE_Failed);
  X509_OBJECT_free(object);
  EXPECT_NE(AddLookupToX509Store(store, X509_LOOKUP_file()), nullptr);
}

TEST(X509VerifyErrorTest, EachCodeItsClass) {
  auto codeOf = [](int code) {
    try {
      ThrowX509VerifyError(code);
    } catch (const X509VerifyGenericError& e) {
      return e.code;
    }
    return -1000;
  };
  for (int code : {0, 1, 2, 9, 10, 20, 23, 27, 32, 33, 49, 50, 51, 79, -1})
    EXPECT_EQ(codeOf(code), code);
  EXPECT_THROW(ThrowX509VerifyError(2), X509VerifyError<2>);
  EXPECT_THROW(ThrowX509VerifyError(10), X509VerifyError<10>);
  EXPECT_THROW(ThrowX509VerifyError(32), X509VerifyError<32>);
  EXPECT_THROW(ThrowX509VerifyError(50), X509VerifyError<50>);
  auto isPlain = [](int code) {
    try {
      ThrowX509VerifyError(code);
    } catch (const X509VerifyError<10>&) {
      return false;
    } catch (const X509VerifyError<2>&) {
      return false;
    } catch (const X509VerifyError<32>&) {
      return false;
    } catch (const X509VerifyGenericError& e) {
      return typeid(e) == typeid(X509VerifyGenericError);
    }
    return false;
  };
  for (int code : {0, 1, 33, 79, -1})
    EXPECT_TRUE(isPlain(code)) << code;
  for (int code = 2; code <= 32; ++code)
    EXPECT_FALSE(isPlain(code)) << code;
  EXPECT_FALSE(isPlain(50));
  try {
    ThrowX509VerifyError(20);
  } catch (const X509VerifyGenericError& e) {
    EXPECT_STREQ(e.what(), "X509VerifyError<20>");
  }
}

TEST(X509VerifyErrorTest, TimeTolerantCallback) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(IgnoreTimeErrorsWhenVerifying(0, context), 1);
  X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_NOT_YET_VALID);
  EXPECT_EQ(IgnoreTimeErrorsWhenVerifying(0, context), 1);
  X509_STORE_CTX_set_error(context, X509_V_ERR_CRL_HAS_EXPIRED);
  EXPECT_EQ(IgnoreTimeErrorsWhenVerifying(0, context), 0);
  EXPECT_EQ(IgnoreTimeErrorsWhenVerifying(1, context), 1);
  X509_STORE_CTX_free(context);
}

} // namespace
