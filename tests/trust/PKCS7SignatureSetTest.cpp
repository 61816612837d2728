/*
 * Tests a set of detached PKCS #7 signatures from adding to the final verdict. Messages go in
 * through Add, VerifySigners compares them with the content's digests, AuthorizeSigners puts the
 * verified signers before a policy, and ThrowAuthorizationError returns if one signer passed or
 * else throws with the kept cause. Check runs the first three steps in that order. Revocation
 * lists travel from an authorised message into a store shared by the process, so the fixture
 * empties it around each test.
 */
#include "trust/PKCS7SignatureSet.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <thread>

#include "crypto/CRLTestSupport.h"
#include "crypto/MultipleSignatures.h"
#include "crypto/MultipleSignaturesTestSupport.h"
#include "crypto/SignedAttributes.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509CRL.h"
#include "crypto/X509RevocationStore.h"
#include "crypto/X509VerifyErrors.h"
#include "formats/SignatureErrors.h"
#include "support/TestSupport.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/SignatureTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Digest;
using TestSupport::LoadCertificate;
using TestSupport::ParsePKCS7;

// Thrown by the policy but seen by the tests as the cause inside NoAuthorizedSignature, where
// CauseIs looks for this very type.
class PolicyRefusal : public DebuggableException {};
const ExceptionCopierRegistration<PolicyRefusal> registerRefusal;

// Trusts the root; counts the document-rule calls and refuses when told to.
class TestPolicy : public PKCS7SignaturePolicy {
public:
  // Without a root the policy trusts nothing, which the tests use to make authorisation fail.
  explicit TestPolicy(X509* root = nullptr) {
    if (root != nullptr)
      AddTrustedCertificate(root);
  }
  bool refuse = false;
  mutable int authorizations = 0;

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter& p) const override {
    // Counted before the refusal, so refused calls are included.
    ++authorizations;
    EXPECT_NE(p.chain, nullptr);
    if (refuse)
      throw PolicyRefusal();
  }
};

using TestSupport::CauseIs;

std::string SubjectCN(X509* certificate) {
  char buffer[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

std::vector<std::string> ChainNames(STACK_OF(X509) * chain) {
  std::vector<std::string> names;
  // sk_X509_num gives -1 for a null stack, so a null chain yields an empty list.
  for (int i = 0; i < sk_X509_num(chain); ++i)
    names.push_back(SubjectCN(sk_X509_value(chain, i)));
  return names;
}

class PKCS7SignatureSetTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    pki = new TestSupport::TestHierarchy(dir->Path());
    revokedLeaf = pki->interCA->Issue("revoked", "Revoked Signer", "leaf");
    // The leaf has to be revoked before GenCRL runs, or the list would not name it. The shared
    // leaf stays off the list.
    pki->interCA->Revoke(revokedLeaf + ".pem");
    crlDER = pki->interCA->GenCRL();
  }
  static void TearDownTestSuite() {
    delete pki;
    delete dir;
  }
  // Cleared before a test as well as after it, because a list left by other code in the process
  // could change a verdict.
  void SetUp() override { X509RevocationStore::The().Clear(); }
  void TearDown() override { X509RevocationStore::The().Clear(); }

  static std::string Chained(const std::string& extra = "") {
    // Signed with SHA-256, to match the default algorithms in Check, and with the intermediate
    // enclosed, so a policy needs to hold no more than the root.
    return pki->Sign(pki->leaf, "-md sha256 -certfile " + pki->inter + ".pem " + extra);
  }

  // Add, verify against the content's digests, authorise.
  static void Check(SignatureSet& set, const std::vector<std::string>& messages,
                    const PKCS7SignaturePolicy& policy,
                    const HashAlgorithmSet& algorithms = HashAlgorithmSet(HashAlgorithmNID::kSHA256)) {
    for (const std::string& der : messages)
      set.Add(ParsePKCS7(der));
    // The digests live only until Check returns. Later calls on the set, such as a second
    // AuthorizeSigners, do without them.
    HashSet hashes;
    Digest(hashes, algorithms, pki->Content());
    set.VerifySigners(hashes);
    set.AuthorizeSigners(policy);
  }

  AutoX509 Root() const { return LoadCertificate(pki->Root()); }

  static TestSupport::TempDir* dir;
  static TestSupport::TestHierarchy* pki;
  static std::string revokedLeaf, crlDER;
};

