#pragma once

// A detached signedData with a SHA-1 and a SHA-256 signer info by one key, each naming the other in a
// multiple-signatures attribute, signed by SignAttributeStack.

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <cctype>
#include <string>

#include "crypto/HashAlgorithm.h"
#include "crypto/MultipleSignatures.h"
#include "crypto/PKCS7.h"
#include "crypto/PKCS7Signing.h"
#include "crypto/SignedAttributes.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509TestSupport.h"

namespace TestSupport {

inline OpenSSLHashValue DigestOfBytes(const std::string& bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return OpenSSLHashValue(ConstData(out, length), EVP_MD_get_type(md));
}

inline OpenSSLHashValue AttributesDigest(STACK_OF(X509_ATTRIBUTE) * attributes, long nid) {
  HashSet hashes;
  HashAttributesForMultiSignature(attributes, hashes, HashAlgorithmSet(nid));
  return hashes.Get(nid)->Value();
}

// The record's hash text in upper case.
inline void UpperCaseHash(PKCS7_MULTIPLE_SIGNATURES* record) {
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(record->signedAttrsHash->hash)),
                   static_cast<std::size_t>(ASN1_STRING_length(record->signedAttrsHash->hash)));
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASN1_OCTET_STRING_set(record->signedAttrsHash->hash, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
}

// upperCase spoils the SHA-256 signer's record of the SHA-1 one; recorded256, unless NID_undef, is the
// signature algorithm the SHA-1 signer records for the SHA-256 one instead of the one that signer info holds.
inline AutoPKCS7 LinkedMessage(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * extra,
                               const std::string& content, bool upperCase = false,
                               int recorded256 = NID_undef) {
  const int signatureNID =
      OBJ_obj2nid(CreateSignerInfo(certificate, key, EVP_sha1()).Get()->digest_enc_alg->algorithm);
  const int signature256 =
      recorded256 != NID_undef
          ? recorded256
          : OBJ_obj2nid(CreateSignerInfo(certificate, key, EVP_sha256()).Get()->digest_enc_alg->algorithm);
  AutoX509AttributeStack a1 =
      MakeSignatureAttributeStack(DigestOfBytes(content, EVP_sha1()), NID_pkcs7_data, NewASN1UTCTimeNow());
  AutoX509AttributeStack a256 =
      MakeSignatureAttributeStack(DigestOfBytes(content, EVP_sha256()), NID_pkcs7_data, NewASN1UTCTimeNow());
  // Each names the other, by a digest of the other's attributes under its own algorithm.
  AutoPKCS7MultipleSignaturesAttribute about256 =
      NewPKCS7MultipleSignaturesAttribute(AttributesDigest(a256.Get(), NID_sha1), NID_sha256, signature256);
  AutoPKCS7MultipleSignaturesAttribute about1 =
      NewPKCS7MultipleSignaturesAttribute(AttributesDigest(a1.Get(), NID_sha256), NID_sha1, signatureNID);
  if (upperCase)
    UpperCaseHash(about1.Get());
  AddAttribute(a1, MakeX509Attribute(about256.Get()));
  AddAttribute(a256, MakeX509Attribute(about1.Get()));

  AutoPKCS7 p7 = CreatePKCS7();
  SetType(p7, NID_pkcs7_signed);
  ContentNew(p7, NID_pkcs7_data);
  SetDetached(p7, true);
  AddCertificate(p7, certificate);
  AddCertificates(p7, extra);
  AddSigner(p7, SignAttributeStack(std::move(a1), certificate, key, EVP_sha1()));
  AddSigner(p7, SignAttributeStack(std::move(a256), certificate, key, EVP_sha256()));
  return p7;
}

} // namespace TestSupport

// The names the signing tests share (PKCS7SigningTest, SMIMEMessageTest, PKCS7SigningCrossCheckTest).
namespace SigningTestNames {

using OpenSSLUtility::SignerList;
using TestSupport::Bytes;
using TestSupport::LoadCertificate;
using TestSupport::ReadWholeFile;
using TestSupport::WriteWholeFile;

constexpr long kSHA1 = HashAlgorithmNID::kSHA1;
constexpr long kSHA256 = HashAlgorithmNID::kSHA256;
constexpr long kSHA512 = HashAlgorithmNID::kSHA512;

} // namespace SigningTestNames
