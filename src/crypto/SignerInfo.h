#pragma once

// PKCS#7 signer infos made one at a time: the caller assembles the authenticated attributes, this signs
// their DER encoding with the signer's key and wraps the signature with the signer's issuer and serial
// number. Also raw signatures over a digest, and the DER form of signer infos.

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "crypto/OpenSSLError.h"
#include "crypto/SignedAttributes.h"

class CreatePKCS7_SIGNER_INFOFailed : public OpenSSLError {};
class SetSignerInfoFailed : public OpenSSLError {};
class PKCS7SignerInfoWrittenSizeBoundFailed : public OpenSSLError {};
class WritePKCS7SignerInfoFailed : public OpenSSLError {};
class ReadPKCS7SignerInfoFailed : public OpenSSLError {};
class MakeSignedHashFailed : public OpenSSLError {};
class VerifySignedHashFailed : public OpenSSLError {};

struct DisposePKCS7SignerInfoHandle {
  void Dispose(PKCS7_SIGNER_INFO* signer) const noexcept;
};

class AutoPKCS7SignerInfo : public Owned<PKCS7_SIGNER_INFO*, DisposePKCS7SignerInfoHandle> {
public:
  using Owned::Owned;
  static void DisposePKCS7SignerInfo(PKCS7_SIGNER_INFO* signer) noexcept;
};

// A digest context of its own, freed with the holder (the library keeps contexts on the heap).
class AutoEVP_MD_CTX {
public:
  AutoEVP_MD_CTX();
  AutoEVP_MD_CTX(const AutoEVP_MD_CTX&) = delete;
  AutoEVP_MD_CTX& operator=(const AutoEVP_MD_CTX&) = delete;
  ~AutoEVP_MD_CTX();
  EVP_MD_CTX* Get() const noexcept { return context_; }
  operator EVP_MD_CTX*() const noexcept { return context_; } // NOLINT: implicit by design

private:
  EVP_MD_CTX* context_;
};

AutoPKCS7SignerInfo CreatePKCS7_SIGNER_INFO();
// Refuses a key that is not the certificate's (CertificateDoesNotMatchPrivateKey) before filling anything.
void SetSignerInfo(PKCS7_SIGNER_INFO* signer, X509* certificate, EVP_PKEY* key, const EVP_MD* digest);
AutoPKCS7SignerInfo CreateSignerInfo(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);
// A complete signer info whose signature covers the DER form of the attributes, which it then holds.
AutoPKCS7SignerInfo SignAttributeStack(AutoX509AttributeStack attributes, X509* certificate, EVP_PKEY* key,
                                       const EVP_MD* digest);

unsigned long MaximumSignedHashSize(EVP_PKEY* key);
// Signs the digest of the data into the buffer at its cursor. A buffer with less free room than the key's
// largest signature fails before anything is digested, and is left unchanged.
void MakeSignedHash(Buffer& output, ConstData data, const EVP_MD* digest, EVP_PKEY* key);
// Returns only when the signature verifies.
void VerifySignedHash(ConstData data, ConstData signature, const EVP_MD* digest, EVP_PKEY* key);

unsigned long PKCS7SignerInfoWrittenSizeBound(PKCS7_SIGNER_INFO* signer);
// The buffer must have PKCS7SignerInfoWrittenSizeBound bytes free; less fails before anything is written.
void WritePKCS7SignerInfo(Buffer& buffer, PKCS7_SIGNER_INFO* signer);
// One signer info from the buffer's remaining bytes; the buffer moves past it.
AutoPKCS7SignerInfo ReadPKCS7SignerInfo(ConstBuffer& buffer);
