/*
 * Reads the deployment's own properties out of a certificate's subject and decides, from them and
 * from positions in a chain, who may publish. Readers of "head:value" fields go through
 * FirstNameWithHead to NameWithHead, which walks the subject's entries and returns a view without
 * copying, so the result must not outlive the certificate. The role readers count from the root
 * end of a chain. The publishing test compares the owner found that way with the owner of each
 * authorised signer chain, and CheckCertificateAuthorizedToPublish turns a "no" into an exception.
 */
#include "trust/CertificateFields.h"

#include <openssl/objects.h>

#include <cstring>

#include "crypto/CryptoFunctions.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Stack.h"
#include "formats/ContentType.h"
#include "text/Exceptions.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/internal/BuiltInCertificates.h"

namespace {

ConstData EntryValue(X509_NAME* subject, int index) {
  X509_NAME_ENTRY* entry = CryptoLib::X509_NAME_get_entry(subject, index);
  ASN1_STRING* value = entry != nullptr ? CryptoLib::X509_NAME_ENTRY_get_data(entry) : nullptr;
  if (value == nullptr)
    return ConstData();
  // The length is signed, so zero and negative values are stopped here; a negative one would
  // become a huge unsigned length in the cast below.
  const int length = CryptoLib::ASN1_STRING_length(value);
  if (length <= 0)
    return ConstData();
  return ConstData(CryptoLib::ASN1_STRING_get0_data(value), static_cast<uint32_t>(length));
}

ConstData NameWithHead(X509_NAME* subject, ConstData head) {
  if (subject == nullptr)
    return ConstData();
  // Starting from -1 lets the search find entry 0. Passing the last index back continues after it,
  // and a negative result means no entry is left.
  for (int index = CryptoLib::X509_NAME_get_index_by_NID(subject, NID_name, -1); index >= 0;
       index = CryptoLib::X509_NAME_get_index_by_NID(subject, NID_name, index)) {
    const ConstData value = EntryValue(subject, index);
    // The length test comes first so that memcmp cannot read past a short value. With the head
    // "Type:" the 18 bytes "Type:Administrator" give a view of the last 13.
    if (value.Length() >= head.Length() &&
        (head.Length() == 0 || std::memcmp(value.Start(), head.Start(), head.Length()) == 0))
      return ConstData(value.Start() + head.Length(), value.Length() - head.Length());
  }
  return ConstData();
}

bool Equal(ConstData a, ConstData b) {
  return a.Length() == b.Length() && (a.Length() == 0 || std::memcmp(a.Start(), b.Start(), a.Length()) == 0);
}

bool StartsWith(ConstData a, ConstData head) {
  return a.Length() >= head.Length() &&
         (head.Length() == 0 || std::memcmp(a.Start(), head.Start(), head.Length()) == 0);
}

// Empty or absent grants the right; otherwise only the one word does.
bool GrantedUnlessOtherwise(ConstData value, ConstData word) {
  // The comparison is exact, so "enable" does not grant what "Enable" does. A null certificate
  // also yields an empty field, so the answer for it is true.
  return value.Length() == 0 || Equal(value, word);
}

X509* ChainElementFromEnd(STACK_OF(X509) * chain, int fromEnd) {
  // In a chain of 4, fromEnd 1, 2 and 3 give elements 3 (root), 2 (registrar) and 1 (owner). In a
  // chain of 2 the owner would be at -1, outside the chain.
  return X509StackAt(chain, X509StackCount(chain) - fromEnd);
}

int ChainLength(STACK_OF(X509) * chain) {
  return X509StackCount(chain);
}

bool SameOwner(X509* a, X509* b) {
  // Two missing owners do not count as the same owner, so a chain without one cannot match another
  // without one.
  if (a == nullptr || b == nullptr)
    return false;
  if (CryptoLib::X509_cmp(a, b) == 0)
    return true;
  // All three must agree, so another certificate from the same site with a different key or serial
  // number is a different owner. Two certificates that both lack "GatherURL:" agree on that part,
  // since both views are empty.
  return SerialNumbersAreEqual(a, b) && PublicKeysAreEqual(a, b) && Equal(GatherURL(a), GatherURL(b));
}

const ExceptionCopierRegistration<CertificateNotAuthorizedToPublish> registration;

} // namespace

ConstData FirstNameWithHead(X509* certificate, ConstData head) {
  return certificate == nullptr ? ConstData()
                                : NameWithHead(CryptoLib::X509_get_subject_name(certificate), head);
}

