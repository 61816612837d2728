#include "crypto/ASN1Decoding.h"

#include <vector>

#include "crypto/CryptoFunctions.h"
#include "crypto/DERSetOf.h"

namespace {

// The library's decoders take a long and advance a pointer; the element must use every byte.
template <class T, class Decode, class Free>
void DecodeInto(ConstData bytes, T*& object, Decode decode, Free free) {
  const unsigned char* start = bytes.IsEmpty() ? nullptr : bytes.Start();
  const unsigned char* p = start;
  T* decoded = bytes.IsEmpty() ? nullptr : decode(&p, static_cast<long>(bytes.Length()));
  if (decoded == nullptr)
    throw ASN1Decode_Failed();
  if (p != start + bytes.Length()) {
    free(decoded);
    throw ASN1Decode_Failed();
  }
  if (object != nullptr)
    free(object);
  object = decoded;
}

void FreeRecipientInfo(void* info) {
  CryptoLib::PKCS7_RECIP_INFO_free(static_cast<PKCS7_RECIP_INFO*>(info));
}

} // namespace

template <>
void ASN1Decode<ASN1_OBJECT>(ConstData bytes, ASN1_OBJECT*& object) {
  DecodeInto(
      bytes, object,
      [](const unsigned char** p, long n) { return CryptoLib::d2i_ASN1_OBJECT(nullptr, p, n); },
      [](ASN1_OBJECT* o) { CryptoLib::ASN1_OBJECT_free(o); });
}

template <>
void ASN1Decode<ASN1_STRING>(ConstData bytes, ASN1_STRING*& object) {
  DecodeInto(
      bytes, object,
      [](const unsigned char** p, long n) { return CryptoLib::d2i_ASN1_INTEGER(nullptr, p, n); },
      [](ASN1_STRING* s) { CryptoLib::ASN1_INTEGER_free(s); });
}

template <>
void ASN1Decode<X509_ALGOR>(ConstData bytes, X509_ALGOR*& object) {
  DecodeInto(
      bytes, object, [](const unsigned char** p, long n) { return CryptoLib::d2i_X509_ALGOR(nullptr, p, n); },
      [](X509_ALGOR* a) { CryptoLib::X509_ALGOR_free(a); });
}

template <>
void ASN1DecodeSet<PKCS7_RECIP_INFO>(ConstData bytes, ASN1SetOf<PKCS7_RECIP_INFO>::Stack*& set) {
  ConstBuffer at(bytes);
  std::vector<ConstData> elements;
  if (!DERSetOf::Read(at, elements, DERSetOf::kUniversalSet) || !at.IsEmpty())
    throw ASN1Decode_Failed();
  OPENSSL_STACK* decoded = CryptoLib::OPENSSL_sk_new_null();
  if (decoded == nullptr)
    throw ASN1Decode_Failed();
  for (const ConstData& element : elements) {
    PKCS7_RECIP_INFO* info = nullptr;
    try {
      DecodeInto(
          element, info,
          [](const unsigned char** p, long n) { return CryptoLib::d2i_PKCS7_RECIP_INFO(nullptr, p, n); },
          [](PKCS7_RECIP_INFO* i) { CryptoLib::PKCS7_RECIP_INFO_free(i); });
    } catch (...) {
      CryptoLib::OPENSSL_sk_pop_free(decoded, &FreeRecipientInfo);
      throw;
    }
    if (CryptoLib::OPENSSL_sk_push(decoded, info) == 0) {
      CryptoLib::PKCS7_RECIP_INFO_free(info);
      CryptoLib::OPENSSL_sk_pop_free(decoded, &FreeRecipientInfo);
      throw ASN1Decode_Failed();
    }
  }
  if (set != nullptr)
    CryptoLib::OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(set), &FreeRecipientInfo);
  set = reinterpret_cast<STACK_OF(PKCS7_RECIP_INFO)*>(decoded);
}
