/*
 * Applies the role rules to a custom site's signer, with the owner and its administrators at the
 * top. CheckAuthorization wraps the masthead's signatures and the trusted store in a
 * CustomSiteRoleAuthorizationPolicy and hands it to IsRoleAuthorized, which calls back for
 * standing, derived roles, grants and revocations. BuildCertificateChain must run before it for
 * the same signer, since it leaves the accompanying certificates in extra_.
 */
#include "trust/CustomSiteSignaturePolicy.h"

#include "crypto/CertificateStore.h"
#include "crypto/SignedAttributes.h"
#include "text/Exceptions.h"
#include "trust/CertificateFields.h"
#include "trust/PKCS7SignatureSet.h"

namespace {

// The site owner itself, or one of its administrators.
bool HasOwnerStanding(STACK_OF(X509) * chain) {
  // The length tells the holder: 3 is owner, registrar and root; 4 has an operator's certificate
  // in front, which counts only for an administrator. The link to the masthead is not tested here;
  // callers get here after IdentityHasStanding.
  const int count = X509StackCount(chain);
  return count == 3 || (count == 4 && IsAdministrator(X509StackAt(chain, 0)));
}

} // namespace

CustomSiteRoleAuthorizationPolicy::CustomSiteRoleAuthorizationPolicy(
    const PKCS7SignatureSet& mastheadSignatures, X509_STORE* store)
    : signatures_(&mastheadSignatures), store_(store) {}

bool CustomSiteRoleAuthorizationPolicy::IdentityHasStanding(STACK_OF(X509) * chain) const {
  return IsCertificateAuthorizedToPublish(*signatures_, chain);
}

bool CustomSiteRoleAuthorizationPolicy::RoleDerivesFromIdentity(const QRNRole& role,
                                                                STACK_OF(X509) * chain) const {
  // Comparing with roles built from the same context leaves only the type to decide.
  const bool customSiteRole =
      role == CustomSiteOwnerRole(role.Context()) || role == CustomSiteUserRole(role.Context());
  return customSiteRole && HasOwnerStanding(chain);
}

bool CustomSiteRoleAuthorizationPolicy::MayHandOut(const QRNRole& role, STACK_OF(X509) * chain,
                                                   STACK_OF(X509) * accompanying) const {
  const QRNRole owner = CustomSiteOwnerRole(role.Context());
  if (role == owner)
    return HasOwnerStanding(chain);
  // The nesting ends here: a user role may rest on a granted owner role, but that grant comes back
  // with the owner role and returns above on the chain alone.
  if (role == CustomSiteUserRole(role.Context()))
    return HasOwnerStanding(chain) ||
           IsRoleAuthorized(owner, CustomSiteRoleAuthorizationPolicy(*signatures_, store_), chain,
                            accompanying);
  return false;
}

bool CustomSiteRoleAuthorizationPolicy::RoleGrantIsAuthorized(
    const RoleAuthorizationParameter& parameter) const {
  return MayHandOut(parameter.role, parameter.grantorChain, parameter.extra);
}

bool CustomSiteRoleAuthorizationPolicy::RoleRevocationIsAuthorized(
    const RoleRevocationParameter& parameter) const {
  // The certificates come from the list itself, not from the signature, so a revoker that relies
  // on a granted owner role needs its grant carried in the list.
  return MayHandOut(parameter.role, parameter.revokerChain, parameter.supporting);
}

CustomSiteSignaturePolicy::CustomSiteSignaturePolicy(const PKCS7SignatureSet& mastheadSignatures,
                                                     const UStringRef<UTF8>& site, CustomSiteSignerType type)
    : signatures_(&mastheadSignatures), site_(site), type_(type) {
  for (uint32_t i = 0; i < mastheadSignatures.AuthorizedSignerCount(); ++i) {
    STACK_OF(X509)* chain = mastheadSignatures.AuthorizedSigner(i);
    AddTrustedCertificate(RootCertificate(chain));
    AddTrustedCertificate(RegistrarCertificate(chain));
    AddTrustedCertificate(OwnerCertificate(chain));
  }
  IgnoreTimeErrors();
}

CustomSiteSignaturePolicy::~CustomSiteSignaturePolicy() = default;

AutoX509Stack CustomSiteSignaturePolicy::BuildCertificateChain(X509_STORE* store,
                                                               const X509Signer& signer) const {
  extra_ = signer.supportingStack;
  return BuildVerifiedChain(store, signer.certificate, signer.supportingStack, X509_PURPOSE_SMIME_SIGN);
}

void CustomSiteSignaturePolicy::CheckIntent(PKCS7_SIGNER_INFO* signerInfo) const {
  CheckQRNIntendedSite(signerInfo, site_.Ref(), false);
}

void CustomSiteSignaturePolicy::CheckAuthorization(const PKCS7SignaturePolicyParameter& parameter) const {
  RegisterExceptionCopier<CustomSiteCertificateChainIsUnauthorized>();
  const CustomSiteRoleAuthorizationPolicy roles(*signatures_, TrustedStore());
  bool authorised = IsRoleAuthorized(CustomSiteOwnerRole(site_.Ref()), roles, parameter.chain, extra_);
  // The owner role satisfies both signer types; the user role is tried only when the first answer
  // was no and the type admits it.
  if (!authorised && type_ == kOwnerOrUser)
    authorised = IsRoleAuthorized(CustomSiteUserRole(site_.Ref()), roles, parameter.chain, extra_);
  if (!authorised)
    throw CustomSiteCertificateChainIsUnauthorized();
}
