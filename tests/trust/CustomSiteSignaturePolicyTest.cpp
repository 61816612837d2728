/*
 * Checks who may sign content for the custom site "s", using certificates, grants and revocation
 * lists issued by a test deployment. The deployment and the masthead's signature set are built
 * once and shared, so a test must leave both unchanged. Most cases go through Outcome, which puts
 * a signed message through a fresh policy and returns the refusal as text; the rest call single
 * steps such as finding a grantor or checking the intended site directly. Revocation lists go into
 * a process-wide store, which is emptied before and after each test so that no list reaches
 * another one.
 */
#include "trust/CustomSiteSignaturePolicy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/CertificateStore.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/PrivateObjects.h"
#include "crypto/SignedAttributes.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509CRL.h"
#include "crypto/X509RevocationStore.h"
#include "trust/CustomSiteRoles.h"
#include "trust/GatheredContentTestSupport.h"

namespace {

using Type = CustomSiteSignaturePolicy::CustomSiteSignerType;
using TestSupport::Deployment;

// Outcome text of a refusal: the outer error with its cause in parentheses. It is compared whole,
// so a refusal for a different cause fails the case too; an accepted signer gives the empty
// string.
const char kUnauthorized[] = "NoAuthorizedSignature (CustomSiteCertificateChainIsUnauthorized)";

// Makes CheckIntent callable from a test, which can then ask about a lone signer info without a
// signed message. The second using-declaration inherits the constructors.
class ExposedPolicy : public CustomSiteSignaturePolicy {
public:
  using CustomSiteSignaturePolicy::CheckIntent;
  using CustomSiteSignaturePolicy::CustomSiteSignaturePolicy;
};

// At least four upper-case digits, zero-padded: 7001 gives "1B59". The buffer has room for the 16
// digits of a 64-bit value and the terminator.
std::string Hex(long serial) {
  char text[32];
  std::snprintf(text, sizeof text, "%04lX", serial);
  return text;
}

// The site "s" of the owner; its operators A, B and C, an administrator whose key usage is only digital
// signature, and another owner under the same registrar. Grants are of an operator's subject.
class CustomSiteSignaturePolicyTest : public ::testing::Test {
protected:
  // Order matters: an issuer or grantor has to exist before it signs, so the certificates come
  // first, then the grants, then the masthead.
  static void SetUpTestSuite() {
    d = new Deployment;
    d->Make("issue registrar owner '/CN=Site Owner/O=Org/name=GatherURL:site-custom' 2048 4242");
    d->Make("leaf owner admin '/CN=Admin/name=Type:Administrator'");
    d->Make("leaf owner opA '/CN=Operator A/name=Type:Operator'");
    d->Make("leaf owner opB '/CN=Operator B/name=Type:Operator'");
    d->Make("leaf owner opC '/CN=Operator C/name=Type:Operator'");
    d->Make("issue registrar stranger '/CN=Stranger/name=GatherURL:elsewhere-x' 2048 5151");
    const int owner = QRNRoleCustomSiteOwnerNID(), user = QRNRoleCustomSiteUserNID();
    // These repeat the operators' subjects above. A grant is tied to its holder by that name, so
    // both spellings must change together.
    const std::string a = "/CN=Operator A/name=Type:Operator", b = "/CN=Operator B/name=Type:Operator",
                      c = "/CN=Operator C/name=Type:Operator";
    // Arguments are the grant's name, the holder's subject, the grantor, the serial and the
    // extension lines. This serial is a constant because the revocation lists must name the same
    // one.
    d->Grant("userS", a, "owner", kUserSSerial, {Deployment::RoleLine(user, "s")});
    d->Grant("userT", a, "owner", 7002, {Deployment::RoleLine(user, "t")});
    d->Grant("userSbyAdmin", a, "admin", 7003, {Deployment::RoleLine(user, "s")});
    // Differs from userS, apart from its serial, by one additional critical extension that the
    // policy is not expected to know; that alone has to make the grant useless.
    d->Grant("userSCritical", a, "owner", 7004,
             {Deployment::RoleLine(user, "s"), "1.2.3.4=critical,DER:0500"});
    d->Grant("ownerS", a, "owner", 7005, {Deployment::RoleLine(owner, "s")});
    // Two grants made by operators rather than by the owner. They are worth something only if the
    // grantor holds the owner role: opA can show ownerS, while opC can show no more than the user
    // role from userSforC.
    d->Grant("userSforBbyA", b, "opA", 7006, {Deployment::RoleLine(user, "s")});
    d->Grant("userSforC", c, "owner", 7007, {Deployment::RoleLine(user, "s")});
    d->Grant("userSforBbyC", b, "opC", 7008, {Deployment::RoleLine(user, "s")});
    masthead = new PKCS7SignatureSet;
    d->Masthead(*masthead, {{"owner", {"registrar"}}});
  }
  static void TearDownTestSuite() {
    delete masthead;
    delete d;
    masthead = nullptr;
    d = nullptr;
  }
  // Cleared on both sides: before, against lists left by other suites in the process; after, so
  // that a test that stops at a failed assertion leaves nothing behind.
  void SetUp() override { X509RevocationStore::The().Clear(); }
  void TearDown() override { X509RevocationStore::The().Clear(); }

