/*
 * Wraps the library's PKCS#7 calls for building, reading, writing and verifying messages, turning
 * most refusals and null arguments into typed exceptions. To build one, CreatePKCS7 comes first,
 * then SetType, since the later calls depend on the type; PKCS7DataInit then gives the chain
 * through which content is written. To check one, ReadPKCS7 parses it, and content is read to the
 * end through the chain from PKCS7DataDecode before SignatureVerify, which takes the digests
 * gathered in that chain.
 */
#include "crypto/PKCS7.h"

#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoStacks.h"
#include "text/Exceptions.h"

namespace {

// A static object registers the copier ahead of the throw in SignatureVerify, so that this failure
// can be carried to another thread.
const ExceptionCopierRegistration<PKCS7SignatureVerifyFailed> registerVerifyFailed;

using CryptoStacks::At;
using CryptoStacks::Count;

// A null or typeless message gives NID_undef, which equals none of the types the callers compare
// with, so they need no null test of their own.
int TypeOf(PKCS7* p7) {
  return p7 == nullptr || p7->type == nullptr ? NID_undef : CryptoLib::OBJ_obj2nid(p7->type);
}

} // namespace

void DisposePKCS7Handle::Dispose(PKCS7* p7) const noexcept {
  AutoPKCS7::DisposePKCS7(p7);
}

void AutoPKCS7::DisposePKCS7(PKCS7* p7) noexcept {
  if (p7 != nullptr)
    CryptoLib::PKCS7_free(p7);
}

AutoPKCS7 CreatePKCS7() {
  AutoPKCS7 p7(CryptoLib::PKCS7_new());
  if (p7.Get() == nullptr)
    throw CreatePKCS7Failed();
  return p7;
}

AutoPKCS7 DuplicatePKCS7(PKCS7* p7) {
  AutoPKCS7 copy(p7 == nullptr ? nullptr : CryptoLib::PKCS7_dup(p7));
  if (copy.Get() == nullptr)
    throw DuplicatePKCS7Failed();
  return copy;
}

void SetType(PKCS7* p7, int nid) {
  if (p7 == nullptr || CryptoLib::PKCS7_set_type(p7, nid) == 0)
    throw PKCS7SetTypeFailed();
}

void ContentNew(PKCS7* p7, int nid) {
  if (p7 == nullptr || CryptoLib::PKCS7_content_new(p7, nid) == 0)
    throw PKCS7ContentNewFailed();
}

void SetDetached(PKCS7* p7, bool detached) {
  if (p7 == nullptr)
    return;
  CryptoLib::PKCS7_ctrl(p7, PKCS7_OP_SET_DETACHED_SIGNATURE, detached ? 1 : 0, nullptr);
  // The library queues a reason for a structure that is not signed; nothing was changed, nothing is raised.
  CryptoLib::ERR_clear_error();
}

void SetCipher(PKCS7* p7, const EVP_CIPHER* cipher) {
  if (p7 == nullptr || CryptoLib::PKCS7_set_cipher(p7, cipher) == 0)
    throw PKCS7SetCipherFailed();
}

void AddRecipient(PKCS7* p7, X509* certificate) {
  if (p7 == nullptr || certificate == nullptr || CryptoLib::PKCS7_add_recipient(p7, certificate) == nullptr)
    throw PKCS7AddRecipientFailed();
}

// Not atomic: when one certificate is refused, the recipients added before it stay in the message.
// AddCertificates and AddRevocationLists behave the same way.
void AddRecipients(PKCS7* p7, STACK_OF(X509) * certificates) {
  for (int i = 0, n = Count(certificates); i < n; ++i)
    AddRecipient(p7, At<X509>(certificates, i));
}

void AddCertificate(PKCS7* p7, X509* certificate) {
  // The library takes its own reference on success, so the caller still owns its certificate.
  if (p7 == nullptr || certificate == nullptr || CryptoLib::PKCS7_add_certificate(p7, certificate) == 0)
    throw PKCS7AddCertificateFailed();
}

void AddCertificates(PKCS7* p7, STACK_OF(X509) * certificates) {
  for (int i = 0, n = Count(certificates); i < n; ++i)
    AddCertificate(p7, At<X509>(certificates, i));
}

void AddRevocationList(PKCS7* p7, X509_CRL* crl) {
  if (p7 == nullptr || crl == nullptr || CryptoLib::PKCS7_add_crl(p7, crl) == 0)
    throw PKCS7AddRevocationListFailed();
}

void AddRevocationLists(PKCS7* p7, STACK_OF(X509_CRL) * crls) {
  for (int i = 0, n = Count(crls); i < n; ++i)
    AddRevocationList(p7, At<X509_CRL>(crls, i));
}

void AddSigner(PKCS7* p7, AutoPKCS7SignerInfo signer) {
  if (p7 == nullptr || signer.Get() == nullptr || CryptoLib::PKCS7_add_signer(p7, signer.Get()) == 0)
    throw PKCS7AddSignerFailed();
  // The message owns the signer info from here on, and keeping it in the holder would free it
  // twice. On the throw above it is still held, and so is freed.
  signer.Release();
}