TestSupport::TempDir* PKCS7SignatureSetTest::dir = nullptr;
TestSupport::TestHierarchy* PKCS7SignatureSetTest::pki = nullptr;
std::string PKCS7SignatureSetTest::revokedLeaf, PKCS7SignatureSetTest::crlDER;

TEST_F(PKCS7SignatureSetTest, ASignerChainingToTheRootIsAuthorisedLeafFirst) {
  AutoX509 root = Root();
  TestPolicy policy(root);
  SignatureSet set;
  Check(set, {Chained()}, policy);
  EXPECT_NO_THROW(set.ThrowAuthorizationError());
  ASSERT_EQ(set.VerifiedSignerCount(), 1u);
  ASSERT_EQ(set.AuthorizedSignerCount(), 1u);
  EXPECT_EQ(ChainNames(set.AuthorizedSigner(0)),
            (std::vector<std::string>{"Test Signer", "Test Intermediate", "Test Root"}));
  EXPECT_EQ(policy.authorizations, 1);
}

TEST_F(PKCS7SignatureSetTest, OutcomesWithoutAnAuthorisedSigner) {
  AutoX509 root = Root();
  const std::string md5 = pki->Sign(pki->rsaLeaf, "-md md5 -certfile " + pki->inter + ".pem");
  {
    TestPolicy policy(root);
    SignatureSet set;
    // MD5 is among the computed digests here, so the signer is examined and refused for its
    // algorithm. The next block leaves MD5 out and gets no cause.
    Check(set, {md5}, policy, HashAlgorithmSet(HashAlgorithmNID::kMD5, HashAlgorithmNID::kSHA256));
    try {
      set.ThrowAuthorizationError();
      FAIL() << "returned";
    } catch (const NoVerifiedSignature&) {
      FAIL() << "not verified, but with a cause";
    } catch (const NoAuthorizedSignature& e) {
      // The cause's own text appears in parentheses behind the exception's name.
      EXPECT_STREQ(e.what(), "NoAuthorizedSignature (Digest Algorithm \"md5\" not allowed or invalid)");
      EXPECT_TRUE(CauseIs<NoAuthorizedDigestAlgorithm>(e));
    }
  }
  {
    // The content was not digested with MD5: the signer is skipped without a cause.
    TestPolicy policy(root);
    SignatureSet set;
    Check(set, {md5}, policy);
    EXPECT_THROW(set.ThrowAuthorizationError(), NoVerifiedSignature);
  }
  {
    TestPolicy policy(root);
    SignatureSet set;
    // A set without messages ends the same way as one whose signers were all skipped.
    Check(set, {}, policy);
    EXPECT_THROW(set.ThrowAuthorizationError(), NoVerifiedSignature);
  }
}

TEST_F(PKCS7SignatureSetTest, RefusalsAreCarriedAsTheCause) {
  AutoX509 root = Root();
  {
    TestPolicy policy(root);
    policy.refuse = true;
    SignatureSet set;
    Check(set, {Chained()}, policy);
    // The signature itself is good, so the signer counts as verified even though the policy turns
    // it down.
    EXPECT_EQ(set.VerifiedSignerCount(), 1u);
    EXPECT_EQ(set.AuthorizedSignerCount(), 0u);
    try {
      set.ThrowAuthorizationError();
      FAIL() << "returned";
    } catch (const NoAuthorizedSignature& e) {
      EXPECT_TRUE(CauseIs<PolicyRefusal>(e));
    }
  }
  {
    // Nothing trusted, and only the leaf sent.
    TestPolicy empty;
    SignatureSet set;
    Check(set, {pki->Sign(pki->leaf)}, empty);
    try {
      set.ThrowAuthorizationError();
      FAIL() << "returned";
    } catch (const NoAuthorizedSignature& e) {
      // 20 is OpenSSL's code for an issuer certificate that cannot be found locally: neither the
      // message nor the policy supplies the intermediate.
      EXPECT_TRUE(CauseIs<X509VerifyError<20>>(e)) << e.what();
    }
    // The cause moved out with the exception.
    EXPECT_THROW(set.ThrowAuthorizationError(), NoAuthorizedSignature);
    // EXPECT_THROW cannot look into the exception, so one more call catches it to show that the
    // cause is gone.
    try {
      set.ThrowAuthorizationError();
    } catch (const NoAuthorizedSignature& e) {
      EXPECT_EQ(e.Cause(), nullptr);
    }
  }
}

