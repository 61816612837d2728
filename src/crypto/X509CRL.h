#pragma once

// Certificate revocation lists and stacks of them: owners, one call per operation that raises its own class
// when the library refuses, which of two lists is newer, the certificate that issued a list, the DER form of
// a stack ([1] IMPLICIT SET OF, crypto/DERSetOf.h), and the extension of our own that carries the
// certificates a list is verified with ("supporting certificates").
//
// Lists are not shared between threads by these functions; the revocation store locks its own.

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "crypto/OpenSSLError.h"
#include "crypto/X509Extensions.h"
#include "crypto/X509Stack.h"

class CreateX509_CRL_Failed : public OpenSSLError {};
class DuplicateX509_CRL_Failed : public OpenSSLError {};
class SetCRLIssuerName_Failed : public OpenSSLError {};
class SetCRLLastUpdate_Failed : public OpenSSLError {};
class AddCRLExtension_Failed : public OpenSSLError {};
class DeleteCRLExtensionsByNID_Failed : public OpenSSLError {};
class AddX509_REVOKED_Failed : public OpenSSLError {};
class SortCRL_Failed : public OpenSSLError {};
class SignCRL_Failed : public OpenSSLError {};
class ReadX509_CRLFailed : public OpenSSLError {};
class CreateX509_CRLStackFailed : public OpenSSLError {};
class AddX509_CRLFailed : public OpenSSLError {};
class RemoveX509_CRLFailed : public OpenSSLError {};
class ReadX509_CRLStackFailed : public OpenSSLError {};
class WriteX509_CRLStackFailed : public OpenSSLError {};
class GetCRLSupportingCertificatesFailed : public DebuggableException {};

struct DisposeX509_CRLHandle {
  void Dispose(X509_CRL* crl) const noexcept;
};
struct DisposeX509_CRLStackHandle {
  void Dispose(STACK_OF(X509_CRL) * stack) const noexcept;
};
struct DisposeX509_REVOKEDHandle {
  void Dispose(X509_REVOKED* entry) const noexcept;
};

class AutoX509_CRL : public Owned<X509_CRL*, DisposeX509_CRLHandle> {
public:
  using Owned::Owned;
  static void DisposeX509_CRL(X509_CRL* crl) noexcept;
};

// The stack owns its lists.
class AutoX509_CRLStack : public Owned<STACK_OF(X509_CRL)*, DisposeX509_CRLStackHandle> {
public:
  using Owned::Owned;
  static void DisposeX509_CRLStack(STACK_OF(X509_CRL) * stack) noexcept;
};

class AutoX509_REVOKED : public Owned<X509_REVOKED*, DisposeX509_REVOKEDHandle> {
public:
  using Owned::Owned;
};

AutoX509_CRL CreateX509_CRL();
AutoX509_CRL DuplicateX509_CRL(X509_CRL* crl);
void SetIssuerName(X509_CRL* crl, X509_NAME* name);
void SetLastUpdate(X509_CRL* crl, ASN1_TIME* time);
// The decoded authority key identifier; empty for null, none, more than one or one that does not decode.
AutoAuthorityKeyID KeyIDExtension(X509_CRL* crl);
// Appends a copy.
void AddExtension(X509_CRL* crl, X509_EXTENSION* extension);
// Removes every extension of the NID's object; DeleteCRLExtensionsByNID_Failed when the NID has no object.
void DeleteExtensionsByNID(X509_CRL* crl, int nid);
// The list takes the entry; on failure the holder keeps it.
void AddX509_REVOKED(X509_CRL* crl, AutoX509_REVOKED& entry);
void Sort(X509_CRL* crl);
void Sign(X509_CRL* crl, EVP_PKEY* key, const EVP_MD* digest);
// False for a null key.
bool IsSignedBy(X509_CRL* crl, EVP_PKEY* key);
// The certificate of the stack that issued and signed the list, borrowed; null when none.
X509* FindIssuingCertificate(X509_CRL* crl, STACK_OF(X509) * certificates);
// Whether the new list's lastUpdate is strictly later. An unreadable new time is not later; an unreadable
// old one is earlier.
bool ShouldReplace(X509_CRL* newCRL, X509_CRL* oldCRL);

uint32_t X509_CRLWrittenSizeBound(X509_CRL* crl);
// The DER form at the cursor, which advances. Less room than the bound ends the process.
void WriteX509_CRL(Buffer& buffer, X509_CRL* crl);
// One DER list from the buffer's unread bytes into the given object; the cursor stays.
void ReadX509_CRL(ConstBuffer& buffer, X509_CRL* crl);

AutoX509_CRLStack CreateX509_CRLStack();
// A copy of each list, in order.
AutoX509_CRLStack DuplicateX509_CRLStack(STACK_OF(X509_CRL) * stack);
int X509_CRLStackCount(STACK_OF(X509_CRL) * stack);
X509_CRL* X509_CRLStackAt(STACK_OF(X509_CRL) * stack, int index);
// The exact length of the stack's form: 2 for an empty stack, 0 for a null one.
uint32_t X509_CRLStackWrittenSizeBound(STACK_OF(X509_CRL) * stack);
// The form at the cursor, which advances; the lists in DER SET OF order. Less room than the bound ends the
// process.
void WriteX509_CRLStack(Buffer& buffer, STACK_OF(X509_CRL) * stack);
std::string WriteX509_CRLStackString(STACK_OF(X509_CRL) * stack);
// Appends the lists of one form read from the buffer's unread bytes; the cursor stays. On failure the lists
// read before the damage stay appended.
void ReadX509_CRLStack(ConstBuffer& buffer, STACK_OF(X509_CRL) * stack);
// The stack takes the list; on failure the holder keeps it.
void AddX509_CRL(AutoX509_CRLStack& stack, AutoX509_CRL& crl);
// Takes that very object (by address) out of the stack.
AutoX509_CRL RemoveX509_CRL(AutoX509_CRLStack& stack, X509_CRL* crl);

// The NID of the supporting-certificates extension, its type registered with the library on the first call.
int SupportingCertificatesExtension();
// Empty when the list has none, more than one, or one that does not decode.
AutoX509Stack GetSupportingCertificates(X509_CRL* crl);
AutoX509Extension MakeSupportingCertificatesExtension(STACK_OF(X509) * certificates);
void AddSupportingCertificatesExtension(X509_CRL* crl, STACK_OF(X509) * certificates);
void DeleteSupportingCertificates(X509_CRL* crl);
