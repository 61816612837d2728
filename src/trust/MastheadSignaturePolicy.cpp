/*
 * Decides whether a signer's finished certificate chain may sign a masthead, and reads the
 * masthead's type back from the registrar. Binding the policy with operator() adds the trust
 * anchors and stores the header set and accepted types; CheckAuthorization later asks the rules of
 * the accepted types in turn, and a normal return means acceptance. Each rule checks the chain's
 * length, then the registrar's first common name, then the owner. GetMastheadType relies on the
 * same registrar names, while the functions at the end match a certificate's issuer with the
 * built-in action-site registrars.
 */
#include "trust/MastheadSignaturePolicy.h"

#include <cstring>

#include "core/Ascii.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Stack.h"
#include "net/URLInfo.h"
#include "text/Exceptions.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/CertificateFields.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/internal/BuiltInCertificates.h"

namespace {

// Bytes are compared, so case counts, and an empty head fits every text. The length test comes
// first to keep memcmp within the text.
bool StartsWith(ConstData text, ConstData head) {
  return text.Length() >= head.Length() &&
         (head.Length() == 0 || std::memcmp(text.begin(), head.begin(), head.Length()) == 0);
}

bool Same(ConstData a, ConstData b) {
  return a.Length() == b.Length() && (a.Length() == 0 || std::memcmp(a.begin(), b.begin(), a.Length()) == 0);
}

template <uint32_t N>
ConstData Bytes(const HeaderText<N>& text) {
  return ConstData(text.bytes, text.size);
}

// Consumer falls to the default and never matches, so only the three types with a registrar prefix
// can be recognised here.
bool NameMatches(X509* registrar, MastheadType type) {
  const ConstData name = FirstCommonName(registrar);
  switch (type) {
  case MastheadTypes::Enterprise:
    return StartsWith(name, EnterpriseSiteRegistrarName());
  case MastheadTypes::ActionSite:
    return StartsWith(name, ActionSiteRegistrarName());
  case MastheadTypes::EvaluationActionSite:
    return StartsWith(name, EvalActionSiteRegistrarName());
  default:
    return false;
  }
}

// This compares names only and verifies no signature. A null on either side counts as no match.
bool SameIssuerAsSubject(X509* certificate, X509* registrar) {
  return registrar != nullptr && certificate != nullptr &&
         CryptoLib::X509_NAME_cmp(CryptoLib::X509_get_issuer_name(certificate),
                                  CryptoLib::X509_get_subject_name(registrar)) == 0;
}

} // namespace

ConstData EnterpriseSiteRegistrarName() {
  return ConstData("EnterpriseSite Registrar:");
}
ConstData ActionSiteRegistrarName() {
  return ConstData("ActionSite Registrar:");
}
// The colon keeps the two action-site prefixes apart: after "ActionSite Registrar" one goes on
// with ":" and the other with "Eval:", so no name starts with both.
ConstData EvalActionSiteRegistrarName() {
  return ConstData("ActionSite RegistrarEval:");
}
ConstData ConsumerSiteRegistrarName() {
  return ConstData("Site Registration");
}
ConstData TestRegistrarName() {
  return ConstData("Test Registrar Key");
}

CertificateChainAuthorizationPolicy::~CertificateChainAuthorizationPolicy() = default;

bool ConsumerMastheadSignaturePolicy::IsCertificateChainAuthorized(STACK_OF(X509) * chain) const {
  const int count = X509StackCount(chain);
  if (count != 3 && count != 4)
    return false;
  X509* registrar = RegistrarCertificate(chain);
  X509* owner = OwnerCertificate(chain);
  return registrar != nullptr && SiteRegistrarIsAuthorized(registrar) && owner != nullptr &&
         SiteOwnerIsAuthorized(owner);
}

bool ConsumerMastheadSignaturePolicy::SiteRegistrarIsAuthorized(X509* registrar) const {
  return Same(FirstCommonName(registrar), ConsumerSiteRegistrarName());
}

