#include "crypto/ClientAuthenticationCredentials.h"

#include "crypto/CryptoFunctions.h"
#include "crypto/Keys.h"

void DisposeX509_STOREHandle::Dispose(X509_STORE* store) const noexcept {
  AutoX509_STORE::DisposeX509Store(store);
}

void AutoX509_STORE::DisposeX509Store(X509_STORE* store) noexcept {
  if (store != nullptr)
    CryptoLib::X509_STORE_free(store);
}

AutoX509_STORE NewX509_STORE() {
  X509_STORE* store = CryptoLib::X509_STORE_new();
  if (store == nullptr)
    throw NewX509_STORE_Failed();
  return AutoX509_STORE(store);
}

void AddToX509_STORE(X509_STORE* store, X509* certificate) {
  if (CryptoLib::X509_STORE_add_cert(store, certificate) == 0)
    throw AddToX509_STORE_Failed();
}

void AddToX509_STORE(X509_STORE* store, X509_CRL* crl) {
  if (CryptoLib::X509_STORE_add_crl(store, crl) == 0)
    throw AddToX509_STORE_Failed();
}

AutoX509_STORE DuplicateX509_STORE(X509_STORE* source) {
  AutoX509_STORE store = NewX509_STORE();
  STACK_OF(X509_OBJECT)* objects = CryptoLib::X509_STORE_get0_objects(source);
  const int count =
      objects == nullptr ? 0 : CryptoLib::OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(objects));
  for (int i = 0; i < count; ++i) {
    auto* object =
        static_cast<X509_OBJECT*>(CryptoLib::OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(objects), i));
    switch (CryptoLib::X509_OBJECT_get_type(object)) {
    case X509_LU_X509:
      AddToX509_STORE(store, CryptoLib::X509_OBJECT_get0_X509(object));
      break;
    case X509_LU_CRL:
      AddToX509_STORE(store, CryptoLib::X509_OBJECT_get0_X509_CRL(object));
      break;
    default:
      throw AddToX509_STORE_Failed();
    }
  }
  if (CryptoLib::X509_STORE_set1_param(store, CryptoLib::X509_STORE_get0_param(source)) == 0)
    throw SetVerifyParamFailed();
  CryptoLib::X509_STORE_set_verify(store, CryptoLib::X509_STORE_get_verify(source));
  CryptoLib::X509_STORE_set_verify_cb(store, CryptoLib::X509_STORE_get_verify_cb(source));
  CryptoLib::X509_STORE_set_get_issuer(store, CryptoLib::X509_STORE_get_get_issuer(source));
  CryptoLib::X509_STORE_set_check_issued(store, CryptoLib::X509_STORE_get_check_issued(source));
  CryptoLib::X509_STORE_set_check_revocation(store, CryptoLib::X509_STORE_get_check_revocation(source));
  CryptoLib::X509_STORE_set_get_crl(store, CryptoLib::X509_STORE_get_get_crl(source));
  CryptoLib::X509_STORE_set_check_crl(store, CryptoLib::X509_STORE_get_check_crl(source));
  CryptoLib::X509_STORE_set_cert_crl(store, CryptoLib::X509_STORE_get_cert_crl(source));
  CryptoLib::X509_STORE_set_cleanup(store, CryptoLib::X509_STORE_get_cleanup(source));
  return store;
}

ClientAuthenticationCredentials::ClientAuthenticationCredentials(
    const ClientAuthenticationCredentials& other) {
  *this = other;
}

ClientAuthenticationCredentials&
ClientAuthenticationCredentials::operator=(const ClientAuthenticationCredentials& other) {
  if (&other == this)
    return *this;
  for (int i = 0; i < 4; ++i)
    flags[i] = other.flags[i];
  privateKey.Reset(DuplicatePrivateKey(other.privateKey).Release());
  certificate.Reset(DuplicateX509(other.certificate).Release());
  secondCertificate.Reset(DuplicateX509(other.secondCertificate).Release());
  store.Reset(other.store.Get() == nullptr ? nullptr : DuplicateX509_STORE(other.store).Release());
  return *this;
}

ClientAuthenticationCredentials::~ClientAuthenticationCredentials() {
  store.Reset();
  secondCertificate.Reset();
  certificate.Reset();
  privateKey.Reset();
}
