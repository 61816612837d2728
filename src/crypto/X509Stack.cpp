/*
 * Fills, empties, searches, merges and serialises stacks of certificates through the library's
 * untyped stack calls. Whatever enters an owning stack passes through PushX509, UnshiftX509 or
 * ReplaceX509, which add a reference only once the library has accepted the entry. Duplicating,
 * merging, PEM reading and DER reading all build on PushX509, so they inherit that rule. Pop and
 * shift move the stack's reference into the returned holder without touching the count. Loops go
 * through X509StackCount and X509StackAt, which absorb null stacks and bad indexes.
 */
#include "crypto/X509Stack.h"

#include <set>
#include <vector>

#include "crypto/CryptoFunctions.h"
#include "crypto/DERSetOf.h"
#include "crypto/X509Certificate.h"

namespace {

// The typed stack is only a compile-time name for the library's generic stack, so the cast changes
// no data. It lets the typed pointer reach the OPENSSL_sk functions.
OPENSSL_STACK* Plain(STACK_OF(X509) * stack) noexcept {
  return reinterpret_cast<OPENSSL_STACK*>(stack);
}

// Has the exact signature that OPENSSL_sk_pop_free expects of its callback, so X509_free need not
// be called through a function pointer of another type.
void FreeX509(void* certificate) {
  CryptoLib::X509_free(static_cast<X509*>(certificate));
}

STACK_OF(X509) * NewStack() {
  return reinterpret_cast<STACK_OF(X509)*>(CryptoLib::OPENSSL_sk_new_null());
}

void AddReference(X509* certificate) {
  // Cannot fail on a live certificate: the count is an atomic add.
  CryptoLib::X509_up_ref(certificate);
}

} // namespace

void DisposeX509StackHandle::Dispose(STACK_OF(X509) * stack) const noexcept {
  AutoX509Stack::DisposeX509Stack(stack);
}

void DisposeX509ReferenceStackHandle::Dispose(STACK_OF(X509) * stack) const noexcept {
  AutoX509ReferenceStack::DisposeX509ReferenceStack(stack);
}

// Pop-free calls FreeX509 on the entries before freeing the stack itself. A certificate also held
// elsewhere survives, since only this stack's reference goes.
void AutoX509Stack::DisposeX509Stack(STACK_OF(X509) * stack) noexcept {
  if (stack != nullptr)
    CryptoLib::OPENSSL_sk_pop_free(Plain(stack), &FreeX509);
}

// Frees the array of pointers and leaves the counts alone, because entries of a reference stack
// were never counted for it.
void AutoX509ReferenceStack::DisposeX509ReferenceStack(STACK_OF(X509) * stack) noexcept {
  if (stack != nullptr)
    CryptoLib::OPENSSL_sk_free(Plain(stack));
}

AutoX509ReferenceStack CreateX509ReferenceStack() {
  AutoX509ReferenceStack stack(NewStack());
  if (stack.Get() == nullptr)
    throw CreateX509ReferenceStackFailed();
  return stack;
}

AutoX509Stack CreateX509Stack() {
  AutoX509Stack stack(NewStack());
  if (stack.Get() == nullptr)
    throw CreateX509StackFailed();
  return stack;
}

// If a push throws halfway, the local holder frees the partial copy and gives back the references
// already added.
AutoX509Stack DuplicateX509Stack(STACK_OF(X509) * stack) {
  AutoX509Stack copy = CreateX509Stack();
  PushX509(copy, stack);
  return copy;
}

int X509StackCount(STACK_OF(X509) * stack) {
  if (stack == nullptr)
    return 0;
  const int count = CryptoLib::OPENSSL_sk_num(Plain(stack));
  // The library answers -1 for a stack it cannot count; clamping to 0 keeps loops and index checks
  // simple.
  return count > 0 ? count : 0;
}

X509* X509StackAt(STACK_OF(X509) * stack, int index) {
  // With 3 entries, indexes 0 to 2 pass and 3 or -1 gives null. A null stack counts 0, so every
  // index fails here.
  if (index < 0 || index >= X509StackCount(stack))
    return nullptr;
  return static_cast<X509*>(CryptoLib::OPENSSL_sk_value(Plain(stack), index));
}

void PushX509(AutoX509Stack& stack, X509* certificate) {
  if (certificate == nullptr || CryptoLib::OPENSSL_sk_push(Plain(stack), certificate) <= 0)
    throw PushX509Failed();
  // Added after the push, so a failed push leaves the count unchanged. Adding it earlier would
  // leak a reference on the throw.
  AddReference(certificate);
}