bool ConsumerMastheadSignaturePolicy::SiteOwnerIsAuthorized(X509* owner) const {
  return headers_ != nullptr && Same(GatherURL(owner), Bytes(headers_->gatherURL)) &&
         Same(SiteName(owner), Bytes(headers_->siteName)) &&
         Same(FirstOrganization(owner), Bytes(headers_->organization));
}

bool EnterpriseMastheadSignaturePolicy::IsCertificateChainAuthorized(STACK_OF(X509) * chain) const {
  if (X509StackCount(chain) != 3)
    return false;
  return SiteRegistrarIsAuthorized(RegistrarCertificate(chain)) &&
         SiteOwnerIsAuthorized(OwnerCertificate(chain));
}

bool EnterpriseMastheadSignaturePolicy::SiteRegistrarIsAuthorized(X509* registrar) const {
  return StartsWith(FirstCommonName(registrar), EnterpriseSiteRegistrarName());
}

bool EnterpriseMastheadSignaturePolicy::SiteOwnerIsAuthorized(X509* owner) const {
  if (headers_ == nullptr)
    return false;
  // Same accepts two empty texts, hence the separate tests for emptiness. Testing the header's
  // values is enough, since by then the owner's have been found equal to them.
  return Same(SiteName(owner), Bytes(headers_->siteName)) &&
         Same(GatherURL(owner), Bytes(headers_->gatherURL)) &&
         Same(FirstOrganization(owner), Bytes(headers_->organization)) && !headers_->organization.IsEmpty() &&
         !headers_->gatherURL.IsEmpty() && !headers_->siteName.IsEmpty() && SerialNumber(owner) != 0;
}

bool ActionMastheadSignaturePolicy::IsCertificateChainAuthorized(STACK_OF(X509) * chain) const {
  if (X509StackCount(chain) != 3)
    return false;
  return SiteRegistrarIsAuthorized(RegistrarCertificate(chain)) &&
         SiteOwnerIsAuthorized(OwnerCertificate(chain));
}

bool ActionMastheadSignaturePolicy::SiteRegistrarIsAuthorized(X509* registrar) const {
  const ConstData name = FirstCommonName(registrar);
  // The test name counts only under the switch that also makes operator() trust the test root.
  // NameMatches has no entry for it, so GetMastheadType gives no type for such a registrar.
  return StartsWith(name, ActionSiteRegistrarName()) || StartsWith(name, EvalActionSiteRegistrarName()) ||
         (TestCertificatesEnabled() && StartsWith(name, TestRegistrarName()));
}

// Unlike the other two rules, this one takes only the gather URL from the header; the organization
// and serial number are checked on the owner alone. A header host of HOST-A matches a Server value
// of host-a, but not one of host, since the whole text must be equal.
bool ActionMastheadSignaturePolicy::SiteOwnerIsAuthorized(X509* owner) const {
  if (headers_ == nullptr || owner == nullptr)
    return false;
  const ConstData server = Server(owner);
  if (server.Length() == 0)
    return false;
  const URLInfo url(headers_->gatherURL.Ref());
  if (!url.HasAuthority())
    return false;
  const UStringRef<UTF8> host = url.UHost();
  if (host.SizeInUnits() == 0 ||
      !Ascii::EqualIgnoringCase(ConstData(host.begin(), static_cast<uint32_t>(host.SizeInUnits())), server))
    return false;
  return FirstOrganization(owner).Length() != 0 && SerialNumber(owner) != 0;
}

SignatureAcceptancePolicy& MastheadSignaturePolicy::operator()(const MastheadHeaderSet& headers,
                                                               const MastheadTypeSet& types) {
  if (AllowableHashAlgorithms::The().IsSignatureAlgorithm(U8("sha1")))
    AddTrustedCertificate(KelvarCertificate().Get());
  AddTrustedCertificate(Kelvar4096Certificate().Get());
  if (TestCertificatesEnabled())
    AddTrustedCertificate(TestRootCertificate().Get());
  IgnoreTimeErrors();
  // Only the address is kept: the header's fields are read when a signer is checked, so they may
  // be filled after this call.
  headers_ = &headers;
  types_ = types;
  return *this;
}

