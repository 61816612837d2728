#pragma once

// The process-wide store of revocation lists. Every list that reaches the relay in a signed message is
// offered to it; it keeps the newest list of each signer and answers whether a certificate is revoked,
// directly (a list its issuer's key signed) or indirectly (a body carried by a list that a policy accepts).
// Its whole content serialises to one byte string (the [1] SET OF form of crypto/X509CRL.h), which the
// revocation file keeps across restarts.
//
// Every operation holds the store's recursive lock for its whole run; the chain forms lock once per
// certificate.

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/OpenSSLHolders.h"
#include "crypto/X509CRL.h"
#include "platform/Mutex.h"

class CertificateRevoked : public DebuggableException {};
class CertificateIndirectlyRevoked : public DebuggableException {};

struct CRLWithKeyID {
  X509_CRL* crl = nullptr;                // in the store's list
  AUTHORITY_KEYID* keyID = nullptr;       // the store's; null in the unkeyed index
  mutable EVP_PKEY* verifiedBy = nullptr; // the last key the list verified with, one reference held
};

bool operator<(const CRLWithKeyID& a, const CRLWithKeyID& b);
bool operator<(const CRLWithKeyID& a, const ASN1_STRING* id);
bool operator<(const ASN1_STRING* id, const CRLWithKeyID& b);

class X509RevocationStore {
public:
  static X509RevocationStore& The();

  // OpenSSLNotInitialized before the crypto set-up.
  X509RevocationStore();
  X509RevocationStore(const X509RevocationStore&) = delete;
  X509RevocationStore& operator=(const X509RevocationStore&) = delete;
  ~X509RevocationStore();

  // Offers a copy of the list; the certificates (may be null) are more candidates for its signer.
  void Add(X509_CRL* crl, STACK_OF(X509) * certificates);
  bool IsRevoked(X509* certificate, X509* issuer) const;
  void CheckRevocation(X509* certificate, X509* issuer) const;
  bool IsIndirectlyRevoked(X509* certificate, const IndirectRevocationPolicy& policy) const;
  void CheckIndirectRevocation(X509* certificate, const IndirectRevocationPolicy& policy) const;
  // A copy of the newest list the issuer signed, or empty.
  AutoX509_CRL GetBestCRL(X509* issuer) const;
  AutoX509_CRLStack GetRevocationStack() const;
  bool IsEmpty() const;
  unsigned long WrittenSizeBound() const;
  std::string Write() const;
  // Less room than WrittenSizeBound ends the process.
  void Write(Buffer& out) const;
  // Replaces the whole content; ReadX509_CRLStackFailed leaves the store empty.
  void Read(ConstBuffer& in);
  void Clear();

private:
  using Range = std::pair<CRLWithKeyID*, CRLWithKeyID*>;
  using ConstRange = std::pair<const CRLWithKeyID*, const CRLWithKeyID*>;

  void Clear(const CriticalSectionTokenPL& token);
  void FreeAuthorityIDs() noexcept;
  void DeleteCRLs(CRLWithKeyID* first, CRLWithKeyID* last) noexcept;
  Range FindCRLsWithIDsMatching(const ASN1_STRING* id);
  ConstRange FindCRLsWithIDsMatching(const ASN1_STRING* id) const;
  bool SignedBy(X509* issuer, const CRLWithKeyID& entry) const;

  AutoX509_CRLStack crls_;
  std::vector<CRLWithKeyID> keyed_;
  std::vector<CRLWithKeyID> unkeyed_;
  IndirectRevocationIndex indirect_;
  CriticalSectionPL lock_;
};

// The store's Add, with the certificates as candidate signers, for every CRL the signed data of the message
// carries, in order; WrongPKCS7Type when the message is not signed data.
void StoreRevocations(PKCS7* p7, STACK_OF(X509) * certificates, X509RevocationStore& store);

// Chains leaf first: each certificate against the next, which issued it; fewer than two is never revoked.
bool IsRevoked(STACK_OF(X509) * chain, const X509RevocationStore& store);
void CheckRevocation(STACK_OF(X509) * chain, const X509RevocationStore& store);
// The verified chain, not revoked in the store, of the key that signed a list carrying indirect revocations,
// built from the list's supporting certificates to the trusted store; empty when the list brings none or none
// of them issued it. The supporting certificates are handed to `supporting` when it is given.
AutoX509Stack VerifiedCarrierSignerChain(X509_STORE* trusted, X509_CRL* crl, const X509RevocationStore& store,
                                         AutoX509Stack* supporting = nullptr);
// Any certificate of the chain, the last one included.
bool IsIndirectlyRevoked(STACK_OF(X509) * chain, const IndirectRevocationPolicy& policy,
                         const X509RevocationStore& store);
void CheckIndirectRevocation(STACK_OF(X509) * chain, const IndirectRevocationPolicy& policy,
                             const X509RevocationStore& store);