TEST_F(PKCS7SignatureSetTest, AGoodSecondSignatureIsEnough) {
  AutoX509 root = Root();
  TestPolicy policy(root);
  SignatureSet set;
  // The first message signs other content and fails, the second is good. The failure comes first
  // and must not decide the outcome.
  Check(set, {pki->Sign(pki->leaf, "-md sha256 -certfile " + pki->inter + ".pem", "other"), Chained()},
        policy);
  EXPECT_NO_THROW(set.ThrowAuthorizationError());
  EXPECT_EQ(set.VerifiedSignerCount(), 1u);
  // Alone, the bad one is the cause, with the library's reason read when it failed.
  SignatureSet bad;
  Check(bad, {pki->Sign(pki->leaf, "-md sha256 -certfile " + pki->inter + ".pem", "other")}, policy);
  try {
    bad.ThrowAuthorizationError();
    FAIL() << "returned";
  } catch (const NoAuthorizedSignature& e) {
    EXPECT_TRUE(CauseIs<PKCS7SignatureVerifyFailed>(e));
    // "digest failure" is OpenSSL's reason text, which is taken over into the cause.
    EXPECT_STREQ(e.what(), "NoAuthorizedSignature (digest failure (PKCS7SignatureVerifyFailed))");
  }
}

TEST_F(PKCS7SignatureSetTest, ContextualCertificatesStandInForTheMessages) {
  AutoX509 root = Root();
  AutoX509 leaf = LoadCertificate(pki->leaf + ".pem");
  AutoX509 inter = LoadCertificate(pki->inter + ".pem");
  AutoX509Stack context = CreateX509Stack();
  PushX509(context, leaf.Get());
  PushX509(context, inter.Get());
  {
    TestPolicy policy(root);
    SignatureSet set;
    set.AddContextualCertificates(context.Get());
    // With -nocerts the message carries no certificates, so both the signer's own and the
    // intermediate must come from the context.
    Check(set, {pki->Sign(pki->leaf, "-md sha256 -nocerts")}, policy);
    EXPECT_NO_THROW(set.ThrowAuthorizationError());
  }
  {
    // The leaf is in the message and among the contextual certificates: two matches, two signers.
    TestPolicy policy(root);
    SignatureSet set;
    set.AddContextualCertificates(context.Get());
    Check(set, {Chained()}, policy);
    // One signature counted twice: the number of verified signers can exceed the number of
    // messages.
    EXPECT_EQ(set.VerifiedSignerCount(), 2u);
    EXPECT_EQ(set.AuthorizedSignerCount(), 2u);
  }
}

TEST_F(PKCS7SignatureSetTest, OnlyDetachedSignedDataIsAdded) {
  TestSupport::OpenSSL("cms -encrypt -binary -outform DER -aes256 -in " + pki->dir + "/content -out " +
                       pki->dir + "/enveloped.der " + pki->rsaLeaf + ".pem");
  const std::string enveloped = TestSupport::ReadWholeFile(pki->dir + "/enveloped.der");
  SignatureSet set;
  // An opaque message, an envelope and a null pointer are passed over without an exception, and
  // the count of 0 below is the sole sign of it.
  set.Add(ParsePKCS7(pki->Sign(pki->leaf, "-md sha256 -nodetach")));
  set.Add(ParsePKCS7(enveloped));
  set.Add(AutoPKCS7());
  EXPECT_EQ(set.SignatureCount(), 0u);
  set.Add(ParsePKCS7(Chained()));
  EXPECT_EQ(set.SignatureCount(), 1u);
}

