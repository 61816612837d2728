/*
 * Checks which signers a file list is accepted from, given the keys of a masthead and the settings
 * for operators. Certificates come from a deployment built once for the suite, and a policy
 * refuses until SetKeys has given it the masthead's signature set. Full runs sign content, verify
 * the set and then authorize its signers, in that order; other tests call the policy's
 * authorization and intent steps directly. The cases cover operator types and serials, lost keys,
 * the additional 4096-bit root, and the signed attributes for site and action.
 */
#include "trust/FileListSignaturePolicy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/ActionAuthorization.h"
#include "crypto/SignedAttributes.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509VerifyErrors.h"
#include "trust/CertificateFields.h"
#include "trust/GatheredContentTestSupport.h"
#include "trust/internal/BuiltInCertificates.h"

namespace {

using TestSupport::CauseIs;

// The signature set calls these; here they are also asked directly.
class ExposedPolicy : public FileListSignaturePolicy {
public:
  using FileListSignaturePolicy::CheckAuthorization;
  using FileListSignaturePolicy::CheckIntent;
  using FileListSignaturePolicy::FileListSignaturePolicy;
};

// Refusal by the operator rules. A signer from a different owner fails with another cause, so the
// table below can tell the two apart.
const char kDenied[] = "NoAuthorizedSignature (FileListSignatureAuthorizationDenied)";

class FileListSignaturePolicyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    d = new TestSupport::Deployment;
    // Kept in a variable because the owner is issued twice and both certificates must bear the
    // same subject.
    const std::string owner = "'/CN=Site Owner/O=Org/name=GatherURL:site-a'";
    d->Make("issue registrar owner " + owner + " 2048 4242");
    // Three operators share serial 17 and differ in type, so a differing outcome between them
    // comes from the type. A fourth has serial 0.
    d->Make("issue owner op17 '/CN=Operator 17/name=Type:Operator' 2048 17");
    d->Make("issue owner op17plain '/CN=Operator 17 plain' 2048 17");
    d->Make("issue owner op17admin '/CN=Operator 17 admin/name=Type:Administrator' 2048 17");
    d->Make("issue owner op0 '/CN=Operator 0/name=Type:Operator' 2048 0");
    d->Make("issue registrar foreign '/CN=Other Owner/name=GatherURL:other-b' 2048 4343");
    // A second masthead signer, used solely to show what happens when the masthead has more than
    // one.
    d->Make("issue registrar second '/CN=Second Owner/O=Org/name=GatherURL:second-c' 2048 4444");
    // The same owner issued again, with its key and serial, under the registrar of the 4096-bit root.
    d->Make("issue registrar4096 owner4096 " + owner + " 2048 4242 30 " + *d / "owner.key");
    masthead = new PKCS7SignatureSet;
    d->Masthead(*masthead, {{"owner", {"registrar"}}});
  }
  static void TearDownTestSuite() {
    delete masthead;
    delete d;
    masthead = nullptr;
    d = nullptr;
  }

  static TestSupport::Deployment* d;
  static PKCS7SignatureSet* masthead;
};

TestSupport::Deployment* FileListSignaturePolicyTest::d = nullptr;
PKCS7SignatureSet* FileListSignaturePolicyTest::masthead = nullptr;

TEST_F(FileListSignaturePolicyTest, OwnerAndOperatorsByTypeAndSerial) {
  struct Case {
    std::string signer;
    bool checkOperators;
    uint32_t operatorSerial;
    bool acceptSerial;
    std::string outcome;
  };
  // With operator serial 18, op17 of type Operator is refused, while the same number without a
  // type or as Administrator passes. With serial 17, op17 passes if acceptSerial is set and is
  // refused if it is not.
  const Case cases[] = {
      {"owner", true, 18, true, ""},
      {"op17", true, 17, true, ""}, // the operator site's own operator, whatever its type
      {"op17", true, 18, true, kDenied},
      {"op17plain", true, 18, true, ""}, // no type: administrator standing
      {"op17admin", true, 18, true, ""},
      {"op17", true, 17, false, kDenied}, // the number alone admits nobody
      {"op0", true, 0, true, kDenied},    // serial 0 never matches
      {"op17", false, 18, true, ""},      // operators unchecked
      {"foreign", true, 18, true, "NoAuthorizedSignature (CertificateNotAuthorizedToPublish)"},
  };
  for (const Case& c : cases) {
    // The last two arguments switch off the action check and name no site, so the intent step
    // cannot influence these outcomes.
    FileListSignaturePolicy policy(c.checkOperators, c.operatorSerial, c.acceptSerial, false, U8(""));
    policy.SetKeys(*masthead);
    EXPECT_EQ(d->Outcome(policy, c.signer, {"owner"}), c.outcome)
        << c.signer << " checks " << c.checkOperators << " number " << c.operatorSerial;
  }
}

TEST_F(FileListSignaturePolicyTest, NoKeysNoSigner) {
  ExposedPolicy policy(true, 0, false, false, U8(""));
  AutoX509Stack ownerChain = d->Chain({"owner", "registrar", "root"});
  // Only the chain is filled in, signer first and root last; the authorization step has to manage
  // with that.
  const PKCS7SignaturePolicyParameter parameter{nullptr, nullptr, nullptr, ownerChain.Get()};
  EXPECT_THROW(policy.CheckAuthorization(parameter), NoMastheadSignatureAvailable);
  policy.SetKeys(*masthead);
  EXPECT_NO_THROW(policy.CheckAuthorization(parameter));
  EXPECT_EQ(d->Outcome(policy, "owner", {}), "");
  // Brings the policy back to its initial state, so the same chain that passed a moment ago is
  // refused again.
  policy.ClearKeys();
  EXPECT_THROW(policy.CheckAuthorization(parameter), NoMastheadSignatureAvailable);

  // Through a signature set, the chain fails first: nothing is trusted any more.
  SignatureSet set;
  set.Add(d->Sign("owner", {"registrar"}));
  // Verification has to precede AuthorizeSigners, as in the accepted runs; the refusal is then due
  // to the missing keys alone.
  d->Verify(set, TestSupport::ReadWholeFile(*d / "content"));
  set.AuthorizeSigners(policy);
  try {
    set.ThrowAuthorizationError();
    FAIL() << "accepted without keys";
  } catch (const NoAuthorizedSignature& e) {
    EXPECT_TRUE(CauseIs<NoTrustedCertificates>(e)) << e.what();
  }
}

