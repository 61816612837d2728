#pragma once

// Whether a signer whose signature verified may sign the document at hand. A policy owns the trust anchors
// of one kind of document, builds and verifies the signer's chain against them, refuses a chain that the
// process-wide revocation store revokes, and applies the document's own rule last. The concrete policies
// (masthead, custom site, file list) derive from PKCS7SignaturePolicy and live with their documents.

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "crypto/ClientAuthenticationCredentials.h"
#include "crypto/X509Stack.h"

// One verified signer of a signature set; the pointers are the set's.
struct X509Signer {
  X509* certificate = nullptr;
  STACK_OF(X509) * supportingStack = nullptr; // where the certificate was found; the untrusted intermediates
  PKCS7_SIGNER_INFO* signerInfo = nullptr;
};

// What the document rule is given; nothing is owned.
struct PKCS7SignaturePolicyParameter {
  X509* certificate = nullptr;
  STACK_OF(X509) * supportingStack = nullptr;
  PKCS7_SIGNER_INFO* signerInfo = nullptr;
  STACK_OF(X509) * chain = nullptr; // leaf first, root last
};

// Every policy a reader of signed documents is handed; a signature set acts only on PKCS7SignaturePolicy.
class SignatureAcceptancePolicy {
public:
  virtual ~SignatureAcceptancePolicy();
};

class PKCS7SignaturePolicy : public virtual SignatureAcceptancePolicy {
public:
  // An empty trusted store.
  PKCS7SignaturePolicy();
  PKCS7SignaturePolicy(const PKCS7SignaturePolicy& other);
  // The copy of the other's store is made first, so a failing copy leaves this policy as it was.
  PKCS7SignaturePolicy& operator=(const PKCS7SignaturePolicy& other);
  ~PKCS7SignaturePolicy() override;

  // Chains built later accept certificates that are expired or not yet valid.
  void IgnoreTimeErrors();
  // A new empty store that keeps the old one's verify callback (so IgnoreTimeErrors stays).
  void ClearTrustedCertificates();
  // Nothing when the store has it already; the store takes its own reference.
  void AddTrustedCertificate(X509* certificate);

  // CheckIntent, the chain, its revocation, CheckAuthorization, in that order; the chain (leaf first) or the
  // first step's exception.
  AutoX509Stack AuthorizeSigner(const X509Signer& signer) const;

protected:
  // The signer's certificate verified against the store for S/MIME signing, its supporting stack as untrusted
  // intermediates: the chain, leaf first, or the X509VerifyError of the failure; NoTrustedCertificates for a
  // null store.
  virtual AutoX509Stack BuildCertificateChain(X509_STORE* store, const X509Signer& signer) const;
  // A check of the signer info before any chain is built; throws to refuse. Nothing here.
  virtual void CheckIntent(PKCS7_SIGNER_INFO* signerInfo) const;
  // The document's rule; throws to refuse.
  virtual void CheckAuthorization(const PKCS7SignaturePolicyParameter& parameter) const = 0;

  X509_STORE* TrustedStore() const noexcept { return trusted_.Get(); }

private:
  AutoX509_STORE trusted_;
};