TEST_F(PKCS7SignatureSetTest, AMessagesListsReachTheStoreOnlyOnceItsSignerIsAuthorised) {
  AutoX509 root = Root();
  AutoX509_CRL crl = TestSupport::LoadCRL(crlDER);
  auto withList = [&] {
    AutoPKCS7 p7 = ParsePKCS7(Chained());
    // The list is added after signing. PKCS #7 does not cover the revocation lists by the
    // signature, so the message still verifies.
    AddRevocationList(p7.Get(), crl.Get());
    return WritePKCS7(p7.Get());
  };
  {
    // Refused by the policy, and unverifiable: the store stays empty.
    TestPolicy refusing(root);
    refusing.refuse = true;
    SignatureSet set;
    Check(set, {withList()}, refusing);
    EXPECT_THROW(set.ThrowAuthorizationError(), NoAuthorizedSignature);
    SignatureSet unverified;
    unverified.Add(ParsePKCS7(withList()));
    HashSet hashes;
    // Digests of other text, so the signer fails at verification and the policy has nothing to
    // authorise.
    Digest(hashes, HashAlgorithmSet(HashAlgorithmNID::kSHA256), "not the content");
    unverified.VerifySigners(hashes);
    unverified.AuthorizeSigners(refusing);
    EXPECT_TRUE(X509RevocationStore::The().IsEmpty());
  }
  TestPolicy policy(root);
  {
    SignatureSet set;
    Check(set, {withList()}, policy);
    EXPECT_NO_THROW(set.ThrowAuthorizationError());
    // The list names another leaf, so this signer passes and its message's list enters the store.
    EXPECT_FALSE(X509RevocationStore::The().IsEmpty());
  }
  SignatureSet set;
  // This message brings no list of its own. It is refused through the one that the block above
  // left in the store, so the two must stay in this order.
  Check(set, {pki->Sign(revokedLeaf, "-md sha256 -certfile " + pki->inter + ".pem")}, policy);
  try {
    set.ThrowAuthorizationError();
    FAIL() << "returned";
  } catch (const NoAuthorizedSignature& e) {
    EXPECT_TRUE(CauseIs<CertificateRevoked>(e)) << e.what();
  }
}

TEST_F(PKCS7SignatureSetTest, ACopyOutlivesItsOriginal) {
  AutoX509 root = Root();
  TestPolicy policy(root);
  AutoX509 leaf = LoadCertificate(pki->leaf + ".pem");
  AutoX509Stack context = CreateX509Stack();
  PushX509(context, leaf.Get());
  // In the second round the leaf is in the message and in the context, so there are two signers to
  // carry over, one for each place its certificate was found.
  for (bool contextual : {false, true}) {
    auto original = std::make_unique<SignatureSet>();
    if (contextual)
      original->AddContextualCertificates(context.Get());
    Check(*original, {Chained()}, policy);
    // Taken as strings, because the original's chain goes away with it.
    const std::vector<std::string> chain = ChainNames(original->AuthorizedSigner(0));
    const uint32_t signers = original->VerifiedSignerCount();
    SignatureSet copy(*original);
    SignatureSet assigned;
    // Copy construction and copy assignment are separate paths, so both are tried.
    assigned = *original;
    original.reset();
    EXPECT_EQ(copy.VerifiedSignerCount(), signers);
    EXPECT_NO_THROW(copy.ThrowAuthorizationError());
    EXPECT_EQ(ChainNames(copy.AuthorizedSigner(0)), chain);
    // The signers point into the copy: authorising them again works without the original.
    copy.AuthorizeSigners(policy);
    // The count equals the signers and is not doubled, so authorising again replaces the earlier
    // result.
    EXPECT_EQ(copy.AuthorizedSignerCount(), signers);
    assigned.AuthorizeSigners(policy);
    EXPECT_NO_THROW(assigned.ThrowAuthorizationError());
  }
}