void PushX509(AutoX509Stack& stack, STACK_OF(X509) * certificates) {
  // The count is read once, before anything is appended, so growth of the target cannot extend the
  // loop. A throw midway leaves the earlier certificates appended.
  const int count = X509StackCount(certificates);
  for (int i = 0; i < count; ++i)
    if (X509* certificate = X509StackAt(certificates, i))
      PushX509(stack, certificate);
}

void UnshiftX509(AutoX509Stack& stack, X509* certificate) {
  if (certificate == nullptr || CryptoLib::OPENSSL_sk_unshift(Plain(stack), certificate) <= 0)
    throw UnshiftX509Failed();
  AddReference(certificate);
}

AutoX509 PopX509(AutoX509Stack& stack) {
  X509* certificate =
      stack.Get() == nullptr ? nullptr : static_cast<X509*>(CryptoLib::OPENSSL_sk_pop(Plain(stack)));
  // An empty stack also yields null from the library, so it ends in this exception just as a null
  // stack does.
  if (certificate == nullptr)
    throw PopX509Failed();
  // No reference is added: the one the stack held now belongs to the holder, which releases it.
  return AutoX509(certificate);
}

AutoX509 ShiftX509(AutoX509Stack& stack) {
  X509* certificate =
      stack.Get() == nullptr ? nullptr : static_cast<X509*>(CryptoLib::OPENSSL_sk_shift(Plain(stack)));
  if (certificate == nullptr)
    throw ShiftX509Failed();
  return AutoX509(certificate);
}

void ReplaceX509(AutoX509Stack& stack, int index, X509* certificate) {
  // Fetched before the set, which overwrites the slot; afterwards the old pointer could no longer
  // be released.
  X509* old = X509StackAt(stack, index);
  if (old == nullptr || certificate == nullptr ||
      CryptoLib::OPENSSL_sk_set(Plain(stack), index, certificate) == nullptr)
    throw ReplaceX509Failed();
  // The new reference comes before the old one is dropped, so replacing a certificate with itself
  // cannot bring its count to zero in between.
  AddReference(certificate);
  CryptoLib::X509_free(old);
}

AutoX509Stack Merge(STACK_OF(X509) * a, STACK_OF(X509) * b) {
  AutoX509Stack merged = DuplicateX509Stack(a);
  PushX509(merged, b);
  return merged;
}

namespace {

// Two certificates of which neither sorts below the other count as the same, so the set keeps one
// of them even when they are separate objects.
struct CertificateOrder {
  bool operator()(const X509* a, const X509* b) const { return CryptoLib::X509_cmp(a, b) < 0; }
};

// Inserting an equal certificate leaves the set as it was, so the stack collected first supplies
// the pointer that is kept.
void Collect(std::set<X509*, CertificateOrder>& distinct, STACK_OF(X509) * stack) {
  const int count = X509StackCount(stack);
  for (int i = 0; i < count; ++i)
    if (X509* certificate = X509StackAt(stack, i))
      distinct.insert(certificate);
}

} // namespace

AutoX509Stack MergeDistinct(STACK_OF(X509) * a, STACK_OF(X509) * b) {
  // The set holds borrowed pointers; a and b must stay alive until the pushes below have added
  // references. With a holding P and Q and b holding Q and R, three certificates result.
  std::set<X509*, CertificateOrder> distinct;
  Collect(distinct, a);
  Collect(distinct, b);
  AutoX509Stack merged = CreateX509Stack();
  for (X509* certificate : distinct)
    PushX509(merged, certificate);
  return merged;
}

bool AddOrReplaceCertificate(AutoX509Stack& stack, X509* certificate) {
  const int count = X509StackCount(stack);
  for (int i = 0; i < count; ++i) {
    X509* present = X509StackAt(stack, i);
    // A null certificate matches nothing here and goes on to PushX509, which throws.
    if (present != nullptr && certificate != nullptr && CryptoLib::X509_cmp(present, certificate) == 0)
      return false;
  }
  PushX509(stack, certificate);
  return true;
}

X509* FindCertificate(STACK_OF(X509) * stack, X509_NAME* issuer, ASN1_INTEGER* serial) {
  X509* found = stack == nullptr || issuer == nullptr || serial == nullptr
                    ? nullptr
                    : CryptoLib::X509_find_by_issuer_and_serial(stack, issuer, serial);
  if (found == nullptr)
    throw FindCertificateFailed();
  return found;
}

