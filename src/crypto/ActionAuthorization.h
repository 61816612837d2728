#pragma once

// A signer of deployment content may say, in a signed attribute of its signer info, whether its signature
// authorises actions. The file-list policy reads that statement as part of a signer's intent: an explicit
// FALSE refuses the signer, an explicit TRUE admits it, and a missing attribute (or one that holds no
// BOOLEAN) counts as whatever the caller requires. Attributes among the unsigned ones are never read: anyone
// can add those after signing.

#include <openssl/pkcs7.h>

#include "core/DebuggableException.h"
#include "crypto/SignedAttributes.h"

class ActionAuthorizationDenied : public DebuggableException {};
class GetQRNActionAuthorizationFailed : public DebuggableException {};

// One BOOLEAN value, written 0xFF or 0x00.
AutoX509Attribute MakeQRNActionAuthorizationAttribute(bool authorized);
// The attribute's BOOLEAN (any non-zero content byte is TRUE), or the default when there is none.
// GetQRNActionAuthorizationFailed for a null signer info.
bool GetQRNActionAuthorization(PKCS7_SIGNER_INFO* signerInfo, bool defaultValue);
// ActionAuthorizationDenied for an explicit FALSE, and for a missing statement when one is required.
void CheckQRNActionAuthorization(PKCS7_SIGNER_INFO* signerInfo, bool required);
