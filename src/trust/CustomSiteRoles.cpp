/*
 * Decides whether a signer holds a role for one site, and builds the certificate extensions that
 * carry such roles. IsRoleAuthorized asks the policy about the signer's own chain first, then
 * tries the accompanying certificates as grants; a candidate passes subject, extension, grantor
 * and revocation tests before the policy has the last word. The policy may call back into
 * IsRoleAuthorized for a grantor or revoker, so the walk can nest. The registered extension types
 * are process-wide state, and code that makes or decodes a role extension calls Types first.
 */
#include "trust/CustomSiteRoles.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto/CertificateStore.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/PrivateObjects.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509RevocationStore.h"

namespace {

void* NewOctetString() {
  return CryptoLib::ASN1_OCTET_STRING_new();
}

void FreeOctetString(void* value) {
  if (value != nullptr)
    CryptoLib::ASN1_OCTET_STRING_free(static_cast<ASN1_OCTET_STRING*>(value));
}

// The target argument is ignored and null is passed on, so decoding yields a new object that the
// caller must free; GrantsRole does so through AutoASN1OctetString.
void* DecodeOctetString(void*, const unsigned char** in, long length) {
  return CryptoLib::d2i_ASN1_OCTET_STRING(nullptr, in, length);
}

int EncodeOctetString(const void* value, unsigned char** out) {
  return CryptoLib::i2d_ASN1_OCTET_STRING(static_cast<const ASN1_OCTET_STRING*>(value), out);
}

struct RoleExtensionTypes {
  X509V3_EXT_METHOD owner{};
  X509V3_EXT_METHOD user{};
  int ownerNID = 0;
  int userNID = 0;
};

std::atomic<unsigned> registrations{0};

int Register(X509V3_EXT_METHOD& method, int nid) {
  method.ext_nid = nid;
  method.ext_new = &NewOctetString;
  method.ext_free = &FreeOctetString;
  method.d2i = &DecodeOctetString;
  method.i2d = &EncodeOctetString;
  const int registered = RegisterX509ExtensionType(&method);
  registrations.fetch_add(1, std::memory_order_relaxed);
  return registered;
}

// Both types at once, once per process: gather threads verify custom sites side by side, and the library's
// table of extension methods has no lock against two additions. A refused registration throws out of
// call_once, which then lets the next caller try again.
const RoleExtensionTypes& Types() {
  // Static, because the library is given the addresses of the two methods and may look them up for
  // as long as the process runs.
  static RoleExtensionTypes types;
  static std::once_flag once;
  std::call_once(once, [] {
    // After a refusal of the second, the first is not added again.
    if (types.ownerNID == 0)
      types.ownerNID = Register(types.owner, QRNRoleCustomSiteOwnerNID());
    types.userNID = Register(types.user, QRNRoleCustomSiteUserNID());
  });
  return types;
}

X509* First(STACK_OF(X509) * chain) {
  return X509StackCount(chain) > 0 ? X509StackAt(chain, 0) : nullptr;
}

// Decides, for one check, whether a list that carries indirect revocations may withdraw a grant: its signer
// must chain to the role policy's store, have standing, and be let revoke the role.
class RolePolicyForwarder : public IndirectRevocationPolicy {
public:
  RolePolicyForwarder(const RoleAuthorizationPolicy& policy, const QRNRole& role, STACK_OF(X509) * chain,
                      STACK_OF(X509) * extra)
      : policy_(policy), role_(role), chain_(chain), extra_(extra) {}

  // False leaves the list without effect on the grant. Both stacks are local, so the policy gets
  // borrowed pointers that hold only during its call.
  bool IndirectRevocationIsAuthorized(X509* revoked, X509_CRL* crl) const override {
    AutoX509Stack supporting;
    AutoX509Stack revoker = VerifiedCarrierSignerChain(policy_.TrustedCertificates(), crl,
                                                       X509RevocationStore::The(), &supporting);
    if (revoker.Get() == nullptr)
      return false;
    if (!policy_.IdentityHasStanding(revoker.Get()))
      return false;
    return policy_.RoleRevocationIsAuthorized(
        {role_, chain_, extra_, revoked, crl, revoker.Get(), supporting.Get()});
  }

private:
  const RoleAuthorizationPolicy& policy_;
  const QRNRole& role_;
  STACK_OF(X509) * chain_;
  STACK_OF(X509) * extra_;
};

} // namespace

