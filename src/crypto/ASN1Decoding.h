#pragma once

// One DER element of a given library type, decoded from bytes or pulled whole from a stream: the streamed
// PKCS#7 decryptor takes its header apart this way. The library's own SET OF decoder is gone, so the set
// form splits the set itself and leaves each element to the library.

#include <openssl/asn1.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <optional>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/ASN1Reading.h"

// Each decodes exactly one element that must fill the bytes; on success the object held by `object` (if
// any) is freed and replaced, on failure ASN1Decode_Failed leaves it as it was.
template <class T>
void ASN1Decode(ConstData bytes, T*& object);
template <>
void ASN1Decode<ASN1_OBJECT>(ConstData bytes, ASN1_OBJECT*& object);
// An INTEGER.
template <>
void ASN1Decode<ASN1_STRING>(ConstData bytes, ASN1_STRING*& object);
template <>
void ASN1Decode<X509_ALGOR>(ConstData bytes, X509_ALGOR*& object);

// The library's stack type of elements of T.
template <class T>
struct ASN1SetOf;
template <>
struct ASN1SetOf<PKCS7_RECIP_INFO> {
  using Stack = STACK_OF(PKCS7_RECIP_INFO);
};

// A universal SET OF, its elements in the order found.
template <class T>
void ASN1DecodeSet(ConstData bytes, typename ASN1SetOf<T>::Stack*& set);
template <>
void ASN1DecodeSet<PKCS7_RECIP_INFO>(ConstData bytes, ASN1SetOf<PKCS7_RECIP_INFO>::Stack*& set);

// One element read from the stream (ReadASN1, with its maximum) into a buffer that holds 512 bytes inline.
template <class T>
void ASN1Decode(DataReader& reader, T*& object, std::optional<uint32_t> maximum = std::nullopt) {
  ExpandableBuffer<512> buffer;
  ReadASN1(reader, buffer, maximum);
  ASN1Decode<T>(buffer.Written(), object);
}

template <class T>
void ASN1DecodeSet(DataReader& reader, typename ASN1SetOf<T>::Stack*& set,
                   std::optional<uint32_t> maximum = std::nullopt) {
  ExpandableBuffer<512> buffer;
  ReadASN1(reader, buffer, maximum);
  ASN1DecodeSet<T>(buffer.Written(), set);
}