PKCS7_SIGNED* GetSigned(PKCS7* p7) {
  // The members of d share one union, so the type must be known before d.sign is read as a signed
  // structure.
  if (TypeOf(p7) != NID_pkcs7_signed || p7->d.sign == nullptr)
    throw WrongPKCS7Type();
  return p7->d.sign;
}

PKCS7_ENVELOPE* GetEnveloped(PKCS7* p7) {
  if (TypeOf(p7) != NID_pkcs7_enveloped || p7->d.enveloped == nullptr)
    throw WrongPKCS7Type();
  return p7->d.enveloped;
}

AutoX509ReferenceStack GetSigners(PKCS7* p7, STACK_OF(X509) * certificates) {
  // Unlike GetSigned, a message of another type is answered with an empty stack, not an exception.
  if (TypeOf(p7) != NID_pkcs7_signed || p7->d.sign == nullptr)
    return AutoX509ReferenceStack();
  // The stack is the caller's to free, but the certificates in it are borrowed from the message or
  // from the given stack, which must outlive it. If one signer's certificate is not found, the
  // library returns null and the result is empty.
  AutoX509ReferenceStack signers(CryptoLib::PKCS7_get0_signers(p7, certificates, 0));
  // This empties the thread's whole queue, including reasons left there before this call.
  CryptoLib::ERR_clear_error();
  return signers;
}

bool Matches(PKCS7_SIGNER_INFO* signer, X509* certificate) {
  if (signer == nullptr || signer->issuer_and_serial == nullptr ||
      signer->issuer_and_serial->issuer == nullptr || signer->issuer_and_serial->serial == nullptr)
    return false;
  if (certificate == nullptr)
    return false;
  X509_NAME* issuer = CryptoLib::X509_get_issuer_name(certificate);
  const ASN1_INTEGER* serial = CryptoLib::X509_get_serialNumber(certificate);
  if (issuer == nullptr || serial == nullptr)
    return false;
  // Both must agree, because a serial number is unique only within its issuer. The serials are
  // compared first, so the names are compared only when those are equal.
  return CryptoLib::ASN1_INTEGER_cmp(signer->issuer_and_serial->serial, serial) == 0 &&
         CryptoLib::X509_NAME_cmp(signer->issuer_and_serial->issuer, issuer) == 0;
}

AutoPKCS7 ReadPKCS7(BIO* bio) {
  AutoPKCS7 p7(bio == nullptr ? nullptr : CryptoLib::d2i_PKCS7_bio(bio, nullptr));
  if (p7.Get() == nullptr)
    throw ReadPKCS7Failed();
  return p7;
}

void WritePKCS7(BIO* bio, PKCS7* p7) {
  if (bio == nullptr || p7 == nullptr || CryptoLib::i2d_PKCS7_bio(bio, p7) == 0)
    throw WritePKCS7Failed();
}

std::string WritePKCS7(PKCS7* p7) {
  std::string bytes;
  StringReceiver receiver(bytes);
  receiver.Start();
  {
    // The inner block destroys the BIO before ReceiveEnd, so nothing can write to the receiver
    // after it has been told the data is complete.
    AutoBIO bio = NewWritingBIO(receiver);
    WritePKCS7(bio, p7);
  }
  receiver.ReceiveEnd();
  return bytes;
}

AutoBIODeque PKCS7DataInit(PKCS7* p7, DataWriter& writer) {
  AutoBIO tail = NewWritingBIO(writer);
  BIO* head = p7 == nullptr ? nullptr : CryptoLib::PKCS7_dataInit(p7, tail.Get());
  if (head == nullptr)
    throw PKCS7DataInitFailed();
  // On success the tail is linked into the returned chain, which now owns it; without the release
  // it would be freed twice. On failure the holder frees it.
  tail.Release();
  return AutoBIODeque(AutoBIO(head));
}

AutoBIODeque PKCS7DataDecode(PKCS7* p7, EVP_PKEY* key, DataReader& reader, X509* certificate) {
  AutoBIO tail = NewReadingBIO(reader);
  BIO* head = p7 == nullptr ? nullptr : CryptoLib::PKCS7_dataDecode(p7, key, tail.Get(), certificate);
  if (head == nullptr)
    throw PKCS7DataDecodeFailed();
  tail.Release();
  return AutoBIODeque(AutoBIO(head));
}

void SignatureVerify(BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* signer, X509* certificate) {
  // The library returns 1 for a good signature, 0 for a bad one and a negative value for an error,
  // so testing for zero alone would accept errors.
  if (chain == nullptr || p7 == nullptr || signer == nullptr || certificate == nullptr ||
      CryptoLib::PKCS7_signatureVerify(chain, p7, signer, certificate) < 1)
    throw PKCS7SignatureVerifyFailed();
}