  // Runs one signer against site "s". The extras name the further certificates, grants included,
  // that go along with the signer's own.
  static std::string Outcome(const std::string& signer, const std::vector<std::string>& extras, Type type) {
    return d->Outcome(CustomSiteSignaturePolicy(*masthead, U8("s"), type), signer, extras);
  }

  // A list of the authority's that carries the owner's list of the user-role grant, with the certificates
  // it is verified with, signed again by the authority.
  static AutoX509_CRL Carrier(const std::string& authority, const std::vector<std::string>& supporting) {
    AutoX509_CRL body = TestSupport::LoadCRL(d->GenCRL("owner", {Hex(kUserSSerial)}, "20240101000000Z"));
    // The outer list has no entries, so any effect on the grant must come from the inner list,
    // which names serial 7001.
    AutoX509_CRL carrier = TestSupport::LoadCRL(d->GenCRL(authority, {}, "20240201000000Z"));
    AddQRNIndirectRevocationExtension(carrier.Get(), body.Get());
    AutoX509Stack certificates = d->Chain(supporting);
    AddSupportingCertificatesExtension(carrier.Get(), certificates.Get());
    AutoEVP_PKEY key = d->Key(authority);
    // Signing has to be the last step, because the signature covers the extensions just added.
    Sign(carrier.Get(), key.Get(), EVP_sha256());
    return carrier;
  }

