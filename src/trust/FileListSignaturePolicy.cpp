/*
 * Accepts a file list's signer when its chain belongs to the masthead's owner and, with operator
 * checks on, when the signer is the owner, the admitted operator, an administrator or an operator
 * without a type. SetKeys must come first: it fills the trusted store for BuildCertificateChain
 * and keeps the signature set that CheckAuthorization reads. ClearKeys undoes both, after which
 * chain building and authorization throw until keys are set again.
 */
#include "trust/FileListSignaturePolicy.h"

#include "crypto/ActionAuthorization.h"
#include "crypto/CertificateStore.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/SignedAttributes.h"
#include "crypto/X509Certificate.h"
#include "text/Exceptions.h"
#include "trust/CertificateFields.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/internal/BuiltInCertificates.h"

// Without operator checks the serial data is neutralised: checkOperators false with serial 42 and
// acceptance true stores serial 0 and no acceptance.
FileListSignaturePolicy::FileListSignaturePolicy(bool checkOperators, uint32_t operatorSerial,
                                                 bool acceptOperatorSerial, bool checkActionAuthorization,
                                                 const UStringRef<UTF8>& intendedSite)
    : checkOperators_(checkOperators), acceptOperatorSerial_(checkOperators && acceptOperatorSerial),
      operatorSerial_(checkOperators ? operatorSerial : 0),
      checkActionAuthorization_(checkActionAuthorization), intendedSite_(intendedSite) {}

FileListSignaturePolicy::~FileListSignaturePolicy() = default;

void FileListSignaturePolicy::SetKeys(const PKCS7SignatureSet& mastheadSignatures) {
  // Cleared first, so that keys of an earlier masthead do not stay trusted.
  ClearTrustedCertificates();
  signatures_ = &mastheadSignatures;
  for (uint32_t i = 0; i < mastheadSignatures.AuthorizedSignerCount(); ++i) {
    STACK_OF(X509)* chain = mastheadSignatures.AuthorizedSigner(i);
    for (X509* certificate : {RootCertificate(chain), RegistrarCertificate(chain), OwnerCertificate(chain)})
      if (certificate != nullptr)
        AddTrustedCertificate(certificate);
  }
  IgnoreTimeErrors();
  if (checkOperators_ && mastheadSignatures.AuthorizedSignerCount() == 1) {
    X509* registrar = RegistrarCertificate(mastheadSignatures.AuthorizedSigner(0));
    AutoX509 builtIn = CreateX509(BuiltInCertificateDER(BuiltInCertificate::ActionSiteRegistrar));
    if (registrar != nullptr && CryptoLib::X509_cmp(registrar, builtIn.Get()) == 0) {
      AutoX509 registrar4096 = CreateX509(BuiltInCertificateDER(BuiltInCertificate::ActionSiteRegistrar4096));
      AddTrustedCertificate(registrar4096.Get());
      AutoX509 root4096 = Kelvar4096Certificate();
      AddTrustedCertificate(root4096.Get());
    }
  }
}

void FileListSignaturePolicy::ClearKeys() {
  signatures_ = nullptr;
  ClearTrustedCertificates();
}

AutoX509Stack FileListSignaturePolicy::BuildCertificateChain(X509_STORE* store,
                                                             const X509Signer& signer) const {
  // OPENSSL_sk_num gives -1 for a null stack and 0 for an empty one, so the comparison with <= 0
  // covers both.
  if (store == nullptr || CryptoLib::OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(
                              CryptoLib::X509_STORE_get0_objects(store))) <= 0)
    throw NoTrustedCertificates();
  return BuildVerifiedChain(store, signer.certificate, signer.supportingStack, X509_PURPOSE_SMIME_SIGN);
}

void FileListSignaturePolicy::CheckIntent(PKCS7_SIGNER_INFO* signerInfo) const {
  if (checkActionAuthorization_)
    CheckQRNActionAuthorization(signerInfo, false);
  if (!intendedSite_.IsEmpty())
    CheckQRNIntendedSite(signerInfo, intendedSite_.Ref(), false);
}

void FileListSignaturePolicy::CheckAuthorization(const PKCS7SignaturePolicyParameter& parameter) const {
  RegisterExceptionCopier<NoMastheadSignatureAvailable>();
  RegisterExceptionCopier<FileListSignatureAuthorizationDenied>();
  if (signatures_ == nullptr)
    throw NoMastheadSignatureAvailable();
  // Refuses by throwing, and runs before the operator tests so that no serial number or type can
  // make up for a foreign owner.
  CheckCertificateAuthorizedToPublish(*signatures_, parameter.chain);
  if (!checkOperators_ || X509StackCount(parameter.chain) == 3)
    return;
  X509* operatorCertificate = X509StackAt(parameter.chain, 0);
  const int32_t serial = SerialNumber(operatorCertificate);
  // The sign test comes before the cast: a serial of -1 would otherwise become 4294967295 and
  // could equal a configured number. Zero never matches either.
  if (acceptOperatorSerial_ && serial > 0 && static_cast<uint32_t>(serial) == operatorSerial_)
    return;
  // An empty type passes, an administrator passes, and any other type is refused.
  if (AdministratorType(operatorCertificate).Length() != 0 && !IsAdministrator(operatorCertificate))
    throw FileListSignatureAuthorizationDenied();
}