TEST_F(PKCS7SignatureSetTest, ClearDropsTheLastError) {
  TestPolicy empty;
  SignatureSet set;
  // An empty policy leaves a cause in the set, which Clear has to remove along with the message.
  Check(set, {Chained()}, empty);
  set.Clear();
  HashSet hashes;
  Digest(hashes, HashAlgorithmSet(HashAlgorithmNID::kSHA256), pki->Content());
  set.VerifySigners(hashes);
  set.AuthorizeSigners(empty);
  try {
    set.ThrowAuthorizationError();
    FAIL() << "returned";
  } catch (const NoVerifiedSignature& e) {
    // With the old error still kept, the exception would carry a cause from a message that is no
    // longer there.
    EXPECT_EQ(e.Cause(), nullptr);
  }
}

TEST_F(PKCS7SignatureSetTest, CompanionSignaturesGuardEachOther) {
  AutoX509 root = Root();
  AutoX509 leaf = LoadCertificate(pki->rsaLeaf + ".pem");
  AutoX509 inter = LoadCertificate(pki->inter + ".pem");
  AutoEVP_PKEY key = TestSupport::LoadKey(pki->rsaLeaf + ".key");
  AutoX509Stack extra = CreateX509Stack();
  PushX509(extra, inter.Get());
  const HashAlgorithmSet both(HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA256);
  TestPolicy policy(root);
  {
    SignatureSet set;
    // With both digests computed, both linked signers verify and the policy passes each.
    Check(set,
          {WritePKCS7(TestSupport::LinkedMessage(leaf.Get(), key.Get(), extra.Get(), pki->Content()).Get())},
          policy, both);
    EXPECT_NO_THROW(set.ThrowAuthorizationError());
    EXPECT_EQ(set.AuthorizedSignerCount(), 2u);
  }
  AutoPKCS7 stripped = TestSupport::LinkedMessage(leaf.Get(), key.Get(), extra.Get(), pki->Content());
  // sk_PKCS7_SIGNER_INFO_delete takes the entry out of the stack and returns it without freeing
  // it, so it is freed here.
  PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_delete(PKCS7_get_signer_info(stripped.Get()), 0));
  AutoPKCS7 altered = TestSupport::LinkedMessage(leaf.Get(), key.Get(), extra.Get(), pki->Content());
  // The attribute is added without signing again, so the first signer info no longer has the form
  // in which it was linked. The message takes over the time value.
  PKCS7_add_signed_attribute(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(altered.Get()), 0),
                             NID_pkcs9_signingTime, V_ASN1_UTCTIME, ASN1_UTCTIME_set(nullptr, 86400));
  AutoPKCS7 upper = TestSupport::LinkedMessage(leaf.Get(), key.Get(), extra.Get(), pki->Content(), true);
  for (PKCS7* p7 : {stripped.Get(), altered.Get(), upper.Get()}) {
    SignatureSet set;
    // SHA-256 alone is digested, so a SHA-1 signer cannot be checked against the content. The
    // refusal must come from the link that the remaining signer holds to its companion.
    Check(set, {WritePKCS7(p7)}, policy, HashAlgorithmSet(HashAlgorithmNID::kSHA256));
    try {
      set.ThrowAuthorizationError();
      FAIL() << "returned";
    } catch (const NoAuthorizedSignature& e) {
      EXPECT_TRUE(CauseIs<VerifyMultiSignaturesFailed>(e)) << e.what();
    }
  }
}

