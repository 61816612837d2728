#include "trust/PKCS7SignaturePolicy.h"

#include <mutex>
#include <utility>

#include "crypto/CertificateStore.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/X509Extensions.h"
#include "crypto/X509RevocationStore.h"
#include "crypto/X509VerifyErrors.h"
#include "text/Exceptions.h"

namespace {

template <int... I>
void RegisterVerifyErrors(std::integer_sequence<int, I...>) {
  (RegisterExceptionCopier<X509VerifyError<I + 2>>(), ...);
}

// A refusal is recorded by the signature set and may be thrown again elsewhere: each class the chain step
// raises keeps its type in the copy. The generic class goes first, so the later, exact copiers win.
void RegisterChainErrorCopiers() {
  static const bool done = [] {
    RegisterExceptionCopier<X509VerifyGenericError>();
    RegisterVerifyErrors(std::make_integer_sequence<int, 31>());
    RegisterExceptionCopier<X509VerifyError<50>>();
    RegisterExceptionCopier<NoTrustedCertificates>();
    RegisterExceptionCopier<CertificateRevoked>();
    return true;
  }();
  (void)done;
}

} // namespace

SignatureAcceptancePolicy::~SignatureAcceptancePolicy() = default;

PKCS7SignaturePolicy::PKCS7SignaturePolicy() : trusted_(NewX509_STORE()) {}

PKCS7SignaturePolicy::PKCS7SignaturePolicy(const PKCS7SignaturePolicy& other)
    : SignatureAcceptancePolicy(other), trusted_(DuplicateX509_STORE(other.trusted_.Get())) {}

PKCS7SignaturePolicy& PKCS7SignaturePolicy::operator=(const PKCS7SignaturePolicy& other) {
  if (this != &other) {
    AutoX509_STORE copy = DuplicateX509_STORE(other.trusted_.Get());
    trusted_ = std::move(copy);
  }
  return *this;
}

PKCS7SignaturePolicy::~PKCS7SignaturePolicy() = default;

void PKCS7SignaturePolicy::IgnoreTimeErrors() {
  CryptoLib::X509_STORE_set_verify_cb(trusted_.Get(), &IgnoreTimeErrorsWhenVerifying);
}

void PKCS7SignaturePolicy::ClearTrustedCertificates() {
  AutoX509_STORE fresh = NewX509_STORE();
  CryptoLib::X509_STORE_set_verify_cb(fresh.Get(), CryptoLib::X509_STORE_get_verify_cb(trusted_.Get()));
  trusted_ = std::move(fresh);
}

void PKCS7SignaturePolicy::AddTrustedCertificate(X509* certificate) {
  // Anchors are shared by the policies of several threads. The library fills a certificate's extension cache
  // on first use and may fill it again on another thread meanwhile, freeing what that one reads: filled now,
  // before any chain is built over it, and by one thread at a time, it is only read.
  if (certificate != nullptr) {
    static std::mutex filling;
    std::scoped_lock guard(filling);
    CacheExtensions(certificate);
  }
  AddToX509_STOREIfNecessary(trusted_.Get(), certificate);
}

AutoX509Stack PKCS7SignaturePolicy::AuthorizeSigner(const X509Signer& signer) const {
  RegisterChainErrorCopiers();
  CheckIntent(signer.signerInfo);
  AutoX509Stack chain = BuildCertificateChain(trusted_.Get(), signer);
  CheckRevocation(chain.Get(), X509RevocationStore::The());
  CheckAuthorization({signer.certificate, signer.supportingStack, signer.signerInfo, chain.Get()});
  return chain;
}

AutoX509Stack PKCS7SignaturePolicy::BuildCertificateChain(X509_STORE* store, const X509Signer& signer) const {
  if (store == nullptr)
    throw NoTrustedCertificates();
  AutoX509_STORE_CTX context(store, signer.certificate, signer.supportingStack);
  CryptoLib::X509_STORE_CTX_set_purpose(context.Get(), X509_PURPOSE_SMIME_SIGN);
  VerifyCertificates(context);
  AutoX509Stack chain(CryptoLib::X509_STORE_CTX_get1_chain(context.Get()));
  if (chain.Get() == nullptr)
    throw X509VerifyGenericError(X509_V_ERR_UNSPECIFIED);
  return chain;
}

void PKCS7SignaturePolicy::CheckIntent(PKCS7_SIGNER_INFO*) const {}
