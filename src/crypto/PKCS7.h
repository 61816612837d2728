#pragma once

// The crypto library's PKCS#7 structures: made and copied, typed and filled with signers, recipients,
// certificates and revocation lists, read and written as DER, their content opened as BIO chains over the
// program's streams, and one signer's signature checked.

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "core/Holders.h"
#include "core/Streams.h"
#include "crypto/BIO.h"
#include "crypto/OpenSSLError.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509Stack.h"

class CreatePKCS7Failed : public OpenSSLError {};
class DuplicatePKCS7Failed : public OpenSSLError {};
class PKCS7ContentNewFailed : public OpenSSLError {};
class PKCS7SetTypeFailed : public OpenSSLError {};
class PKCS7SetCipherFailed : public OpenSSLError {};
class PKCS7AddRecipientFailed : public OpenSSLError {};
class PKCS7AddCertificateFailed : public OpenSSLError {};
class PKCS7AddRevocationListFailed : public OpenSSLError {};
class PKCS7AddSignerFailed : public OpenSSLError {};
class WrongPKCS7Type : public OpenSSLError {};
class ReadPKCS7Failed : public OpenSSLError {};
class WritePKCS7Failed : public OpenSSLError {};
class PKCS7DataInitFailed : public OpenSSLError {};
class PKCS7DataDecodeFailed : public OpenSSLError {};
// Copyable to another thread (registered at start-up).
class PKCS7SignatureVerifyFailed : public OpenSSLError {};

struct DisposePKCS7Handle {
  void Dispose(PKCS7* p7) const noexcept;
};

class AutoPKCS7 : public Owned<PKCS7*, DisposePKCS7Handle> {
public:
  using Owned::Owned;
  static void DisposePKCS7(PKCS7* p7) noexcept;
};

// Without a type.
AutoPKCS7 CreatePKCS7();
AutoPKCS7 DuplicatePKCS7(PKCS7* p7);
void SetType(PKCS7* p7, int nid);
void ContentNew(PKCS7* p7, int nid);
// Changes nothing on a structure that is not signed.
void SetDetached(PKCS7* p7, bool detached);
void SetCipher(PKCS7* p7, const EVP_CIPHER* cipher);
void AddRecipient(PKCS7* p7, X509* certificate);
void AddRecipients(PKCS7* p7, STACK_OF(X509) * certificates);
// The structure takes its own reference.
void AddCertificate(PKCS7* p7, X509* certificate);
void AddCertificates(PKCS7* p7, STACK_OF(X509) * certificates);
void AddRevocationList(PKCS7* p7, X509_CRL* crl);
void AddRevocationLists(PKCS7* p7, STACK_OF(X509_CRL) * crls);
// Succeeding, the structure owns the signer info and the holder is left empty; failing, the holder frees it.
void AddSigner(PKCS7* p7, AutoPKCS7SignerInfo signer);
// Owned by the structure; WrongPKCS7Type for another type or a missing part.
PKCS7_SIGNED* GetSigned(PKCS7* p7);
PKCS7_ENVELOPE* GetEnveloped(PKCS7* p7);
// Each signer's certificate, from the given stack or else the structure's own; empty when one is in neither
// or the structure is not signed data. Never throws a library failure.
AutoX509ReferenceStack GetSigners(PKCS7* p7, STACK_OF(X509) * certificates);
// Issuer name and serial number agree; false when any part is missing.
bool Matches(PKCS7_SIGNER_INFO* signer, X509* certificate);

AutoPKCS7 ReadPKCS7(BIO* bio);
void WritePKCS7(BIO* bio, PKCS7* p7);
std::string WritePKCS7(PKCS7* p7);

// The head of a chain ending in a BIO over the writer: what goes into the head is digested or encrypted and
// passed on.
AutoBIODeque PKCS7DataInit(PKCS7* p7, DataWriter& writer);
// The head of a chain ending in a BIO over the reader, which supplies the content the structure describes;
// reading the head gives the decoded content.
AutoBIODeque PKCS7DataDecode(PKCS7* p7, EVP_PKEY* key, DataReader& reader, X509* certificate);
// The signer's digest and signature over the content already read through the chain.
void SignatureVerify(BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* signer, X509* certificate);
