#pragma once

// The signature policy of a gathered site's file list (every site but the custom ones): the list must be
// signed by the site's owner or one of its operators, under the keys the site's masthead was signed with.
// Operators can be restricted: the operator site whose number is an operator's certificate serial number
// admits that operator whatever its type; elsewhere only administrators (or operators without a type) sign.
// The policy can also demand the intended-site and action-authorization statements of the signer info.

#include <openssl/x509.h>

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "trust/PKCS7SignaturePolicy.h"

class PKCS7SignatureSet;

class NoMastheadSignatureAvailable : public DebuggableException {};
class FileListSignatureAuthorizationDenied : public DebuggableException {};

class FileListSignaturePolicy : public PKCS7SignaturePolicy {
public:
  // The serial number and its acceptance count only with operator checks on. An empty intended site
  // checks none.
  FileListSignaturePolicy(bool checkOperators, uint32_t operatorSerial, bool acceptOperatorSerial,
                          bool checkActionAuthorization, const UStringRef<UTF8>& intendedSite);
  ~FileListSignaturePolicy() override;

  // Trusts exactly the root, registrar and owner of each authorised masthead signer (time errors forgiven).
  // With operator checks on, a masthead signed through the built-in action-site registrar alone also
  // brings the 4096-bit registrar and root, under which its owner may have been issued again. The set is
  // not owned and must outlive its use here.
  void SetKeys(const PKCS7SignatureSet& mastheadSignatures);
  void ClearKeys();

protected:
  // NoTrustedCertificates while no key is set.
  AutoX509Stack BuildCertificateChain(X509_STORE* store, const X509Signer& signer) const override;
  void CheckIntent(PKCS7_SIGNER_INFO* signerInfo) const override;
  void CheckAuthorization(const PKCS7SignaturePolicyParameter& parameter) const override;

private:
  const PKCS7SignatureSet* signatures_ = nullptr;
  bool checkOperators_;
  bool acceptOperatorSerial_;
  uint32_t operatorSerial_;
  bool checkActionAuthorization_;
  CopiedUString<UTF8> intendedSite_;
};
