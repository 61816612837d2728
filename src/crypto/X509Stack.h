#pragma once

// Stacks of certificates: owning stacks that share their certificates by reference count (every placing adds
// one reference, the stack drops one per certificate when freed), stacks of plain references to certificates
// owned elsewhere, the operations that fill, empty, merge and search them, and the DER form of a whole stack
// ([1] IMPLICIT SET OF, crypto/DERSetOf.h). A certificate borrowed from a stack lives as long as the stack;
// GetCertAsStrongRefAt or DuplicateX509 keeps it longer.
//
// Stacks have no lock: one thread uses a stack at a time. Reference counts are the library's, locked, so a
// certificate may be shared by stacks on several threads.

#include <openssl/x509.h>

#include <cstdint>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/OpenSSLError.h"

class CreateX509ReferenceStackFailed : public OpenSSLError {};
class CreateX509StackFailed : public OpenSSLError {};
class PushX509Failed : public OpenSSLError {};
class UnshiftX509Failed : public OpenSSLError {};
class PopX509Failed : public OpenSSLError {};
class ShiftX509Failed : public OpenSSLError {};
class ReplaceX509Failed : public OpenSSLError {};
class FindCertificateFailed : public OpenSSLError {};
class FindIssuerCertificateFailed : public OpenSSLError {};
class InvalidIndexForX509Stack : public OpenSSLError {};
class ReadX509StackFailed : public OpenSSLError {};

struct DisposeX509StackHandle {
  void Dispose(STACK_OF(X509) * stack) const noexcept;
};
struct DisposeX509ReferenceStackHandle {
  void Dispose(STACK_OF(X509) * stack) const noexcept;
};

class AutoX509Stack : public Owned<STACK_OF(X509)*, DisposeX509StackHandle> {
public:
  using Owned::Owned;
  // Drops one reference of each certificate, then frees the stack.
  static void DisposeX509Stack(STACK_OF(X509) * stack) noexcept;
};

class AutoX509ReferenceStack : public Owned<STACK_OF(X509)*, DisposeX509ReferenceStackHandle> {
public:
  using Owned::Owned;
  // The stack only.
  static void DisposeX509ReferenceStack(STACK_OF(X509) * stack) noexcept;
};

AutoX509ReferenceStack CreateX509ReferenceStack();
AutoX509Stack CreateX509Stack();
// The same certificates in the same order, each with one more reference; empty for a null stack.
AutoX509Stack DuplicateX509Stack(STACK_OF(X509) * stack);

// The number of entries; 0 for a null stack.
int X509StackCount(STACK_OF(X509) * stack);
// The entry at the index, borrowed; null outside the stack.
X509* X509StackAt(STACK_OF(X509) * stack, int index);

// Appends the certificate (not null) with one more reference.
void PushX509(AutoX509Stack& stack, X509* certificate);
// PushX509 of each certificate of the other stack in order; null entries and a null stack add nothing.
void PushX509(AutoX509Stack& stack, STACK_OF(X509) * certificates);
// Puts the certificate (not null) in front with one more reference.
void UnshiftX509(AutoX509Stack& stack, X509* certificate);
// Remove the last / first certificate and hand its reference over.
AutoX509 PopX509(AutoX509Stack& stack);
AutoX509 ShiftX509(AutoX509Stack& stack);
// Puts the certificate (not null) at the index, which must hold one, dropping the old one's reference.
void ReplaceX509(AutoX509Stack& stack, int index, X509* certificate);

// All of a, then all of b, duplicates kept.
AutoX509Stack Merge(STACK_OF(X509) * a, STACK_OF(X509) * b);
// Each distinct certificate (X509_cmp, which compares SHA-1 fingerprints) once, the first occurrence of a
// before b, ordered by the comparison rather than by a and b.
AutoX509Stack MergeDistinct(STACK_OF(X509) * a, STACK_OF(X509) * b);
// False, changing nothing, when an equal certificate is there; else appends it and answers true.
bool AddOrReplaceCertificate(AutoX509Stack& stack, X509* certificate);

// The first certificate of that serial number and issuer, borrowed; FindCertificateFailed for none and for
// a null argument.
X509* FindCertificate(STACK_OF(X509) * stack, X509_NAME* issuer, ASN1_INTEGER* serial);
// The first candidate that issued the certificate (subject, authority key identifier, key usage), borrowed.
X509* FindIssuerCertificate(STACK_OF(X509) * stack, X509* certificate);
// The certificate at the index with one more reference; InvalidIndexForX509Stack outside the stack.
AutoX509 GetCertAsStrongRefAt(STACK_OF(X509) * stack, int index);

// Every PEM certificate of the BIO up to the first that cannot be read, in order; PEMReadX509Failed when not
// even one can.
AutoX509Stack PEMReadOneOrMoreX509(BIO* bio);

// The exact length of the DER form; 0 for a null stack, which writes nothing.
uint32_t X509StackWrittenSizeBound(STACK_OF(X509) * stack);
// The DER form at the buffer's position, advancing it; DataOverflow (nothing written) when the buffer has
// less room than the bound. Two or more certificates go in DER order; the stack is not reordered.
void WriteX509Stack(Buffer& buffer, STACK_OF(X509) * stack);
// Reads one DER form from the buffer's position, appends its certificates in the order found and advances
// the buffer past it. ReadX509StackFailed (the buffer unmoved) for a form that cannot be read or a null
// stack; certificates read before a bad one stay appended.
void ReadX509Stack(ConstBuffer& buffer, AutoX509Stack& stack);
