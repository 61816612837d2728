/*
 * Builds, copies, encodes and checks PKCS#7 signed attributes, with ownership passing one way: a
 * value belongs to its wrapper until an attribute has taken it, and an attribute to its wrapper
 * until a stack has taken it. A wrapper is released after the library call has succeeded, so a
 * failure still frees the object and a success does not free it twice. The finished sets are
 * turned into DER by WriteX509AttributeStack. A null stack counts as empty when read, but cannot
 * be added to or encoded.
 */
#include "crypto/SignedAttributes.h"

#include <cstring>

#include "crypto/CryptoFunctions.h"
#include "crypto/PrivateObjects.h"
#include "text/Exceptions.h"

namespace {

OPENSSL_STACK* Plain(STACK_OF(X509_ATTRIBUTE) * stack) noexcept {
  return reinterpret_cast<OPENSSL_STACK*>(stack);
}

// The untyped stack calls hand each element over as void*, so the typed free function needs this
// adapter.
void FreeAttribute(void* attribute) {
  CryptoLib::X509_ATTRIBUTE_free(static_cast<X509_ATTRIBUTE*>(attribute));
}

// On success the attribute holds the value itself, not a copy, except for a boolean, so callers
// that own the value release it afterwards. The value must be of the library type that the type
// code names.
AutoX509Attribute Create(int nid, int type, void* value) {
  AutoX509Attribute attribute(CryptoLib::X509_ATTRIBUTE_create(nid, type, value));
  if (attribute.Get() == nullptr)
    throw NewX509AttributeFailed();
  return attribute;
}

} // namespace

void DisposeX509AttributeHandle::Dispose(X509_ATTRIBUTE* attribute) const noexcept {
  AutoX509Attribute::DisposeX509Attribute(attribute);
}
void DisposeX509AttributeStackHandle::Dispose(STACK_OF(X509_ATTRIBUTE) * stack) const noexcept {
  AutoX509AttributeStack::DisposeX509AttributeStack(stack);
}

void AutoX509Attribute::DisposeX509Attribute(X509_ATTRIBUTE* attribute) noexcept {
  if (attribute != nullptr)
    CryptoLib::X509_ATTRIBUTE_free(attribute);
}

void AutoX509AttributeStack::DisposeX509AttributeStack(STACK_OF(X509_ATTRIBUTE) * stack) noexcept {
  if (stack != nullptr)
    CryptoLib::OPENSSL_sk_pop_free(Plain(stack), &FreeAttribute);
}

AutoX509Attribute NewX509Attribute() {
  AutoX509Attribute attribute(CryptoLib::X509_ATTRIBUTE_new());
  if (attribute.Get() == nullptr)
    throw NewX509AttributeFailed();
  return attribute;
}

AutoX509Attribute NewX509Attribute(int nid, int type, void* value) {
  return Create(nid, type, value);
}

AutoX509Attribute NewX509Attribute(int nid, AutoASN1UTCTime time) {
  AutoX509Attribute attribute = Create(nid, V_ASN1_UTCTIME, time.Get());
  time.Release();
  return attribute;
}

AutoX509Attribute NewX509Attribute(int nid, AutoASN1OctetString value) {
  AutoX509Attribute attribute = Create(nid, V_ASN1_OCTET_STRING, value.Get());
  value.Release();
  return attribute;
}

AutoX509Attribute NewBooleanX509Attribute(int nid, bool value) {
  // The library stores a boolean as "value pointer non-null" (0xFF) or null (0x00).
  static int truth = 0xFF;
  // The pointer is tested but not kept, so the library never tries to free the static.
  return Create(nid, V_ASN1_BOOLEAN, value ? &truth : nullptr);
}

AutoX509Attribute NewOctetStringX509Attribute(int nid, ConstData bytes) {
  return NewX509Attribute(nid, NewASN1OctetString(bytes));
}

AutoX509Attribute DuplicateX509Attribute(X509_ATTRIBUTE* attribute) {
  AutoX509Attribute copy(attribute == nullptr ? nullptr : CryptoLib::X509_ATTRIBUTE_dup(attribute));
  if (copy.Get() == nullptr)
    throw DuplicateX509AttributeFailed();
  return copy;
}

AutoX509Attribute ContentTypeAttribute(int contentTypeNID) {
  // OBJ_nid2obj gives the library's own table entry, which freeing an attribute leaves alone, so
  // there is no ownership to hand over.
  return Create(NID_pkcs9_contentType, V_ASN1_OBJECT, CryptoLib::OBJ_nid2obj(contentTypeNID));
}

AutoX509Attribute SigningTimeAttribute(AutoASN1UTCTime time) {
  return NewX509Attribute(NID_pkcs9_signingTime, time);
}

AutoX509Attribute MessageDigestAttribute(const OpenSSLHashValue& digest) {
  return NewOctetStringX509Attribute(NID_pkcs9_messageDigest, digest);
}

AutoX509Attribute MakeIntendedSiteAttribute(const UStringRef<UTF8>& site) {
  // The site goes in as its raw UTF-8 bytes; CheckQRNIntendedSite compares the same bytes under
  // the same NID.
  return NewOctetStringX509Attribute(QRNIntendedSiteNID(),
                                     ConstData(site.begin(), static_cast<uint32_t>(site.SizeInBytes())));
}

AutoX509AttributeStack CreateX509AttributeStack() {
  AutoX509AttributeStack stack(reinterpret_cast<STACK_OF(X509_ATTRIBUTE)*>(CryptoLib::OPENSSL_sk_new_null()));
  if (stack.Get() == nullptr)
    throw CreateX509AttributeStackFailed();
  return stack;
}