TEST_F(PKCS7SignatureSetTest, ASignerOutsideTheSignatureAlgorithmsIsRefused) {
  struct Arg {
    std::string der;
    std::string root;
    std::string content;
  } arg{Chained(), pki->Root(), pki->Content()};
  // The allowed algorithms are a setting of the whole process, so they are changed in a child and
  // the other tests keep theirs.
  const int status = TestSupport::RunInChild(
      {},
      [](void* p) -> int {
        // The lambda captures nothing and is passed as a plain function, so its input comes
        // through the pointer.
        const Arg& a = *static_cast<Arg*>(p);
        HashAlgorithms download, signature;
        // SHA-256 is allowed for downloads but not for signatures, so the refusal shows that the
        // signature list is the one consulted.
        signature.push_back(U8("SHA512"));
        download.push_back(U8("sha256"));
        AllowableHashAlgorithms::The().SetAlgorithms(download, signature);
        AutoX509 root = LoadCertificate(a.root);
        TestPolicy policy(root);
        SignatureSet set;
        set.Add(ParsePKCS7(a.der));
        HashSet hashes;
        Digest(hashes, HashAlgorithmSet(HashAlgorithmNID::kSHA256), a.content);
        set.VerifySigners(hashes);
        set.AuthorizeSigners(policy);
        try {
          set.ThrowAuthorizationError();
        } catch (const NoAuthorizedSignature& e) {
          // The text is compared as bytes with an explicit length. The child answers 0 for the
          // expected cause, 2 for another or none, and 1 if the signer was authorised.
          if (e.Cause() != nullptr && std::string(reinterpret_cast<const char*>(e.Cause()->uwhat().begin()),
                                                  e.Cause()->uwhat().SizeInUnits()) ==
                                          "Digest Algorithm \"sha256\" not allowed or invalid")
            return 0;
          return 2;
        }
        return 1;
      },
      &arg);
  EXPECT_EQ(status, 0);
}

TEST_F(PKCS7SignatureSetTest, LimitsOfSignaturesAndChecks) {
  AutoX509 root = Root();
  const std::string der = Chained();
  {
    SignatureSet set;
    for (int i = 0; i < 17; ++i)
      set.Add(ParsePKCS7(der));
    // The seventeenth message is dropped without an exception.
    EXPECT_EQ(set.SignatureCount(), 16u);
  }
  AutoPKCS7 p7 = ParsePKCS7(der);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.Get());
  PKCS7_SIGNER_INFO* first = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // Starts at 1 because the message already has one signer info, so the total is 1000. Each push
  // is a separate copy made through DER, which the message then owns and frees.
  for (int i = 1; i < 1000; ++i)
    sk_PKCS7_SIGNER_INFO_push(
        infos, ASN1_dup_of(PKCS7_SIGNER_INFO, i2d_PKCS7_SIGNER_INFO, d2i_PKCS7_SIGNER_INFO, first));
  TestPolicy policy(root);
  SignatureSet set;
  set.Add(std::move(p7));
  HashSet hashes;
  Digest(hashes, HashAlgorithmSet(HashAlgorithmNID::kSHA256), pki->Content());
  set.VerifySigners(hashes);
  // All 1000 infos would verify, so a count at the limit shows that checking stops there and that
  // the signers found so far are kept.
  EXPECT_EQ(set.VerifiedSignerCount(), PKCS7SignatureSet::kMaximumSignatureChecks);
}

TEST_F(PKCS7SignatureSetTest, SetsOnTwoThreads) {
  AutoX509 root = Root();
  AutoX509_CRL crl = TestSupport::LoadCRL(crlDER);
  // Each message carries a revocation list, so both threads write to the shared store and consult
  // it at the same time.
  AutoPKCS7 p7 = ParsePKCS7(Chained());
  AddRevocationList(p7.Get(), crl.Get());
  const std::string der = WritePKCS7(p7.Get());
  // Read once up front, so the threads share a constant string and do not go to the hierarchy.
  const std::string content = pki->Content();
  std::atomic<int> authorised{0};
  auto run = [&] {
    // The policy, the sets and the digests belong to one thread. The root certificate, the
    // revocation store and the counter are shared.
    TestPolicy policy(root);
    for (int i = 0; i < 20; ++i) {
      SignatureSet set;
      set.Add(ParsePKCS7(der));
      HashSet hashes;
      Digest(hashes, HashAlgorithmSet(HashAlgorithmNID::kSHA256), content);
      set.VerifySigners(hashes);
      set.AuthorizeSigners(policy);
      try {
        set.ThrowAuthorizationError();
        // Reached only when no exception came. A refusal is swallowed by the handler below and
        // shows up as a total below 40.
        ++authorised;
      } catch (const NoAuthorizedSignature& e) {
        (void)e.what();
      }
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  // Two threads with 20 rounds each, read after both joins.
  EXPECT_EQ(authorised.load(), 40);
}

} // namespace
