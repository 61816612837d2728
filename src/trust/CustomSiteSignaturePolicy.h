#pragma once

// The signature policy of a custom site's file list. Belonging to the site's owner is not enough here: the
// signer must hold a role for the site, the owner role or (where the caller admits it) the user role, by its
// own chain (the owner itself, or one of its administrators) or through a grant certificate sent with the
// signature (trust/CustomSiteRoles.h). The trusted keys are those the site's masthead was signed under.

#include <openssl/x509.h>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "trust/CustomSiteRoles.h"
#include "trust/PKCS7SignaturePolicy.h"

class PKCS7SignatureSet;

class CustomSiteCertificateChainIsUnauthorized : public DebuggableException {};

// Standing comes from the masthead: a chain of 3 or 4 whose owner is the owner of an authorised masthead
// signer. The owner role belongs to the owner itself and its administrators; both may grant and withdraw
// either role, and a holder of a granted owner role may grant and withdraw the user role.
class CustomSiteRoleAuthorizationPolicy : public RoleAuthorizationPolicy {
public:
  // Neither is owned; both outlive the policy.
  CustomSiteRoleAuthorizationPolicy(const PKCS7SignatureSet& mastheadSignatures, X509_STORE* store);

  X509_STORE* TrustedCertificates() const override { return store_; }
  bool IdentityHasStanding(STACK_OF(X509) * chain) const override;
  bool RoleDerivesFromIdentity(const QRNRole& role, STACK_OF(X509) * chain) const override;
  bool RoleGrantIsAuthorized(const RoleAuthorizationParameter& parameter) const override;
  bool RoleRevocationIsAuthorized(const RoleRevocationParameter& parameter) const override;

private:
  bool MayHandOut(const QRNRole& role, STACK_OF(X509) * chain, STACK_OF(X509) * accompanying) const;

  const PKCS7SignatureSet* signatures_;
  X509_STORE* store_;
};

class CustomSiteSignaturePolicy : public PKCS7SignaturePolicy {
public:
  enum CustomSiteSignerType {
    kOwner = 0,       // the owner role
    kOwnerOrUser = 1, // the owner role or the user role
  };

  // Trusts the root, registrar and owner of every authorised masthead signer; time errors are forgiven.
  // The set is not owned and outlives the policy.
  CustomSiteSignaturePolicy(const PKCS7SignatureSet& mastheadSignatures, const UStringRef<UTF8>& site,
                            CustomSiteSignerType type);
  ~CustomSiteSignaturePolicy() override;

protected:
  AutoX509Stack BuildCertificateChain(X509_STORE* store, const X509Signer& signer) const override;
  // A present intended-site attribute must name this site; an absent one passes.
  void CheckIntent(PKCS7_SIGNER_INFO* signerInfo) const override;
  void CheckAuthorization(const PKCS7SignaturePolicyParameter& parameter) const override;

private:
  const PKCS7SignatureSet* signatures_;
  CopiedUString<UTF8> site_;
  CustomSiteSignerType type_;
  // The signer under test: set by BuildCertificateChain, read by CheckAuthorization of the same signer.
  mutable STACK_OF(X509) * extra_ = nullptr;
};