QRNRole::QRNRole(int type, const UStringRef<UTF8>& context) : type_(type), context_(context) {}

bool QRNRole::operator==(const QRNRole& other) const {
  const UStringRef<UTF8> a = context_.Ref();
  const UStringRef<UTF8> b = other.context_.Ref();
  return type_ == other.type_ && a.SizeInBytes() == b.SizeInBytes() &&
         (a.SizeInBytes() == 0 || std::memcmp(a.begin(), b.begin(), a.SizeInBytes()) == 0);
}

int QRNCustomSiteOwnerRoleExtension() {
  return Types().ownerNID;
}

int QRNCustomSiteUserRoleExtension() {
  return Types().userNID;
}

QRNRole CustomSiteOwnerRole(const UStringRef<UTF8>& site) {
  return QRNRole(QRNCustomSiteOwnerRoleExtension(), site);
}

QRNRole CustomSiteUserRole(const UStringRef<UTF8>& site) {
  return QRNRole(QRNCustomSiteUserRoleExtension(), site);
}

AutoX509Extension MakeRoleExtension(const QRNRole& role) {
  // A QRNRole can be constructed from a bare type number, so having a role does not prove that the
  // types are registered.
  Types();
  const UStringRef<UTF8> context = role.Context();
  AutoASN1OctetString value =
      NewASN1OctetString(ConstData(context.begin(), static_cast<uint32_t>(context.SizeInBytes())));
  return MakeX509Extension(role.Type(), false, value.Get());
}

void AddRoleExtension(X509* certificate, const QRNRole& role) {
  AutoX509Extension extension = MakeRoleExtension(role);
  AddExtension(certificate, extension.Get());
}

bool GrantsRole(X509* certificate, const QRNRole& role) {
  if (certificate == nullptr)
    return false;
  // Decoding goes through the registered method of the role's type.
  Types();
  const UStringRef<UTF8> context = role.Context();
  int position = -1;
  for (;;) {
    // The library resumes after position and updates it, so repeated extensions of one type are
    // visited in turn: with site names "a" and "b", the first call yields "a" and the second "b".
    // With a null position, a repeated extension would count as an error instead.
    void* decoded = CryptoLib::X509_get_ext_d2i(certificate, role.Type(), nullptr, &position);
    if (decoded == nullptr) {
      // No further match and a failed decode both end here; the thread's error queue is emptied so
      // that later library calls do not report this one's error.
      CryptoLib::ERR_clear_error();
      return false;
    }
    AutoASN1OctetString value(static_cast<ASN1_OCTET_STRING*>(decoded));
    if (CryptoLib::ASN1_STRING_type(value.Get()) != V_ASN1_OCTET_STRING)
      continue;
    const ConstData bytes = AsConstData(value.Get());
    if (bytes.Length() == context.SizeInBytes() &&
        (bytes.Length() == 0 || std::memcmp(bytes.Start(), context.begin(), bytes.Length()) == 0))
      return true;
  }
}

bool IsRoleAuthorized(const QRNRole& role, const RoleAuthorizationPolicy& policy, STACK_OF(X509) * chain,
                      STACK_OF(X509) * extra) {
  // Standing is tested outside the try blocks, so an exception from it reaches the caller. Further
  // down an exception only rules out one way to the role: if the first of three extra certificates
  // throws and the second is a valid grant, the answer is still true.
  if (!policy.IdentityHasStanding(chain))
    return false;
  try {
    if (policy.RoleDerivesFromIdentity(role, chain))
      return true;
  } catch (...) {
  }
  for (int i = 0; i < X509StackCount(extra); ++i) {
    try {
      if (IsRoleAuthorizedByCertificate(role, policy, chain, extra, X509StackAt(extra, i)))
        return true;
    } catch (...) {
    }
  }
  return false;
}

