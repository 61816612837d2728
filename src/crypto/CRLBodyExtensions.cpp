#include "crypto/CRLBodyExtensions.h"

#include "crypto/CryptoFunctions.h"

AutoAuthorityKeyID KeyIDExtension(const AutoX509_CRL_INFO& body) {
  if (body.Get() == nullptr)
    return AutoAuthorityKeyID();
  AutoAuthorityKeyID keyID(static_cast<AUTHORITY_KEYID*>(
      CryptoLib::X509_CRL_get_ext_d2i(body.Get(), NID_authority_key_identifier, nullptr, nullptr)));
  if (keyID.Get() == nullptr)
    CryptoLib::ERR_clear_error();
  return keyID;
}

void AddExtension(const AutoX509_CRL_INFO& body, X509_EXTENSION* extension) {
  // The body is encoded afresh whenever it is written (i2d_re_X509_CRL_tbs), so the new extension is kept.
  if (body.Get() == nullptr || extension == nullptr ||
      CryptoLib::X509_CRL_add_ext(body.Get(), extension, -1) != 1)
    throw AddCRL_INFOExtension_Failed();
}
