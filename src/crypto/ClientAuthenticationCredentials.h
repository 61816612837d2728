#pragma once

// A client's TLS credentials held as crypto-library objects: private key, certificate, a second certificate,
// a certificate store and four flag bytes. Copies are independent: key and certificates are duplicated, the
// store rebuilt with the same content.

#include <openssl/x509_vfy.h>

#include <cstdint>

#include "core/Holders.h"
#include "crypto/OpenSSLError.h"
#include "crypto/OpenSSLHolders.h"
#include "crypto/X509Certificate.h"

struct DisposeX509_STOREHandle {
  void Dispose(X509_STORE* store) const noexcept;
};

class AutoX509_STORE : public Owned<X509_STORE*, DisposeX509_STOREHandle> {
public:
  using Owned::Owned;
  static void DisposeX509Store(X509_STORE* store) noexcept;
};

class NewX509_STORE_Failed : public OpenSSLError {};
class AddToX509_STORE_Failed : public OpenSSLError {};
class SetVerifyParamFailed : public OpenSSLError {};

AutoX509_STORE NewX509_STORE();
// The store takes its own reference; a certificate already present fails.
void AddToX509_STORE(X509_STORE* store, X509* certificate);
void AddToX509_STORE(X509_STORE* store, X509_CRL* crl);
// Certificates, CRLs, verification parameters and callbacks of the source in a new store (objects shared by
// reference count). The library gives no access to a store's lookups or extra data: a copy has neither.
AutoX509_STORE DuplicateX509_STORE(X509_STORE* source);

class ClientAuthenticationCredentials {
public:
  // Every holder null, every flag 0.
  ClientAuthenticationCredentials() = default;
  ClientAuthenticationCredentials(const ClientAuthenticationCredentials& other);
  // Flags first, then key, certificate, second certificate and store, each replaced right after its copy was
  // made; a copy that fails throws its OpenSSLError and leaves that member and the later ones as they were.
  ClientAuthenticationCredentials& operator=(const ClientAuthenticationCredentials& other);
  // Releases the store, the second certificate, the certificate and the key, in that order.
  ~ClientAuthenticationCredentials();

  AutoEVP_PKEY privateKey;
  AutoX509 certificate;
  AutoX509 secondCertificate;
  AutoX509_STORE store;
  uint8_t flags[4] = {0, 0, 0, 0};
};