TEST_F(FileListSignaturePolicyTest, BuiltInActionRegistrarBringsThe4096BitAnchors) {
  // The masthead's registrar is the built-in action-site registrar of this build.
  AutoX509 registrar = d->Load("registrar");
  // A precondition of the whole test: the additional root is accepted because the masthead's
  // registrar equals the built-in one, so the bytes must agree before anything below means
  // something.
  ASSERT_EQ(TestSupport::Text(BuiltInCertificateDER(BuiltInCertificate::ActionSiteRegistrar)),
            TestSupport::DER(registrar.Get()));

  FileListSignaturePolicy policy(true, 0, false, false, U8(""));
  policy.SetKeys(*masthead);
  // The accepted case: operators are checked and the masthead has a single signer. The message
  // carries no further certificates.
  EXPECT_EQ(d->Outcome(policy, "owner4096", {}), "");

  FileListSignaturePolicy unchecked(false, 0, false, false, U8(""));
  unchecked.SetKeys(*masthead);
  PKCS7SignatureSet two;
  d->Masthead(two, {{"owner", {"registrar"}}, {"second", {"registrar"}}});
  FileListSignaturePolicy twoSigners(true, 0, false, false, U8(""));
  twoSigners.SetKeys(two);
  // Each of the two departs from the accepted policy in one respect: the first leaves operators
  // unchecked, the second has two masthead signers. Either is enough to keep the 4096-bit root
  // out.
  for (const FileListSignaturePolicy* refusing : {&unchecked, &twoSigners}) {
    SignatureSet set;
    set.Add(d->Sign("owner4096", {}));
    d->Verify(set, TestSupport::ReadWholeFile(*d / "content"));
    set.AuthorizeSigners(*refusing);
    try {
      set.ThrowAuthorizationError();
      ADD_FAILURE() << "the 4096-bit chain was trusted";
    } catch (const NoAuthorizedSignature& e) {
      // The cause must be a failed chain, not a refusal by the operator rules, which would mean
      // the root had been trusted.
      EXPECT_TRUE(CauseIs<X509VerifyError<20>>(e)) << e.what();
    }
  }
  // The owner's own chain stays trusted with two signers.
  EXPECT_EQ(d->Outcome(twoSigners, "owner", {}), "");
}

TEST_F(FileListSignaturePolicyTest, IntendedSiteAndActionAuthorizationAsIntent) {
  AutoX509 certificate = d->Load("owner");
  AutoEVP_PKEY key = d->Key("owner");
  // Makes a signer info with the chosen attributes: a null site or a negative action leaves that
  // attribute out, and an action of 0 says denied.
  const auto signerInfo = [&](const char* site, int action) {
    AutoX509AttributeStack attributes = CreateX509AttributeStack();
    AddAttribute(attributes, ContentTypeAttribute(NID_pkcs7_data));
    if (site != nullptr)
      AddAttribute(attributes, MakeIntendedSiteAttribute(TestSupport::TextRef(site)));
    if (action >= 0)
      AddAttribute(attributes, MakeQRNActionAuthorizationAttribute(action != 0));
    return SignAttributeStack(std::move(attributes), certificate.Get(), key.Get(), EVP_sha256());
  };
  enum Outcome { kPasses, kWrongSite, kDeniedAction };
  struct Case {
    const char* site;
    int action; // -1 absent
    bool checkAction;
    Outcome outcome;
  };
  // An action of 0 is refused when checkAction is set and ignored when it is not, and a missing
  // attribute passes even when checked. In the last row the action is allowed, yet the wrong site
  // still refuses the signer.
  const Case cases[] = {
      {"s", -1, false, kPasses},     {nullptr, -1, true, kPasses}, {"t", -1, false, kWrongSite},
      {"s", 0, true, kDeniedAction}, {"s", 0, false, kPasses},     {"s", 1, true, kPasses},
      {"t", 1, true, kWrongSite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.site == nullptr ? "-" : c.site) + " " + std::to_string(c.action) + " " +
                 std::to_string(c.checkAction));
    ExposedPolicy policy(true, 0, false, c.checkAction, U8("s"));
    AutoPKCS7SignerInfo signer = signerInfo(c.site, c.action);
    switch (c.outcome) {
    case kPasses:
      EXPECT_NO_THROW(policy.CheckIntent(signer.Get()));
      break;
    case kWrongSite:
      EXPECT_THROW(policy.CheckIntent(signer.Get()), IntendedSiteDoesNotMatch);
      break;
    case kDeniedAction:
      EXPECT_THROW(policy.CheckIntent(signer.Get()), ActionAuthorizationDenied);
      break;
    }
  }
  // Without an intended site, the attribute is not looked at.
  ExposedPolicy anySite(true, 0, false, false, U8(""));
  AutoPKCS7SignerInfo elsewhere = signerInfo("t", -1);
  EXPECT_NO_THROW(anySite.CheckIntent(elsewhere.Get()));
}

} // namespace
