#pragma once

// Certificates: made empty or from DER, copied, their fields set one by one and signed; the fields the trust
// rules read (first common name and organization, serial number, SHA-1 fingerprint); comparisons; extensions
// added and removed; DER and PEM input and output; random serial numbers; and RSA-OAEP with a certificate's
// public key and a private key. Every refused call raises its own failure class.
//
// Serial numbers are 32-bit values here, as the deployment issues them: a longer one reads as -1.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "crypto/ASN1Values.h"
#include "crypto/Digest.h"
#include "crypto/OpenSSLError.h"
#include "crypto/OpenSSLHolders.h"

class CreateX509Failed : public OpenSSLError {};
class DuplicateX509_Failed : public OpenSSLError {};
class SetX509Version_Failed : public OpenSSLError {};
class SetX509SerialNumber_Failed : public OpenSSLError {};
class SetX509IssuerName_Failed : public OpenSSLError {};
class SetX509SubjectName_Failed : public OpenSSLError {};
class SetX509NotBefore_Failed : public OpenSSLError {};
class SetX509NotAfter_Failed : public OpenSSLError {};
class SetX509PublicKey_Failed : public OpenSSLError {};
class AddCertificateExtension_Failed : public OpenSSLError {};
class DeleteCertificateExtensionsByNID_Failed : public OpenSSLError {};
class SignX509_Failed : public OpenSSLError {};
class CertificateDoesNotMatchPrivateKey : public OpenSSLError {};
class PEMReadX509Failed : public OpenSSLError {};
class PEMWriteX509Failed : public OpenSSLError {};
// The certificate has no DER form (a certificate being built that lacks a field).
class WriteX509Failed : public OpenSSLError {};
class RandomSerialNumberFailed : public OpenSSLError {};
class SerialNumberFailed : public OpenSSLError {};
class SHA1HashFailed : public OpenSSLError {};
class NotAnRSAPublicKey : public DebuggableException {};
class RSAEncryptInputTooLong : public DebuggableException {};
class RSAEncryptOutputTooShort : public DebuggableException {};
class RSA_public_encrypt_failed : public OpenSSLError {};
class NotAnRSAPrivateKey : public DebuggableException {};
class RSADecryptOutputTooShort : public DebuggableException {};
class RSA_private_decrypt_failed : public OpenSSLError {};

AutoX509 CreateX509();
// The first certificate of the DER bytes; what follows it is ignored.
AutoX509 CreateX509(ConstData der);
// A deep copy; an empty holder for a null certificate.
AutoX509 DuplicateX509(X509* certificate);
// Another reference to the same certificate, freed as a copy is; an empty holder for a null certificate.
// Cheap where a copy decodes the key again; only for certificates nobody changes any more.
AutoX509 ReferenceX509(X509* certificate);

// 1 for a version-1 certificate, 3 for version 3.
long GetVersion(X509* certificate);
// The stored value: 2 makes a version-3 certificate.
void SetVersion(X509* certificate, long version);
// The setters copy what they are given; the caller keeps its objects.
void SetSerialNumber(X509* certificate, ASN1_INTEGER* serial);
void SetIssuerName(X509* certificate, X509_NAME* name);
void SetSubjectName(X509* certificate, X509_NAME* name);
void SetNotBefore(X509* certificate, ASN1_TIME* time);
void SetNotAfter(X509* certificate, ASN1_TIME* time);
// The key's public part.
void SetPublicKey(X509* certificate, EVP_PKEY* key);

// The raw bytes of the subject's first entry of the type, pointing into the certificate; empty for a null
// certificate or when there is none.
ConstData FirstNameEntry(X509* certificate, int nid);
ConstData FirstCommonName(X509* certificate);
ConstData FirstOrganization(X509* certificate);
// AsLong of the serial number: -1 for one longer than four bytes.
int32_t SerialNumber(X509* certificate);
// The SHA-1 fingerprint of the whole certificate.
OpenSSLHashValue SHA1Hash(X509* certificate);

// None of the comparisons raises; a null certificate compares unequal.
bool SerialNumbersAreEqual(X509* a, X509* b);
// The DER forms of the public-key records, byte for byte.
bool PublicKeysAreEqual(X509* a, X509* b);
// Equal subjects, issuers and serial numbers, and equal subject key identifiers unless either lacks one.
bool IdenticalForCertificateLookup(X509* a, X509* b);
bool IsSignedBy(X509* certificate, EVP_PKEY* key);
bool CertificateMatchesPrivateKey(X509* certificate, EVP_PKEY* key);
// Now lies between the certificate's not-before and not-after times; false for a time that cannot be read.
bool IsValidNow(X509* certificate);
void CheckCertificateMatchesPrivateKey(X509* certificate, EVP_PKEY* key);

// At the end; the certificate keeps its own copy.
void AddExtension(X509* certificate, X509_EXTENSION* extension);
// Removes every extension of the type; the others stay.
void DeleteExtensionsByNID(X509* certificate, int nid);
// Adds the critical key usage of MakeKeyUsageExtension. The library's cached key usage is left alone: it is
// computed from the extensions when next asked for.
void AddKeyUsageExtension(X509* certificate, unsigned long mask);
// Covers the fields set before it.
void Sign(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);

// The length of the DER form; 0 when there is none.
uint32_t X509WrittenSizeBound(X509* certificate);
// The DER form at the buffer's position, advancing it; DataOverflow (nothing written) when the buffer has
// less room than X509WrittenSizeBound.
void WriteX509(Buffer& buffer, X509* certificate);
SizedAutoArray<unsigned char> WriteX509(X509* certificate);
AutoX509 PEMReadX509(BIO* bio);
// An empty holder instead of PEMReadX509Failed.
AutoX509 PEMTryReadX509(BIO* bio);
void PEMWriteX509(BIO* bio, X509* certificate);
// The library's text dump (without the public key when it cannot be decoded), then the PEM block.
void PEMWriteX509WithText(BIO* bio, X509* certificate);

// Four random bytes read big-endian as a signed value: it may be negative or zero.
int32_t RandomSerialNumber();

// OAEP (SHA-1) in pieces of n - 42 bytes, n the modulus length; each piece's n ciphertext bytes are appended
// to the output, whose earlier contents stay in front. Pieces done before a failure stay appended.
void RSAEncryptWithPublicKey(ConstData input, std::vector<unsigned char>& output, EVP_PKEY* key);
// The inverse, in pieces of n bytes.
void RSADecryptWithPrivateKey(ConstData input, std::vector<unsigned char>& output, EVP_PKEY* key);
