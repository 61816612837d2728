/*
 * Builds, copies and frees X.509 extensions and authority key identifiers, and registers extension
 * types with OpenSSL. A typed value is encoded through MakeX509Extension, which the key usage and
 * authority key identifier makers both use. Results come back in owning holders, and a refused
 * call raises an exception of its own.
 */
#include "crypto/X509Extensions.h"

#include <openssl/obj_mac.h>

#include <mutex>

#include "crypto/ASN1Values.h"
#include "crypto/CryptoFunctions.h"

void DisposeX509ExtensionHandle::Dispose(X509_EXTENSION* extension) const noexcept {
  AutoX509Extension::DisposeX509Extension(extension);
}

void DisposeAuthorityKeyIDHandle::Dispose(AUTHORITY_KEYID* identifier) const noexcept {
  AutoAuthorityKeyID::DisposeAuthorityKeyID(identifier);
}

void AutoX509Extension::DisposeX509Extension(X509_EXTENSION* extension) noexcept {
  if (extension != nullptr)
    CryptoLib::X509_EXTENSION_free(extension);
}

void AutoAuthorityKeyID::DisposeAuthorityKeyID(AUTHORITY_KEYID* identifier) noexcept {
  if (identifier != nullptr)
    CryptoLib::AUTHORITY_KEYID_free(identifier);
}

int RegisterX509ExtensionType(X509V3_EXT_METHOD* method) {
  // The library's table of added methods has no lock of its own, and its first lookup after an addition
  // sorts it in place: a lookup from another thread would then write beside ours. The lock keeps additions
  // apart, and the lookup under it leaves the table sorted, so later lookups only read.
  static std::mutex additions;
  std::lock_guard<std::mutex> lock(additions);
  // The library keeps the pointer and not a copy, so the method must outlive every later use of
  // the extension type.
  if (method == nullptr || CryptoLib::X509V3_EXT_add(method) == 0)
    throw RegisterX509ExtensionType_Failed();
  CryptoLib::X509V3_EXT_get_nid(method->ext_nid);
  return method->ext_nid;
}

AutoX509Extension DuplicateX509Extension(X509_EXTENSION* extension) {
  // Null takes the same path as a failed copy and raises, unlike DuplicateX509, which returns an
  // empty holder.
  AutoX509Extension copy(extension == nullptr ? nullptr : CryptoLib::X509_EXTENSION_dup(extension));
  if (copy.Get() == nullptr)
    throw DuplicateX509Extension_Failed();
  return copy;
}

AutoX509Extension MakeX509Extension(int nid, bool critical, void* value) {
  // The value is untyped here: it must be the structure that the NID's registered method encodes.
  // It is only read, and the caller still owns it.
  AutoX509Extension extension(CryptoLib::X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (extension.Get() == nullptr)
    throw MakeX509Extension_Failed();
  return extension;
}

AutoX509Extension MakeX509Extension(AUTHORITY_KEYID* identifier) {
  return MakeX509Extension(NID_authority_key_identifier, false, identifier);
}

AutoX509Extension MakeKeyUsageExtension(unsigned long mask) {
  AutoASN1BitString bits = NewASN1BitString();
  // Bit i of the mask becomes bit i of the ASN.1 string: 0x21 sets bits 5 and 0, keyCertSign and
  // digitalSignature. The library's KU_ constants use another layout and do not fit.
  for (int i = 31; i >= 0; --i)
    if ((mask >> i) & 1u)
      SetBit(bits, i, true);
  return MakeX509Extension(NID_key_usage, true, bits.Get());
}

AutoAuthorityKeyID NewAuthorityKeyID() {
  AutoAuthorityKeyID identifier(CryptoLib::AUTHORITY_KEYID_new());
  if (identifier.Get() == nullptr)
    throw NewAuthorityKeyID_Failed();
  return identifier;
}

AutoAuthorityKeyID MakeAuthorityKeyID(X509* certificate) {
  CacheExtensions(certificate);
  const ASN1_OCTET_STRING* subjectKeyID =
      certificate == nullptr ? nullptr : CryptoLib::X509_get0_subject_key_id(certificate);
  if (subjectKeyID == nullptr)
    throw MakeAuthorityKeyID_Failed();
  AutoAuthorityKeyID identifier = NewAuthorityKeyID();
  // Copied because the identifier frees its keyid, while the original belongs to the certificate.
  identifier.Get()->keyid = CryptoLib::ASN1_OCTET_STRING_dup(subjectKeyID);
  if (identifier.Get()->keyid == nullptr)
    throw MakeAuthorityKeyID_Failed();
  return identifier;
}

void CacheExtensions(X509* certificate) {
  // Purpose -1 checks no purpose and only makes the library compute its cached extension values.
  // Null is ignored, so callers may test for it afterwards.
  if (certificate != nullptr)
    CryptoLib::X509_check_purpose(certificate, -1, 0);
}