ConstData FirstNameWithHead(X509_REQ* request, ConstData head) {
  return request == nullptr ? ConstData() : NameWithHead(CryptoLib::X509_REQ_get_subject_name(request), head);
}

ConstData CommonName(X509* certificate) {
  return FirstCommonName(certificate);
}

ConstData GatherURL(X509* certificate) {
  return FirstNameWithHead(certificate, ConstData("GatherURL:"));
}

ConstData Server(X509* certificate) {
  return FirstNameWithHead(certificate, ConstData("Server:"));
}

ConstData HashName(X509* certificate) {
  return FirstNameWithHead(certificate, ConstData("Hash:"));
}

HashAlgorithmSet Hash(X509* certificate) {
  HashAlgorithmSet set;
  HashAlgorithmReceiver receiver(set);
  // The receiver parses the field's text into set. An absent field takes the same path as an empty
  // text.
  StartReceiveAndEnd(receiver, HashName(certificate));
  return set;
}

ConstData SiteName(X509* certificate) {
  return FirstNameWithHead(certificate, ConstData("Sitename:"));
}

ConstData AdministratorType(X509* certificate) {
  return FirstNameWithHead(certificate, ConstData("Type:"));
}

ConstData RegistrarLimitations(X509* certificate) {
  return FirstNameWithHead(certificate, ConstData("Limit:"));
}

bool CustomActions(X509* certificate) {
  return GrantedUnlessOtherwise(FirstNameWithHead(certificate, ConstData("CustomActions:")),
                                ConstData("Enable"));
}

bool CustomRetrievedProperties(X509* certificate) {
  return GrantedUnlessOtherwise(FirstNameWithHead(certificate, ConstData("CustomRetrievedProperties:")),
                                ConstData("Enable"));
}

bool IsAdministrator(X509* certificate) {
  return GrantedUnlessOtherwise(AdministratorType(certificate), ConstData("Administrator"));
}

bool IsServerSigningCertificate(X509* certificate) {
  return StartsWith(CommonName(certificate), ConstData("ServerSigningCertificate"));
}

X509* RootCertificate(STACK_OF(X509) * chain) {
  return ChainElementFromEnd(chain, 1);
}

X509* RegistrarCertificate(STACK_OF(X509) * chain) {
  return ChainElementFromEnd(chain, 2);
}

X509* OwnerCertificate(STACK_OF(X509) * chain) {
  return ChainElementFromEnd(chain, 3);
}

X509* OwnerCertificate(const PKCS7SignatureSet& set) {
  return set.AuthorizedSignerCount() == 0 ? nullptr : OwnerCertificate(set.AuthorizedSigner(0));
}

bool IsCertificateAuthorizedToPublish(const PKCS7SignatureSet& set, STACK_OF(X509) * chain) {
  const int length = ChainLength(chain);
  // The owner is third from the root, so in a chain of 3 it is the leaf itself, and in a chain of
  // 4 exactly one certificate stands below it. Other lengths are refused before any signer is
  // looked at.
  if (length != 3 && length != 4)
    return false;
  X509* owner = OwnerCertificate(chain);
  for (uint32_t i = 0; i < set.AuthorizedSignerCount(); ++i) {
    STACK_OF(X509)* signer = set.AuthorizedSigner(i);
    // A signer chain this short has no owner to compare; a later one may still match, so the loop
    // goes on.
    if (ChainLength(signer) < 3)
      continue;
    if (SameOwner(OwnerCertificate(signer), owner))
      return true;
  }
  return false;
}

void CheckCertificateAuthorizedToPublish(const PKCS7SignatureSet& set, STACK_OF(X509) * chain) {
  RegisterExceptionCopier<CertificateNotAuthorizedToPublish>();
  if (!IsCertificateAuthorizedToPublish(set, chain))
    throw CertificateNotAuthorizedToPublish();
}

AutoX509 KelvarCertificate() {
  // The DER is decoded once and kept for the life of the process, while the certificate parsed
  // from it belongs to the caller's holder.
  return CreateX509(BuiltInCertificateDER(BuiltInCertificate::Root));
}

AutoX509 Kelvar4096Certificate() {
  return CreateX509(BuiltInCertificateDER(BuiltInCertificate::Root4096));
}

AutoX509 TestRootCertificate() {
  return AutoX509();
}

AutoX509 TestRegistrarCertificate() {
  return AutoX509();
}

bool TestCertificatesEnabled() {
  return false;
}