  // Shared by the grant and the lists that revoke it; if the two differed, the revocation tests
  // would name a certificate nobody uses.
  static constexpr long kUserSSerial = 7001;
  static Deployment* d;
  static PKCS7SignatureSet* masthead;
};

Deployment* CustomSiteSignaturePolicyTest::d = nullptr;
PKCS7SignatureSet* CustomSiteSignaturePolicyTest::masthead = nullptr;

TEST_F(CustomSiteSignaturePolicyTest, RolesByChainAndByGrant) {
  struct Case {
    std::string signer;
    std::vector<std::string> extras;
    Type type;
    std::string outcome;
  };
  // Neighbouring rows differ in one point that flips the result. With the owner alone opA is
  // refused; adding userS admits it as kOwnerOrUser; asking for kOwner with the same grant refuses
  // it again, since the user role is not the owner role. A grant for site "t" is no help at "s".
  const Case cases[] = {
      {"owner", {}, Type::kOwner, ""},
      {"owner", {}, Type::kOwnerOrUser, ""},
      {"admin", {"owner"}, Type::kOwner, ""},
      {"opA", {"owner"}, Type::kOwnerOrUser, kUnauthorized},
      {"opA", {"owner", "userS"}, Type::kOwnerOrUser, ""},
      {"opA", {"owner", "userS"}, Type::kOwner, kUnauthorized},
      {"opA", {"owner", "userT"}, Type::kOwnerOrUser, kUnauthorized},
      // The grantor's key usage lacks certificate signing: still its grant.
      {"opA", {"owner", "admin", "userSbyAdmin"}, Type::kOwnerOrUser, ""},
      {"opA", {"owner", "userSCritical"}, Type::kOwnerOrUser, kUnauthorized},
      {"opA", {"owner", "ownerS"}, Type::kOwner, ""},
      // The holder of a granted owner role grants the user role; the holder of a user role does not.
      {"opB", {"owner", "opA", "ownerS", "userSforBbyA"}, Type::kOwnerOrUser, ""},
      {"opB", {"owner", "opA", "userSforBbyA"}, Type::kOwnerOrUser, kUnauthorized},
      {"opB", {"owner", "opC", "userSforC", "userSforBbyC"}, Type::kOwnerOrUser, kUnauthorized},
      {"stranger", {}, Type::kOwnerOrUser, kUnauthorized},
  };
  for (const Case& c : cases) {
    std::string extras;
    for (const std::string& e : c.extras)
      extras += " " + e;
    // Several rows share a signer, so the message also prints the extras and the type to identify
    // the failing one.
    EXPECT_EQ(Outcome(c.signer, c.extras, c.type), c.outcome) << c.signer << extras << " type " << c.type;
  }
}

TEST_F(CustomSiteSignaturePolicyTest, GrantWithdrawnOnlyByWhoMayRevokeIt) {
  const std::vector<std::string> extras = {"owner", "userS"};
  // Baseline: unless the grant works before any list is added, the refusals below would prove
  // nothing.
  ASSERT_EQ(Outcome("opA", extras, Type::kOwnerOrUser), "");

  // The issuer's certificate, handed over with the list. The direct list further down, which
  // carries no supporting certificates, is added with it too.
  AutoX509Stack owner = d->Chain({"owner"});
  AutoX509_CRL byOwner = Carrier("owner", {"owner", "registrar"});
  X509RevocationStore::The().Add(byOwner.Get(), owner.Get());
  EXPECT_EQ(Outcome("opA", extras, Type::kOwnerOrUser), kUnauthorized);
  // Other grants of the same holder are not touched.
  EXPECT_EQ(Outcome("opA", {"owner", "ownerS"}, Type::kOwnerOrUser), "");
  // Otherwise the owner's list would still refuse the grant and hide what the stranger's list
  // does.
  X509RevocationStore::The().Clear();

  // The stranger's list is kept (it carries its signer) but the stranger has no standing for this site.
  AutoX509_CRL byStranger = Carrier("stranger", {"stranger", "registrar"});
  X509RevocationStore::The().Add(byStranger.Get(), nullptr);
  // Shows that the list was stored, so the acceptance that follows means it was disregarded, not
  // that it was dropped on arrival.
  ASSERT_FALSE(X509RevocationStore::The().IsEmpty());
  EXPECT_EQ(Outcome("opA", extras, Type::kOwnerOrUser), "");
  X509RevocationStore::The().Clear();

  // The owner's own list names the grant directly.
  AutoX509_CRL direct = TestSupport::LoadCRL(d->GenCRL("owner", {Hex(kUserSSerial)}, "20240301000000Z"));
  X509RevocationStore::The().Add(direct.Get(), owner.Get());
  ASSERT_FALSE(X509RevocationStore::The().IsEmpty());
  EXPECT_EQ(Outcome("opA", extras, Type::kOwnerOrUser), kUnauthorized);
}

// Takes the handling of a grant apart: matching its role, recognising its grantor, finding that
// grantor among candidates, and building the grantor's chain up to a trusted root.
TEST_F(CustomSiteSignaturePolicyTest, GrantCertificateSteps) {
  AutoX509 userS = d->Load("userS");
  AutoX509 owner = d->Load("owner");
  AutoX509 admin = d->Load("admin");
  AutoX509 opA = d->Load("opA");
  EXPECT_TRUE(GrantsRole(userS.Get(), CustomSiteUserRole(U8("s"))));
  // The site name must match as a whole: "s" is a prefix of "ss" but grants nothing there. The
  // next line shows that the kind of role counts as well.
  EXPECT_FALSE(GrantsRole(userS.Get(), CustomSiteUserRole(U8("ss"))));
  EXPECT_FALSE(GrantsRole(userS.Get(), CustomSiteOwnerRole(U8("s"))));
  EXPECT_FALSE(GrantsRole(owner.Get(), CustomSiteUserRole(U8("s"))));
  EXPECT_FALSE(GrantsRole(nullptr, CustomSiteUserRole(U8("s"))));

  EXPECT_TRUE(IsAuthorizationGrantor(userS.Get(), owner.Get()));
  EXPECT_FALSE(IsAuthorizationGrantor(userS.Get(), admin.Get()));
  EXPECT_FALSE(IsAuthorizationGrantor(userS.Get(), nullptr));
  AutoX509Stack candidates = d->Chain({"opA", "admin", "owner"});
  // Compares pointers: the result is the stack's own element, here the owner at index 2, so it
  // must not outlive the stack or be freed separately.
  EXPECT_EQ(FindAuthorizationGrantor(userS.Get(), candidates.Get()), X509StackAt(candidates.Get(), 2));
  AutoX509Stack none = d->Chain({"opA", "admin"});
  EXPECT_EQ(FindAuthorizationGrantor(userS.Get(), none.Get()), nullptr);

  AutoX509_STORE store = NewX509_STORE();
  AutoX509 root = d->Load("root");
  // Trust comes from this store alone; the owner and the registrar are merely offered as material
  // for the chain.
  AddToX509_STOREIfNecessary(store.Get(), root.Get());
  AutoX509Stack certificates = d->Chain({"opA", "owner", "registrar"});
  AutoX509Stack grantor = BuildAuthorizationGrantorChain(userS.Get(), certificates.Get(), store.Get());
  // Owner, registrar and root, grantor first. The grant itself is not part of the chain, and
  // neither is opA, though it was offered.
  ASSERT_EQ(X509StackCount(grantor.Get()), 3);
  EXPECT_EQ(X509_cmp(X509StackAt(grantor.Get(), 0), owner.Get()), 0);
  AutoX509_STORE empty = NewX509_STORE();
  // A chain that reaches no trusted root is an exception, whereas a revoked grant, below, gives a
  // null stack. Callers have to handle both.
  EXPECT_THROW(BuildAuthorizationGrantorChain(userS.Get(), certificates.Get(), empty.Get()),
               X509VerifyError<20>);
  AutoX509_CRL direct = TestSupport::LoadCRL(d->GenCRL("owner", {Hex(kUserSSerial)}, "20240301000000Z"));
  X509RevocationStore::The().Add(direct.Get(), certificates.Get());
  EXPECT_EQ(BuildAuthorizationGrantorChain(userS.Get(), certificates.Get(), store.Get()).Get(), nullptr);
}

// Extensions are added to a loaded certificate that is not signed again; GrantsRole reads the
// extensions without regard to the signature.
TEST_F(CustomSiteSignaturePolicyTest, RoleExtensionsMadeHereReadBack) {
  AutoX509 certificate = d->Load("opB");
  AddRoleExtension(certificate.Get(), CustomSiteOwnerRole(U8("site two")));
  // An empty site name is a value like any other. It also puts a second user role on the
  // certificate, so a reader that stopped at the first would miss "site three".
  AddRoleExtension(certificate.Get(), CustomSiteUserRole(U8("")));
  AddRoleExtension(certificate.Get(), CustomSiteUserRole(U8("site three")));
  EXPECT_TRUE(GrantsRole(certificate.Get(), CustomSiteOwnerRole(U8("site two"))));
  EXPECT_TRUE(GrantsRole(certificate.Get(), CustomSiteUserRole(U8("site three"))));
  EXPECT_TRUE(GrantsRole(certificate.Get(), CustomSiteUserRole(U8(""))));
  EXPECT_FALSE(GrantsRole(certificate.Get(), CustomSiteUserRole(U8("site two"))));
  // The value is an OCTET STRING of the bytes, as other tools write it.
  AutoX509Extension extension = MakeRoleExtension(CustomSiteUserRole(U8("s")));
  // The data of an extension is itself the content of an OCTET STRING, so what is compared here is
  // the inner one: tag 04, length 01, then the byte "s".
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension.Get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value))),
            std::string("\x04\x01s", 3));
  // Being non-critical lets verifiers that do not know the extension still accept the certificate.
  EXPECT_EQ(X509_EXTENSION_get_critical(extension.Get()), 0);
  EXPECT_TRUE(CustomSiteUserRole(U8("s")) == QRNRole(QRNCustomSiteUserRoleExtension(), U8("s")));
  EXPECT_FALSE(CustomSiteUserRole(U8("s")) == CustomSiteOwnerRole(U8("s")));
}

