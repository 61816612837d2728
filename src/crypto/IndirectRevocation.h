#pragma once

// Indirect revocation: a list signed by a key the deployment trusts carries, in extensions of our own, the
// bodies (TBSCertList) of other issuers' lists. The revocation store indexes those bodies by their issuer
// name and asks a policy whether the carrying list may revoke a certificate.
//
// The library no longer reads the fields of a bare body, so a body is held as a list object decoded from
// the body wrapped in a CertificateList with an empty signature; the list accessors read it, and its
// signature is never checked (the carrying list's signature covers it).
//
// The index has no lock: the revocation store calls it under its own.

#include <openssl/x509.h>

#include <vector>

#include "core/Holders.h"
#include "crypto/OpenSSLError.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Extensions.h"

class GetQRNIndirectRevocationFailed : public OpenSSLError {};

struct DisposeX509_CRL_INFOHandle {
  void Dispose(X509_CRL* body) const noexcept;
};

// The single owner of one embedded body.
class AutoX509_CRL_INFO : public Owned<X509_CRL*, DisposeX509_CRL_INFOHandle> {
public:
  using Owned::Owned;
};

class IndirectRevocationPolicy {
public:
  virtual ~IndirectRevocationPolicy() = default;
  // Whether that carrying list may revoke that certificate.
  virtual bool IndirectRevocationIsAuthorized(X509* certificate, X509_CRL* crl) const = 0;
};

// True when the body (or list) has an entry of that serial number (the first such entry counts) and
// neither the body nor that entry carries a critical extension.
bool RevokesSerialNumber(X509_CRL* body, ASN1_INTEGER* serial);

// The NID of the indirect-revocation extension, its type registered on the first call.
int QRNIndirectRevocationExtension();
AutoX509Extension MakeQRNIndirectRevocationExtension(X509_CRL* body);
void AddQRNIndirectRevocationExtension(X509_CRL* crl, X509_CRL* body);
void DeleteQRNIndirectRevocationExtensions(X509_CRL* crl);
// The body of the first / next indirect-revocation extension after the position, which moves to it; empty
// when there is none or it does not decode. GetQRNIndirectRevocationFailed for a null list.
AutoX509_CRL_INFO GetFirstQRNIndirectRevocation(X509_CRL* crl, int& position);
AutoX509_CRL_INFO GetNextQRNIndirectRevocation(X509_CRL* crl, int& position);

// The encoded TBSCertList of a body (or list); empty when it cannot be encoded.
std::vector<unsigned char> EncodeCRLBody(X509_CRL* body);
// A body decoded from an encoded TBSCertList; empty when it does not decode.
AutoX509_CRL_INFO DecodeCRLBody(const unsigned char* der, long length);

class IndirectRevocationIndex {
public:
  IndirectRevocationIndex() = default;
  IndirectRevocationIndex(const IndirectRevocationIndex&) = delete;
  IndirectRevocationIndex& operator=(const IndirectRevocationIndex&) = delete;
  ~IndirectRevocationIndex() { Clear(); }

  void Clear() noexcept;
  // Every body the list carries; they refer to the list, which must outlive them here.
  void AddIndirectRevocations(X509_CRL* crl);
  // Every entry of that very list object.
  void RemoveIndirectRevocations(X509_CRL* crl) noexcept;
  bool IsIndirectlyRevoked(X509* certificate, const IndirectRevocationPolicy& policy) const;
  std::size_t Size() const noexcept { return entries_.size(); }

private:
  struct Entry {
    X509_CRL* crl;  // the carrying list, the store's
    X509_CRL* body; // ours
  };
  std::vector<Entry> entries_;
};
