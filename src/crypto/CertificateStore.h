#pragma once

// Certificate stores beyond making and filling them (crypto/ClientAuthenticationCredentials.h): lookups,
// parameters, membership, verification contexts, the verify callback that forgives validity periods, and the
// chain verification that honours the equivalent CA subjects.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "crypto/ClientAuthenticationCredentials.h"
#include "crypto/OpenSSLError.h"
#include "crypto/X509Stack.h"
#include "crypto/X509VerifyErrors.h"

class AddLookupToX509StoreFailed : public OpenSSLError {};
class X509_STORE_CTX_init_Failed : public OpenSSLError {};
class NoTrustedCertificates : public OpenSSLError {};

// A certificate or a CRL by the object's type; any other type fails.
void AddToX509_STORE(X509_STORE* store, X509_OBJECT* object);
// For callers that cannot know whether the store has it already: AddToX509_STORE unless it is there.
void AddToX509_STOREIfNecessary(X509_STORE* store, X509* certificate);
X509_LOOKUP* AddLookupToX509Store(X509_STORE* store, X509_LOOKUP_METHOD* method);
// Copies the parameters.
void SetVerifyParam(X509_STORE* store, X509_VERIFY_PARAM* parameters);
// Whether the store's object list holds this certificate (found by subject, then compared whole); false for
// a null store or certificate.
bool X509_STOREContains(X509_STORE* store, X509* certificate);

// A verification context over a store, the certificate to verify and untrusted helpers; never copied.
class AutoX509_STORE_CTX {
public:
  AutoX509_STORE_CTX(X509_STORE* store, X509* certificate, STACK_OF(X509) * untrusted);
  AutoX509_STORE_CTX(const AutoX509_STORE_CTX&) = delete;
  AutoX509_STORE_CTX& operator=(const AutoX509_STORE_CTX&) = delete;
  ~AutoX509_STORE_CTX();
  X509_STORE_CTX* Get() const noexcept { return context_; }
  operator X509_STORE_CTX&() const noexcept { return *context_; } // NOLINT: implicit by design

private:
  X509_STORE_CTX* context_;
};

// Verify callback: forgives "not yet valid" and "expired" of certificates, nothing else.
extern "C" int IgnoreTimeErrorsWhenVerifying(int ok, X509_STORE_CTX* context);

// Throws the X509VerifyError class of the context's error.
void VerifyCertificates(X509_STORE_CTX& context);
// The verified chain, leaf first. Sets the store's object comparison to the equivalence-aware one for good,
// so a store handed in must not be in use on another thread meanwhile.
AutoX509Stack BuildVerifiedChain(X509_STORE* store, X509* certificate, STACK_OF(X509) * untrusted,
                                 int purpose);
