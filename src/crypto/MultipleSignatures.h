#pragma once

// The multiple-signatures attribute: a signer info names each other signer info of the same message (its
// digest and signature algorithms and a digest of its signed attributes), so that the stronger of two
// signatures by one signer cannot be stripped to leave the weaker alone. The attribute's value is an OCTET
// STRING holding
//   SEQUENCE { digestAlgorithm, signatureAlgorithm, OCTET STRING { SEQUENCE { hashAlgorithm, OCTET STRING hex
//   } } }
// where hex is the signed-attributes digest in lower-case hexadecimal text.

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "core/Holders.h"
#include "crypto/ASN1Values.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "crypto/OpenSSLError.h"
#include "crypto/SignedAttributes.h"

class NewPKCS7MultipleSignaturesAttributeFailed : public OpenSSLError {};
// Copyable to another thread (registered before the first throw).
class DeserializePKCS7MultipleSignaturesAttributeFailed : public OpenSSLError {};
class VerifyMultiSignaturesFailed : public OpenSSLError {};

struct pkcs7_signed_attrs_hash_st {
  X509_ALGOR* hashAlgorithm = nullptr;
  ASN1_OCTET_STRING* hash = nullptr;
};
using PKCS7_SIGNED_ATTRS_HASH = pkcs7_signed_attrs_hash_st;

struct pkcs7_multiple_signatures_st {
  X509_ALGOR* digestAlgorithm = nullptr;
  X509_ALGOR* signatureAlgorithm = nullptr;
  PKCS7_SIGNED_ATTRS_HASH* signedAttrsHash = nullptr;
};
using PKCS7_MULTIPLE_SIGNATURES = pkcs7_multiple_signatures_st;

struct DisposePKCS7MultipleSignaturesHandle {
  void Dispose(PKCS7_MULTIPLE_SIGNATURES* record) const noexcept;
};

// The one owner of a record and everything it points to.
class AutoPKCS7MultipleSignaturesAttribute
    : public Owned<PKCS7_MULTIPLE_SIGNATURES*, DisposePKCS7MultipleSignaturesHandle> {
public:
  using Owned::Owned;
  static void DisposePKCS7MultipleSignaturesAttribute(PKCS7_MULTIPLE_SIGNATURES* record) noexcept;
};

// The attribute's type, id-smime-aa 28: the NID the library reports for that identifier (added to its tables
// on the first call when it does not know it), the same on every thread.
int MultipleSignaturesNID();

// Empty, with its hash record.
AutoPKCS7MultipleSignaturesAttribute NewPKCS7MultipleSignaturesAttribute();
// Names another signer info: its digest and signature algorithm NIDs, and the digest of its signed
// attributes (by this signer's digest algorithm).
AutoPKCS7MultipleSignaturesAttribute NewPKCS7MultipleSignaturesAttribute(const OpenSSLHashValue& hash,
                                                                         long digestNID, long signatureNID);
// The DER of the outer SEQUENCE as an octet string's content.
AutoASN1OctetString SerializePKCS7MultipleSignaturesAttribute(const PKCS7_MULTIPLE_SIGNATURES* record);
AutoPKCS7MultipleSignaturesAttribute DeserializePKCS7MultipleSignaturesAttribute(const ASN1_STRING* value);
AutoX509Attribute MakeX509Attribute(const PKCS7_MULTIPLE_SIGNATURES* record);

// The DER of the signed attributes without the multiple-signatures ones, pushed through the hash set made
// ready for the algorithms (a fresh set).
void HashAttributesForMultiSignature(STACK_OF(X509_ATTRIBUTE) * attributes, HashSet& hashSet,
                                     const HashAlgorithmSet& algorithms);

// Whether other is the signer info the record names: signed by the same subject (equivalent subjects
// count) as signer, with the record's two algorithms. The signature algorithm is the one other holds, or
// rsaEncryption when other's certificate has an RSA key.
bool MultiSignatureMatches(PKCS7_SIGNER_INFO* signer, const PKCS7_MULTIPLE_SIGNATURES* record,
                           PKCS7_SIGNER_INFO* other, STACK_OF(X509) * certificates);
// Whether the first signer info the record names has exactly the recorded signed attributes.
bool VerifyMultiSignature(STACK_OF(PKCS7_SIGNER_INFO) * signerInfos, PKCS7_SIGNER_INFO* signer,
                          const PKCS7_MULTIPLE_SIGNATURES* record, STACK_OF(X509) * certificates);
// Every multiple-signatures attribute of the signer whose named digest is among the algorithms must verify;
// each is parsed even when not. True, or VerifyMultiSignaturesFailed.
bool VerifyMultiSignatures(STACK_OF(PKCS7_SIGNER_INFO) * signerInfos, PKCS7_SIGNER_INFO* signer,
                           const HashAlgorithmSet& algorithms, STACK_OF(X509) * certificates);