// AuthorizeSigner calls this last, after the chain was built and checked for revocation. With
// types_ 6, that is 2 and 4, the tests against 8 and 1 give 0, so only the action rule is asked.
// An unbound policy accepts no chain.
void MastheadSignaturePolicy::CheckAuthorization(const PKCS7SignaturePolicyParameter& parameter) const {
  // Registered once, at the first check and before the throw below, so that a stored copy of the
  // exception keeps its type.
  static const ExceptionCopierRegistration<UnacceptableMastheadType> registered;
  if (headers_ != nullptr) {
    if ((types_ & MastheadTypes::Consumer) != 0 &&
        ConsumerMastheadSignaturePolicy()(*headers_).IsCertificateChainAuthorized(parameter.chain))
      return;
    if ((types_ & MastheadTypes::Enterprise) != 0 &&
        EnterpriseMastheadSignaturePolicy()(*headers_).IsCertificateChainAuthorized(parameter.chain))
      return;
    if ((types_ & (MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite)) != 0 &&
        ActionMastheadSignaturePolicy()(*headers_).IsCertificateChainAuthorized(parameter.chain))
      return;
  }
  throw UnacceptableMastheadType();
}

MastheadType GetMastheadType(const SignatureSet& signatures) {
  for (uint32_t i = 0; i < signatures.AuthorizedSignerCount(); ++i) {
    X509* registrar = RegistrarCertificate(signatures.AuthorizedSigner(i));
    if (registrar == nullptr)
      continue;
    // The order of the three does not matter, as no name can start with two of the prefixes.
    for (MastheadType type :
         {MastheadTypes::Enterprise, MastheadTypes::ActionSite, MastheadTypes::EvaluationActionSite})
      if (NameMatches(registrar, type))
        return type;
  }
  return 0;
}

AutoX509 ActionSiteRegistrarCertificate() {
  return CreateX509(BuiltInCertificateDER(BuiltInCertificate::ActionSiteRegistrar));
}

AutoX509 ActionSiteRegistrarEvalCertificate() {
  return CreateX509(BuiltInCertificateDER(BuiltInCertificate::ActionSiteRegistrarEval));
}

AutoX509 ActionSiteRegistrar4096Certificate() {
  return CreateX509(BuiltInCertificateDER(BuiltInCertificate::ActionSiteRegistrar4096));
}

// The evaluation registrar is the fallback, not a proven issuer: it is returned without a
// comparison, also for a null certificate.
AutoX509 ActionSiteRegistrar(X509* certificate) {
  AutoX509 registrar = ActionSiteRegistrarCertificate();
  if (SameIssuerAsSubject(certificate, registrar.Get()))
    return registrar;
  AutoX509 registrar4096 = ActionSiteRegistrar4096Certificate();
  if (SameIssuerAsSubject(certificate, registrar4096.Get()))
    return registrar4096;
  return ActionSiteRegistrarEvalCertificate();
}

// Here the evaluation registrar is compared too, so {false, false} means that no built-in
// registrar's subject is the issuer, or that the certificate is null.
std::pair<bool, bool> IsCertIssuedByActionSiteRegistrarAndIs4096(X509* certificate) {
  if (SameIssuerAsSubject(certificate, ActionSiteRegistrarCertificate().Get()) ||
      SameIssuerAsSubject(certificate, ActionSiteRegistrarEvalCertificate().Get()))
    return {true, false};
  if (SameIssuerAsSubject(certificate, ActionSiteRegistrar4096Certificate().Get()))
    return {true, true};
  return {false, false};
}