bool IsRoleAuthorizedByCertificate(const QRNRole& role, const RoleAuthorizationPolicy& policy,
                                   STACK_OF(X509) * chain, STACK_OF(X509) * extra, X509* grant) {
  X509* signer = First(chain);
  if (signer == nullptr || grant == nullptr)
    return false;
  if (CryptoLib::X509_NAME_cmp(CryptoLib::X509_get_subject_name(signer),
                               CryptoLib::X509_get_subject_name(grant)) != 0)
    return false;
  if (!GrantsRole(grant, role))
    return false;
  // A critical extension nobody here understands may restrict the grant in a way that would be ignored.
  CacheExtensions(grant);
  if ((CryptoLib::X509_get_extension_flags(grant) & EXFLAG_CRITICAL) != 0)
    return false;
  AutoX509Stack grantor = BuildAuthorizationGrantorChain(grant, extra, policy.TrustedCertificates());
  if (grantor.Get() == nullptr || !policy.IdentityHasStanding(grantor.Get()))
    return false;
  if (IsRoleGrantingCertificateIndirectlyRevoked(role, policy, chain, grant, extra))
    return false;
  return policy.RoleGrantIsAuthorized({role, chain, grant, grantor.Get(), extra});
}

bool IsAuthorizationGrantor(X509* grant, X509* candidate) {
  if (grant == nullptr || candidate == nullptr)
    return false;
  // X509_check_issued takes the issuer first. It compares names and key identifiers but verifies
  // no signature, hence the separate IsSignedBy below. The key-usage error can be let through
  // because the library raises it only after the names matched.
  const int issued = CryptoLib::X509_check_issued(candidate, grant);
  if (issued != X509_V_OK && issued != X509_V_ERR_KEYUSAGE_NO_CERTSIGN)
    return false;
  return IsSignedBy(grant, CryptoLib::X509_get0_pubkey(candidate));
}

X509* FindAuthorizationGrantor(X509* grant, STACK_OF(X509) * certificates) {
  for (int i = 0; i < X509StackCount(certificates); ++i) {
    X509* candidate = X509StackAt(certificates, i);
    try {
      if (IsAuthorizationGrantor(grant, candidate))
        return candidate;
    } catch (...) {
    }
  }
  return nullptr;
}

AutoX509Stack BuildAuthorizationGrantorChain(X509* grant, STACK_OF(X509) * certificates, X509_STORE* store) {
  X509* grantor = FindAuthorizationGrantor(grant, certificates);
  // The grant needs its own revocation test: the chain built below starts at the grantor, so
  // CheckRevocation does not see the grant.
  if (grantor == nullptr || X509RevocationStore::The().IsRevoked(grant, grantor))
    return AutoX509Stack();
  AutoX509Stack chain = BuildVerifiedChain(store, grantor, certificates, X509_PURPOSE_ANY);
  CheckRevocation(chain.Get(), X509RevocationStore::The());
  return chain;
}

bool IsRoleGrantingCertificateIndirectlyRevoked(const QRNRole& role, const RoleAuthorizationPolicy& policy,
                                                STACK_OF(X509) * chain, X509* grant, STACK_OF(X509) * extra) {
  // The forwarder is a temporary that holds references to these arguments; it lives until the call
  // returns and must not be kept beyond it.
  return X509RevocationStore::The().IsIndirectlyRevoked(grant,
                                                        RolePolicyForwarder(policy, role, chain, extra));
}

namespace CustomSiteRolesTesting {
unsigned RegistrationCount() {
  // Reads 2 after a complete registration. If the second type was refused once, this reads 1 until
  // a retry adds it, then 2, since the first is not added again.
  return registrations.load(std::memory_order_relaxed);
}
} // namespace CustomSiteRolesTesting
