#pragma once

// The authenticated attributes of a PKCS#7 signer: X.509 attributes and stacks of them, the builders of
// content type, signing time, message digest and intended site, the DER writer of a stack, and the check that
// ties a signature to the site it was made for.

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "crypto/ASN1Values.h"
#include "crypto/Digest.h"
#include "crypto/OpenSSLError.h"

class NewX509AttributeFailed : public OpenSSLError {};
class DuplicateX509AttributeFailed : public OpenSSLError {};
class CreateX509AttributeStackFailed : public OpenSSLError {};
class X509_ATTRIBUTE_push_Failed : public OpenSSLError {};
class X509AttributeStackWrittenSizeBoundFailed : public OpenSSLError {};
class WriteX509AttributeStackFailed : public OpenSSLError {};

class GetQRNIntendedSiteFailed : public DebuggableException {};
class IntendedSiteNotPresent : public DebuggableException {};
class IntendedSiteDoesNotMatch : public DebuggableException {};

struct DisposeX509AttributeHandle {
  void Dispose(X509_ATTRIBUTE* attribute) const noexcept;
};
struct DisposeX509AttributeStackHandle {
  void Dispose(STACK_OF(X509_ATTRIBUTE) * stack) const noexcept;
};

class AutoX509Attribute : public Owned<X509_ATTRIBUTE*, DisposeX509AttributeHandle> {
public:
  using Owned::Owned;
  static void DisposeX509Attribute(X509_ATTRIBUTE* attribute) noexcept;
};

// Owns its elements.
class AutoX509AttributeStack : public Owned<STACK_OF(X509_ATTRIBUTE)*, DisposeX509AttributeStackHandle> {
public:
  using Owned::Owned;
  static void DisposeX509AttributeStack(STACK_OF(X509_ATTRIBUTE) * stack) noexcept;
};

// The holders passed by value give up their object only once the library accepted it; on failure they free
// it.
AutoX509Attribute NewX509Attribute();
AutoX509Attribute NewX509Attribute(int nid, int type, void* value);
// Tagged as UTCTime.
AutoX509Attribute NewX509Attribute(int nid, AutoASN1UTCTime time);
AutoX509Attribute NewX509Attribute(int nid, AutoASN1OctetString value);
AutoX509Attribute NewBooleanX509Attribute(int nid, bool value);
AutoX509Attribute NewOctetStringX509Attribute(int nid, ConstData bytes);
AutoX509Attribute DuplicateX509Attribute(X509_ATTRIBUTE* attribute);
AutoX509Attribute ContentTypeAttribute(int contentTypeNID);
AutoX509Attribute SigningTimeAttribute(AutoASN1UTCTime time);
AutoX509Attribute MessageDigestAttribute(const OpenSSLHashValue& digest);
AutoX509Attribute MakeIntendedSiteAttribute(const UStringRef<UTF8>& site);

AutoX509AttributeStack CreateX509AttributeStack();
void AddAttribute(AutoX509AttributeStack& stack, AutoX509Attribute attribute);
// Deep copies, in order; a null source adds nothing.
void AddAttributes(AutoX509AttributeStack& stack, STACK_OF(X509_ATTRIBUTE) * source);
AutoX509AttributeStack DuplicateX509AttributeStack(STACK_OF(X509_ATTRIBUTE) * source);
int X509AttributeStackCount(STACK_OF(X509_ATTRIBUTE) * stack);
X509_ATTRIBUTE* X509AttributeStackAt(STACK_OF(X509_ATTRIBUTE) * stack, int index);
// Content type, signing time, message digest.
AutoX509AttributeStack MakeSignatureAttributeStack(const OpenSSLHashValue& digest, int contentTypeNID,
                                                   AutoASN1UTCTime signingTime);
// Signing time, message digest.
AutoX509AttributeStack MakeCountersignatureAttributeStack(const OpenSSLHashValue& digest,
                                                          AutoASN1UTCTime signingTime);

// The length of the DER SET OF that PKCS#7 signs in place of the content.
long X509AttributeStackWrittenSizeBound(STACK_OF(X509_ATTRIBUTE) * stack);
// Writes that SET OF at the buffer's cursor; the library sorts the stack into the encoded order. A buffer
// with less room than the encoding fails before anything is written.
void WriteX509AttributeStack(Buffer& buffer, STACK_OF(X509_ATTRIBUTE) * stack);

// Returns when the signer's intended-site attribute holds exactly the site's bytes, or when it has none (an
// OCTET STRING value) and none is required.
void CheckQRNIntendedSite(PKCS7_SIGNER_INFO* signer, const UStringRef<UTF8>& site, bool required);
