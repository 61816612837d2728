#pragma once

// Roles: what a signer may do for one custom site, beyond belonging to the site's owner. A role is held
// through the signer's own chain (the policy says which chains imply which roles) or granted by a grant
// certificate: a certificate of the signer's subject that carries the role's extension and was issued and
// signed by someone the policy lets hand out that role. Grants can be withdrawn by indirect-revocation lists
// whose signer the policy lets revoke the role.
//
// Everything here runs for one verification on the caller's thread, except the registration of the two role
// extension types, which happens once per process under a once-flag (gather threads meet here at once).

#include <openssl/x509.h>

#include "core/Text.h"
#include "core/UString.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Extensions.h"
#include "crypto/X509Stack.h"

// A role type (the NID of its certificate extension) and its context (for the custom-site roles, the
// site's name). Equal when both are, the contexts byte for byte.
class QRNRole {
public:
  QRNRole(int type, const UStringRef<UTF8>& context);
  int Type() const noexcept { return type_; }
  UStringRef<UTF8> Context() const { return context_.Ref(); }
  bool operator==(const QRNRole& other) const;

private:
  int type_;
  CopiedUString<UTF8> context_;
};

// The NIDs of the two role extensions, both types registered with the library on the first call of either.
int QRNCustomSiteOwnerRoleExtension();
int QRNCustomSiteUserRoleExtension();
QRNRole CustomSiteOwnerRole(const UStringRef<UTF8>& site);
QRNRole CustomSiteUserRole(const UStringRef<UTF8>& site);

// A non-critical extension of the role's type whose value is an OCTET STRING of the context's bytes.
AutoX509Extension MakeRoleExtension(const QRNRole& role);
void AddRoleExtension(X509* certificate, const QRNRole& role);
// Whether one of the certificate's extensions of the role's type names the role's context. The walk stops
// at the first one that does not decode; false for null.
bool GrantsRole(X509* certificate, const QRNRole& role);

// Nothing is owned.
struct RoleAuthorizationParameter {
  const QRNRole& role;
  STACK_OF(X509) * chain;        // the signer's, leaf first
  X509* grant;                   // the grant certificate
  STACK_OF(X509) * grantorChain; // verified, leaf first
  STACK_OF(X509) * extra;        // the certificates carried with the signature
};

struct RoleRevocationParameter {
  const QRNRole& role;
  STACK_OF(X509) * chain;
  STACK_OF(X509) * extra;
  X509* revoked;                 // the grant certificate the list names
  X509_CRL* crl;                 // the carrying list
  STACK_OF(X509) * revokerChain; // verified, leaf first
  STACK_OF(X509) * supporting;   // the certificates the list carries
};

// Who may hold, grant and revoke which role. Never deleted through this interface.
class RoleAuthorizationPolicy {
public:
  // The store grantor and revoker chains are built against.
  virtual X509_STORE* TrustedCertificates() const = 0;
  // Whether the chain's holder may hold or hand out roles at all.
  virtual bool IdentityHasStanding(STACK_OF(X509) * chain) const = 0;
  // Whether the chain holds the role by itself.
  virtual bool RoleDerivesFromIdentity(const QRNRole& role, STACK_OF(X509) * chain) const = 0;
  virtual bool RoleGrantIsAuthorized(const RoleAuthorizationParameter& parameter) const = 0;
  virtual bool RoleRevocationIsAuthorized(const RoleRevocationParameter& parameter) const = 0;

protected:
  RoleAuthorizationPolicy() = default;
  RoleAuthorizationPolicy(const RoleAuthorizationPolicy&) = default;
  RoleAuthorizationPolicy& operator=(const RoleAuthorizationPolicy&) = default;
  ~RoleAuthorizationPolicy() = default;
};

// The chain holds the role by itself or through one of the extra certificates as a grant. An exception
// while the role is derived, or while one grant is examined, counts as "no".
bool IsRoleAuthorized(const QRNRole& role, const RoleAuthorizationPolicy& policy, STACK_OF(X509) * chain,
                      STACK_OF(X509) * extra);
// The grant is of the signer's subject, names the role, has no critical extension the library does not
// know, comes from a grantor with standing, is not withdrawn, and the policy lets that grantor grant it.
bool IsRoleAuthorizedByCertificate(const QRNRole& role, const RoleAuthorizationPolicy& policy,
                                   STACK_OF(X509) * chain, STACK_OF(X509) * extra, X509* grant);
// The candidate issued the grant and its key signed it. A candidate whose key usage lacks certificate
// signing still counts: grants are issued by signing certificates.
bool IsAuthorizationGrantor(X509* grant, X509* candidate);
// The first grantor among the certificates (borrowed), or null.
X509* FindAuthorizationGrantor(X509* grant, STACK_OF(X509) * certificates);
// The grantor's verified chain (any purpose), none of it revoked; null when there is no grantor or the
// process-wide store revokes the grant directly. Verification and revocation errors pass.
AutoX509Stack BuildAuthorizationGrantorChain(X509* grant, STACK_OF(X509) * certificates, X509_STORE* store);
// Whether an indirect-revocation list whose signer the policy lets revoke the role withdraws the grant.
bool IsRoleGrantingCertificateIndirectlyRevoked(const QRNRole& role, const RoleAuthorizationPolicy& policy,
                                                STACK_OF(X509) * chain, X509* grant, STACK_OF(X509) * extra);

namespace CustomSiteRolesTesting {
// How many role extension types this process has registered with the library.
unsigned RegistrationCount();
} // namespace CustomSiteRolesTesting