void AddAttribute(AutoX509AttributeStack& stack, AutoX509Attribute attribute) {
  // The push returns the new count, or 0 on failure; the attribute is then still owned here and
  // freed on the way out.
  if (stack.Get() == nullptr || CryptoLib::OPENSSL_sk_push(Plain(stack), attribute.Get()) == 0)
    throw X509_ATTRIBUTE_push_Failed();
  attribute.Release();
}

void AddAttributes(AutoX509AttributeStack& stack, STACK_OF(X509_ATTRIBUTE) * source) {
  // The count is taken before the loop, so adding a stack to itself doubles it and ends. A copy
  // that fails midway leaves the earlier ones in the stack.
  const int count = X509AttributeStackCount(source);
  for (int i = 0; i < count; ++i)
    AddAttribute(stack, DuplicateX509Attribute(X509AttributeStackAt(source, i)));
}

AutoX509AttributeStack DuplicateX509AttributeStack(STACK_OF(X509_ATTRIBUTE) * source) {
  AutoX509AttributeStack stack = CreateX509AttributeStack();
  AddAttributes(stack, source);
  return stack;
}

int X509AttributeStackCount(STACK_OF(X509_ATTRIBUTE) * stack) {
  return stack == nullptr ? 0 : CryptoLib::OPENSSL_sk_num(Plain(stack));
}

X509_ATTRIBUTE* X509AttributeStackAt(STACK_OF(X509_ATTRIBUTE) * stack, int index) {
  return stack == nullptr ? nullptr
                          : static_cast<X509_ATTRIBUTE*>(CryptoLib::OPENSSL_sk_value(Plain(stack), index));
}

AutoX509AttributeStack MakeSignatureAttributeStack(const OpenSSLHashValue& digest, int contentTypeNID,
                                                   AutoASN1UTCTime signingTime) {
  AutoX509AttributeStack stack = CreateX509AttributeStack();
  // The order of adding does not show in the encoding: PKCS7_ATTR_SIGN writes a SET OF, which DER
  // sorts.
  AddAttribute(stack, ContentTypeAttribute(contentTypeNID));
  AddAttribute(stack, SigningTimeAttribute(signingTime));
  AddAttribute(stack, MessageDigestAttribute(digest));
  return stack;
}

// Unlike the set above there is no content type: PKCS#9 forbids that attribute in a
// countersignature.
AutoX509AttributeStack MakeCountersignatureAttributeStack(const OpenSSLHashValue& digest,
                                                          AutoASN1UTCTime signingTime) {
  AutoX509AttributeStack stack = CreateX509AttributeStack();
  AddAttribute(stack, SigningTimeAttribute(signingTime));
  AddAttribute(stack, MessageDigestAttribute(digest));
  return stack;
}

long X509AttributeStackWrittenSizeBound(STACK_OF(X509_ATTRIBUTE) * stack) {
  // With no output pointer the call just measures. An empty stack still gives two bytes, the SET
  // header; a null one gives 0 and throws.
  const int length = stack == nullptr ? 0
                                      : CryptoLib::ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(stack),
                                                                 nullptr, CryptoLib::PKCS7_ATTR_SIGN_it());
  if (length <= 0)
    throw X509AttributeStackWrittenSizeBoundFailed();
  return length;
}

void WriteX509AttributeStack(Buffer& buffer, STACK_OF(X509_ATTRIBUTE) * stack) {
  long needed = 0;
  try {
    needed = X509AttributeStackWrittenSizeBound(stack);
  } catch (const X509AttributeStackWrittenSizeBoundFailed&) {
    throw WriteX509AttributeStackFailed();
  }
  if (static_cast<unsigned long>(needed) > buffer.FreeLength())
    throw WriteX509AttributeStackFailed();
  // The encoder moves this pointer, which is a copy; the buffer itself advances after the length
  // is checked, so a failure leaves its position unchanged.
  unsigned char* out = buffer.Next();
  const int written = CryptoLib::ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(stack), &out,
                                               CryptoLib::PKCS7_ATTR_SIGN_it());
  if (written < 1 || written > needed)
    throw WriteX509AttributeStackFailed();
  buffer.Advance(static_cast<uint32_t>(written));
}

// A site that is present as an octet string must match byte for byte, case included, even when not
// required; the flag decides just what absence means.
void CheckQRNIntendedSite(PKCS7_SIGNER_INFO* signer, const UStringRef<UTF8>& site, bool required) {
  RegisterExceptionCopier<IntendedSiteNotPresent>();
  RegisterExceptionCopier<IntendedSiteDoesNotMatch>();
  if (signer == nullptr)
    throw GetQRNIntendedSiteFailed();
  const ASN1_TYPE* value = CryptoLib::PKCS7_get_signed_attribute(signer, QRNIntendedSiteNID());
  if (value != nullptr && value->type == V_ASN1_OCTET_STRING && value->value.octet_string != nullptr) {
    const ConstData present = AsConstData(value->value.octet_string);
    const std::size_t length = site.SizeInBytes();
    // Lengths are compared first so that memcmp stays within both; two empty sites match without
    // calling it.
    if (present.Length() != length ||
        (length != 0 && std::memcmp(present.Start(), site.begin(), length) != 0))
      throw IntendedSiteDoesNotMatch();
    return;
  }
  if (required)
    throw IntendedSiteNotPresent();
}
