#include "crypto/X509Certificate.h"

#include "crypto/CryptoFunctions.h"

AutoX509 CreateX509() {
  AutoX509 certificate(CryptoLib::X509_new());
  if (certificate.Get() == nullptr)
    throw CreateX509Failed();
  return certificate;
}

AutoX509 DuplicateX509(X509* certificate) {
  if (certificate == nullptr)
    return AutoX509();
  AutoX509 copy(CryptoLib::X509_dup(certificate));
  if (copy.Get() == nullptr)
    throw DuplicateX509_Failed();
  return copy;
}

void SetSerialNumber(X509* certificate, ASN1_INTEGER* serial) {
  if (CryptoLib::X509_set_serialNumber(certificate, serial) == 0)
    throw SetX509SerialNumber_Failed();
}

void SetIssuerName(X509* certificate, X509_NAME* name) {
  if (CryptoLib::X509_set_issuer_name(certificate, name) == 0)
    throw SetX509IssuerName_Failed();
}

void SetSubjectName(X509* certificate, X509_NAME* name) {
  if (CryptoLib::X509_set_subject_name(certificate, name) == 0)
    throw SetX509SubjectName_Failed();
}

void SetNotBefore(X509* certificate, ASN1_TIME* time) {
  if (CryptoLib::X509_set1_notBefore(certificate, time) == 0)
    throw SetX509NotBefore_Failed();
}

void SetNotAfter(X509* certificate, ASN1_TIME* time) {
  if (CryptoLib::X509_set1_notAfter(certificate, time) == 0)
    throw SetX509NotAfter_Failed();
}

void SetPublicKey(X509* certificate, EVP_PKEY* key) {
  if (CryptoLib::X509_set_pubkey(certificate, key) == 0)
    throw SetX509PublicKey_Failed();
}

void Sign(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  // The answer is the signature's length, 0 on failure.
  if (CryptoLib::X509_sign(certificate, key, digest) == 0)
    throw SignX509_Failed();
}

int32_t RandomSerialNumber() {
  unsigned char bytes[4];
  if (CryptoLib::RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1)
    throw RandomSerialNumberFailed();
  const uint32_t value = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
                         uint32_t(bytes[3]);
  return static_cast<int32_t>(value);
}