X509* FindIssuerCertificate(STACK_OF(X509) * stack, X509* certificate) {
  if (stack != nullptr && certificate != nullptr) {
    const int count = X509StackCount(stack);
    for (int i = 0; i < count; ++i) {
      X509* candidate = X509StackAt(stack, i);
      // The candidate is passed as issuer and the certificate as subject; the order matters. A
      // self-signed certificate in the stack can be found as its own issuer.
      if (candidate != nullptr && CryptoLib::X509_check_issued(candidate, certificate) == X509_V_OK)
        return candidate;
    }
  }
  throw FindIssuerCertificateFailed();
}

AutoX509 GetCertAsStrongRefAt(STACK_OF(X509) * stack, int index) {
  X509* certificate = X509StackAt(stack, index);
  if (certificate == nullptr)
    throw InvalidIndexForX509Stack();
  // The returned holder releases one reference, so it needs its own; without this the stack's
  // reference would be consumed.
  AddReference(certificate);
  return AutoX509(certificate);
}

AutoX509Stack PEMReadOneOrMoreX509(BIO* bio) {
  AutoX509Stack stack = CreateX509Stack();
  {
    // The first read must succeed and throws otherwise, while later ones use the trying form,
    // whose null just ends the loop. The holder's reference goes at the end of the block, leaving
    // the stack's.
    AutoX509 first = PEMReadX509(bio);
    PushX509(stack, first);
  }
  // Zero means the BIO is not yet at its end. Text after the last certificate still enters the
  // loop and ends it through the null check.
  while (CryptoLib::BIO_ctrl(bio, BIO_CTRL_EOF, 0, nullptr) == 0) {
    AutoX509 next = PEMTryReadX509(bio);
    if (next.Get() == nullptr)
      break;
    PushX509(stack, next);
  }
  // The attempt that found no more leaves its reason queued; nothing failed.
  CryptoLib::ERR_clear_error();
  return stack;
}

namespace {

// The DER form of each certificate, in stack order.
std::vector<SizedAutoArray<unsigned char>> EncodeAll(STACK_OF(X509) * stack) {
  std::vector<SizedAutoArray<unsigned char>> encodings;
  const int count = X509StackCount(stack);
  for (int i = 0; i < count; ++i)
    if (X509* certificate = X509StackAt(stack, i))
      encodings.push_back(WriteX509(certificate));
  return encodings;
}

} // namespace

uint32_t X509StackWrittenSizeBound(STACK_OF(X509) * stack) {
  if (stack == nullptr)
    return 0;
  // Summed in 64 bits so that many certificates cannot wrap the total before DERSetOf receives it.
  uint64_t content = 0;
  const int count = X509StackCount(stack);
  for (int i = 0; i < count; ++i)
    if (X509* certificate = X509StackAt(stack, i))
      content += X509WrittenSizeBound(certificate);
  return DERSetOf::WrittenSizeForContent(content);
}

void WriteX509Stack(Buffer& buffer, STACK_OF(X509) * stack) {
  if (stack == nullptr)
    return;
  // The elements below only point into these arrays, so the encodings must live until
  // DERSetOf::Write returns.
  const std::vector<SizedAutoArray<unsigned char>> encodings = EncodeAll(stack);
  std::vector<ConstData> elements;
  elements.reserve(encodings.size());
  for (const auto& encoding : encodings)
    elements.emplace_back(encoding.Start(), encoding.Count());
  DERSetOf::Write(buffer, std::move(elements));
}

void ReadX509Stack(ConstBuffer& buffer, AutoX509Stack& stack) {
  if (stack.Get() == nullptr)
    throw ReadX509StackFailed();
  // Parsing advances this copy; the caller's buffer is assigned only at the end, so any throw
  // leaves its position alone.
  ConstBuffer at = buffer;
  std::vector<ConstData> elements;
  if (!DERSetOf::Read(at, elements))
    throw ReadX509StackFailed();
  for (const ConstData& element : elements) {
    const unsigned char* start = element.Start();
    AutoX509 certificate(CryptoLib::d2i_X509(nullptr, &start, static_cast<long>(element.Length())));
    // d2i_X509 moves start past what it consumed. If an element has 900 bytes and the certificate
    // takes 890, start falls short of the end and the form is rejected.
    if (certificate.Get() == nullptr || start != element.End())
      throw ReadX509StackFailed();
    PushX509(stack, certificate);
  }
  buffer = at;
}
