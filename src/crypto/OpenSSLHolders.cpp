/*
 * Routes the owners' disposal of certificates and keys to the library's free functions, skipping
 * null so that an empty holder makes no library call.
 */
#include "crypto/OpenSSLHolders.h"

#include "crypto/CryptoFunctions.h"

void DisposeX509Handle::Dispose(X509* certificate) const noexcept {
  AutoX509::DisposeX509(certificate);
}
void DisposeEVP_PKEYHandle::Dispose(EVP_PKEY* key) const noexcept {
  AutoEVP_PKEY::DisposeEVP_PKEY(key);
}

void AutoX509::DisposeX509(X509* certificate) noexcept {
  if (certificate != nullptr)
    CryptoLib::X509_free(certificate);
}

void AutoEVP_PKEY::DisposeEVP_PKEY(EVP_PKEY* key) noexcept {
  if (key != nullptr)
    CryptoLib::EVP_PKEY_free(key);
}
