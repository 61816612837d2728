#include "crypto/ActionAuthorization.h"

#include "crypto/CryptoFunctions.h"
#include "crypto/PrivateObjects.h"
#include "text/Exceptions.h"

AutoX509Attribute MakeQRNActionAuthorizationAttribute(bool authorized) {
  return NewBooleanX509Attribute(QRNActionAuthorizationNID(), authorized);
}

bool GetQRNActionAuthorization(PKCS7_SIGNER_INFO* signerInfo, bool defaultValue) {
  if (signerInfo == nullptr)
    throw GetQRNActionAuthorizationFailed();
  // Only the authenticated attributes: the unsigned ones are not covered by the signature.
  const ASN1_TYPE* value = CryptoLib::PKCS7_get_signed_attribute(signerInfo, QRNActionAuthorizationNID());
  if (value == nullptr || value->type != V_ASN1_BOOLEAN)
    return defaultValue;
  return value->value.boolean != 0;
}

void CheckQRNActionAuthorization(PKCS7_SIGNER_INFO* signerInfo, bool required) {
  RegisterExceptionCopier<ActionAuthorizationDenied>();
  if (!GetQRNActionAuthorization(signerInfo, !required))
    throw ActionAuthorizationDenied();
}
