/*
 * Tests how a signature policy decides on one signer. AuthorizeSigner first asks CheckIntent, then
 * builds the chain to a trusted certificate, then looks for revoked certificates, and calls
 * CheckAuthorization last; it returns the chain or throws. CountingPolicy counts the chain and
 * authorization steps, so a test can tell how far a refused signer got. The revocation store is
 * shared by the whole process and is emptied after each test.
 */
#include "trust/PKCS7SignaturePolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/CRLTestSupport.h"
#include "crypto/X509RevocationStore.h"
#include "crypto/X509VerifyErrors.h"
#include "support/TestSupport.h"
#include "trust/SignatureTestSupport.h"

namespace {

using TestSupport::LoadCertificate;

class IntentRefused : public DebuggableException {};

class CountingPolicy : public PKCS7SignaturePolicy {
public:
  bool refuseIntent = false;
  mutable int chains = 0;
  mutable int authorizations = 0;

protected:
  AutoX509Stack BuildCertificateChain(X509_STORE* store, const X509Signer& signer) const override {
    // Counted before the base class runs, so a chain that fails to build counts too.
    ++chains;
    return PKCS7SignaturePolicy::BuildCertificateChain(store, signer);
  }
  void CheckIntent(PKCS7_SIGNER_INFO*) const override {
    if (refuseIntent)
      throw IntentRefused();
  }
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override { ++authorizations; }
};

class PKCS7SignaturePolicyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    pki = new TestSupport::TestHierarchy(dir->Path());
    // The validity period is already over, while the intermediate and the root above it are still
    // valid.
    expired = pki->interCA->Issue("expired", "Expired Signer", "leaf", "20200101000000Z", "20200201000000Z");
  }
  static void TearDownTestSuite() {
    delete pki;
    delete dir;
  }
  void TearDown() override { X509RevocationStore::The().Clear(); }

  // The signer (leaf PEM base) with the intermediate as its supporting stack.
  struct Signer {
    AutoX509 certificate;
    AutoX509 inter;
    AutoX509Stack stack;
    // Hands out raw pointers, so this Signer must outlive the X509Signer made from it.
    X509Signer Get() { return {certificate.Get(), stack.Get(), nullptr}; }
  };
  static Signer Load(const std::string& base) {
    Signer s{LoadCertificate(base + ".pem"), LoadCertificate(pki->inter + ".pem"), CreateX509Stack()};
    PushX509(s.stack, s.inter.Get());
    return s;
  }

  static TestSupport::TempDir* dir;
  static TestSupport::TestHierarchy* pki;
  static std::string expired;
};

TestSupport::TempDir* PKCS7SignaturePolicyTest::dir = nullptr;
TestSupport::TestHierarchy* PKCS7SignaturePolicyTest::pki = nullptr;
std::string PKCS7SignaturePolicyTest::expired;

TEST_F(PKCS7SignaturePolicyTest, TimeErrorsRefuseUnlessIgnored) {
  AutoX509 root = LoadCertificate(pki->Root());
  Signer signer = Load(expired);
  CountingPolicy policy;
  policy.AddTrustedCertificate(root.Get());
  policy.AddTrustedCertificate(root.Get()); // already there: nothing
  // 10 is OpenSSL's code for an expired certificate.
  EXPECT_THROW(policy.AuthorizeSigner(signer.Get()), X509VerifyError<10>);
  EXPECT_EQ(policy.authorizations, 0);
  policy.IgnoreTimeErrors();
  // Leaf, intermediate and root.
  EXPECT_EQ(X509StackCount(policy.AuthorizeSigner(signer.Get()).Get()), 3);
  policy.ClearTrustedCertificates();
  // Ignoring time errors does not excuse a missing trusted root.
  EXPECT_THROW(policy.AuthorizeSigner(signer.Get()), X509VerifyGenericError);
  policy.AddTrustedCertificate(root.Get());
  // The time setting outlived ClearTrustedCertificates, or the expired leaf would be refused
  // again.
  EXPECT_EQ(X509StackCount(policy.AuthorizeSigner(signer.Get()).Get()), 3);
  // A copy keeps the store and its callback.
  CountingPolicy copy(policy);
  EXPECT_EQ(X509StackCount(copy.AuthorizeSigner(signer.Get()).Get()), 3);
}

TEST_F(PKCS7SignaturePolicyTest, ARefusedIntentBuildsNoChain) {
  AutoX509 root = LoadCertificate(pki->Root());
  Signer signer = Load(pki->leaf);
  CountingPolicy policy;
  policy.AddTrustedCertificate(root.Get());
  policy.refuseIntent = true;
  EXPECT_THROW(policy.AuthorizeSigner(signer.Get()), IntentRefused);
  EXPECT_EQ(policy.chains, 0);
  policy.refuseIntent = false;
  EXPECT_NO_THROW(policy.AuthorizeSigner(signer.Get()));
  EXPECT_EQ(policy.chains, 1);
  EXPECT_EQ(policy.authorizations, 1);
}

TEST_F(PKCS7SignaturePolicyTest, ARevokedIntermediateIsRefusedBeforeTheDocumentRule) {
  TestSupport::TempDir other;
  // A hierarchy of its own, because revoking the shared intermediate would spoil the suite's other
  // signers.
  TestSupport::TestHierarchy local(other.Path());
  local.rootCA->Revoke(local.inter + ".pem");
  AutoX509_CRL crl = TestSupport::LoadCRL(local.rootCA->GenCRL());
  AutoX509 root = LoadCertificate(local.Root());
  AutoX509Stack candidates = CreateX509Stack();
  PushX509(candidates, root.Get());
  // The root issued the list, so it is supplied as the candidate issuer.
  X509RevocationStore::The().Add(crl.Get(), candidates.Get());
  CountingPolicy policy;
  policy.AddTrustedCertificate(root.Get());
  Signer signer{LoadCertificate(local.leaf + ".pem"), LoadCertificate(local.inter + ".pem"),
                CreateX509Stack()};
  PushX509(signer.stack, signer.inter.Get());
  EXPECT_THROW(policy.AuthorizeSigner(signer.Get()), CertificateRevoked);
  // The chain was built before the revocation was found, and the document rule was not reached.
  EXPECT_EQ(policy.chains, 1);
  EXPECT_EQ(policy.authorizations, 0);
}

} // namespace