TEST_F(CustomSiteSignaturePolicyTest, WrongIntendedSiteFailsFirst) {
  AutoX509 certificate = d->Load("owner");
  AutoEVP_PKEY key = d->Key("owner");
  ExposedPolicy policy(*masthead, U8("s"), Type::kOwner);
  // The flag tells whether the check passes. A null site stands for a signer without the
  // attribute, which is accepted like a matching one.
  for (const auto& [site, matches] :
       {std::pair<const char*, bool>{"s", true}, {"t", false}, {nullptr, true}}) {
    AutoX509AttributeStack attributes = CreateX509AttributeStack();
    AddAttribute(attributes, ContentTypeAttribute(NID_pkcs7_data));
    if (site != nullptr)
      AddAttribute(attributes, MakeIntendedSiteAttribute(TestSupport::TextRef(site)));
    // The attribute stack is moved away here, so each round has to build its own.
    AutoPKCS7SignerInfo signer =
        SignAttributeStack(std::move(attributes), certificate.Get(), key.Get(), EVP_sha256());
    if (matches) {
      EXPECT_NO_THROW(policy.CheckIntent(signer.Get())) << (site == nullptr ? "-" : site);
    } else {
      EXPECT_THROW(policy.CheckIntent(signer.Get()), IntendedSiteDoesNotMatch);
    }
  }
}

} // namespace
