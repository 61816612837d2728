#pragma once

// Whom a masthead may be signed by. The registrar certificate in the signer's chain (owner, registrar, root)
// names the masthead's type; the reader says which types it accepts, and each type has its rule for the
// shape of the chain and for the names the owner certificate must share with the masthead's own header.

#include <openssl/x509.h>

#include <cstdint>
#include <utility>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "crypto/OpenSSLHolders.h"
#include "trust/MastheadHeaderSet.h"
#include "trust/MastheadTypes.h"
#include "trust/PKCS7SignaturePolicy.h"

class SignatureSet;

// No rule of the accepted masthead types authorises the signer's chain.
class UnacceptableMastheadType : public DebuggableException {};

// The texts the registrar's first common name starts with ("Site Registration" is matched whole).
ConstData EnterpriseSiteRegistrarName();
ConstData ActionSiteRegistrarName();
ConstData EvalActionSiteRegistrarName();
ConstData ConsumerSiteRegistrarName();
ConstData TestRegistrarName();

class CertificateChainAuthorizationPolicy {
public:
  virtual ~CertificateChainAuthorizationPolicy();
  // The chain leaf first.
  virtual bool IsCertificateChainAuthorized(STACK_OF(X509) * chain) const = 0;
};

// A rule that compares the owner with the masthead's own header, bound to it for each check.
class MastheadHeaderChainPolicy : public CertificateChainAuthorizationPolicy {
public:
  CertificateChainAuthorizationPolicy& operator()(const MastheadHeaderSet& headers) {
    headers_ = &headers;
    return *this;
  }

protected:
  const MastheadHeaderSet* headers_ = nullptr;
};

// Three or four certificates under "Site Registration"; the owner's gather URL, site name and organization
// are the header's, byte for byte (all of them may be empty).
class ConsumerMastheadSignaturePolicy : public MastheadHeaderChainPolicy {
public:
  bool IsCertificateChainAuthorized(STACK_OF(X509) * chain) const override;
  bool SiteRegistrarIsAuthorized(X509* registrar) const;
  bool SiteOwnerIsAuthorized(X509* owner) const;
};

// Exactly three certificates under an enterprise registrar; the owner's names are the header's, none of
// them empty, and its serial number is not 0.
class EnterpriseMastheadSignaturePolicy : public MastheadHeaderChainPolicy {
public:
  bool IsCertificateChainAuthorized(STACK_OF(X509) * chain) const override;
  bool SiteRegistrarIsAuthorized(X509* registrar) const;
  bool SiteOwnerIsAuthorized(X509* owner) const;
};

// Exactly three certificates under an action-site or evaluation registrar; the host of the header's gather
// URL is the owner's "Server:" value ignoring case, the owner has an organization and a serial number not 0.
class ActionMastheadSignaturePolicy : public MastheadHeaderChainPolicy {
public:
  bool IsCertificateChainAuthorized(STACK_OF(X509) * chain) const override;
  bool SiteRegistrarIsAuthorized(X509* registrar) const;
  bool SiteOwnerIsAuthorized(X509* owner) const;
};

// The built-in roots as trust anchors, time errors ignored, and the chain rules of the accepted types tried
// consumer, enterprise, action: the first that accepts wins, else UnacceptableMastheadType.
class MastheadSignaturePolicy : public PKCS7SignaturePolicy {
public:
  MastheadSignaturePolicy() = default;

  // The header set is filled by the same reading, before any signer is asked about; it must outlive the
  // policy's use. The older root is trusted only while "sha1" is an allowed signature digest.
  SignatureAcceptancePolicy& operator()(const MastheadHeaderSet& headers, const MastheadTypeSet& types);

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter& parameter) const override;

private:
  const MastheadHeaderSet* headers_ = nullptr;
  MastheadTypeSet types_ = 0;
};

// Of the first authorised signer whose registrar names a type: 1, 2 or 4; 0 when none does (a consumer
// masthead too).
MastheadType GetMastheadType(const SignatureSet& signatures);

// The built-in action-site registrars, parsed at each call.
AutoX509 ActionSiteRegistrarCertificate();
AutoX509 ActionSiteRegistrarEvalCertificate();
AutoX509 ActionSiteRegistrar4096Certificate();
// The built-in registrar whose subject is the certificate's issuer; the evaluation registrar when neither
// of the other two is.
AutoX509 ActionSiteRegistrar(X509* certificate);
// (issued by a built-in registrar, by the 4096-bit one).
std::pair<bool, bool> IsCertIssuedByActionSiteRegistrarAndIs4096(X509* certificate);
