#pragma once

// Certificates being built and copied: an empty certificate, its fields set one by one, a signature over
// them, deep copies, and random serial numbers. Every refused call raises its own failure class.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "crypto/ASN1Values.h"
#include "crypto/OpenSSLError.h"
#include "crypto/OpenSSLHolders.h"

class CreateX509Failed : public OpenSSLError {};
class DuplicateX509_Failed : public OpenSSLError {};
class SetX509SerialNumber_Failed : public OpenSSLError {};
class SetX509IssuerName_Failed : public OpenSSLError {};
class SetX509SubjectName_Failed : public OpenSSLError {};
class SetX509NotBefore_Failed : public OpenSSLError {};
class SetX509NotAfter_Failed : public OpenSSLError {};
class SetX509PublicKey_Failed : public OpenSSLError {};
class SignX509_Failed : public OpenSSLError {};
class RandomSerialNumberFailed : public OpenSSLError {};

AutoX509 CreateX509();
// A deep copy; an empty holder for a null certificate.
AutoX509 DuplicateX509(X509* certificate);

// The setters copy what they are given; the caller keeps its objects.
void SetSerialNumber(X509* certificate, ASN1_INTEGER* serial);
void SetIssuerName(X509* certificate, X509_NAME* name);
void SetSubjectName(X509* certificate, X509_NAME* name);
void SetNotBefore(X509* certificate, ASN1_TIME* time);
void SetNotAfter(X509* certificate, ASN1_TIME* time);
// The key's public part.
void SetPublicKey(X509* certificate, EVP_PKEY* key);
// Covers the fields set before it.
void Sign(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);

// Four random bytes read big-endian as a signed value: it may be negative or zero.
int32_t RandomSerialNumber();
