/*
 * Builds the authenticated attributes of a mailbox directory list, signs them, and wraps a stored
 * signature back into a detached PKCS#7. MakeMailboxSignatureAttributes serves both directions:
 * SignMailbox signs the DER of its result, and MakeMailboxSignerInfo rebuilds the set from the
 * same inputs and attaches the signature bytes. Both must encode to the same bytes, so changing an
 * attribute or its encoding here invalidates signatures already stored.
 */
#include "mailbox/MailboxSignature.h"

#include <openssl/obj_mac.h>

#include <vector>

#include "crypto/ASN1Values.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/Keys.h"
#include "crypto/SignerInfo.h"
#include "net/GatherURLInfo.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

// The DER SET OF order; writing the set sorts the stack itself.
void SortIntoEncodedOrder(AutoX509AttributeStack& attributes) {
  // Scratch space: the encoded bytes are dropped on return, and the reordered stack is the result.
  std::vector<unsigned char> encoded(
      static_cast<std::size_t>(X509AttributeStackWrittenSizeBound(attributes)));
  Buffer buffer(Data(encoded.data(), static_cast<uint32_t>(encoded.size())));
  WriteX509AttributeStack(buffer, attributes);
}

AutoASN1UTCTime SigningTime(Instant timestamp) {
  return NewASN1UTCTime(TimeObject(timestamp, TimeZone(0)));
}

} // namespace

AutoX509AttributeStack MakeMailboxSignatureAttributes(uint64_t computerID, const OpenSSLHashValue& digest,
                                                      Instant timestamp) {
  AutoASN1UTCTime time = SigningTime(timestamp);
  AutoX509AttributeStack attributes;
  // The library is asked which type it chose, rather than the year being tested here, so the tag
  // below follows the value actually held.
  const int timeType = CryptoLib::ASN1_STRING_type(time.Get());
  if (timeType == V_ASN1_UTCTIME) {
    attributes = MakeSignatureAttributeStack(digest, NID_pkcs7_data, std::move(time));
  } else {
    // The library made a GeneralizedTime (a year outside 1950-2049); the stack builder would tag it as a
    // UTCTime, whose DER no reader accepts.
    attributes = CreateX509AttributeStack();
    AddAttribute(attributes, ContentTypeAttribute(NID_pkcs7_data));
    AutoX509Attribute signingTime = NewX509Attribute(NID_pkcs9_signingTime, timeType, time.Get());
    // Given up only once the attribute holding the value exists; if creating it throws, the time
    // is still freed here.
    time.Release();
    AddAttribute(attributes, std::move(signingTime));
    AddAttribute(attributes, MessageDigestAttribute(digest));
  }
  AddAttribute(attributes, MakeIntendedSiteAttribute(MailboxSiteTag(computerID)));
  return attributes;
}

long GetEffectiveMailboxHash() {
  return AllowableHashAlgorithms::The().IsSignatureAlgorithm(U8("sha1")) ? NID_sha1 : NID_sha256;
}

std::vector<unsigned char> SignMailbox(uint64_t computerID, const OpenSSLHashValue& digest, Instant timestamp,
                                       EVP_PKEY* key) {
  AutoX509AttributeStack attributes = MakeMailboxSignatureAttributes(computerID, digest, timestamp);
  std::vector<unsigned char> encoded(
      static_cast<std::size_t>(X509AttributeStackWrittenSizeBound(attributes)));
  Buffer encodedBuffer(Data(encoded.data(), static_cast<uint32_t>(encoded.size())));
  WriteX509AttributeStack(encodedBuffer, attributes);

  const EVP_MD* md = GetSignatureMD(digest);
  if (md == nullptr)
    return {};
  // Sized for the longest signature the key can make, then cut to what was written: the DER of an
  // ECDSA signature, for one, varies in length, and trailing zeros would become part of the stored
  // signature.
  std::vector<unsigned char> signature(MaximumSignedHashSize(key));
  Buffer signatureBuffer(Data(signature.data(), static_cast<uint32_t>(signature.size())));
  MakeSignedHash(signatureBuffer, encodedBuffer.Written(), md, key);
  signature.resize(signatureBuffer.WrittenLength());
  return signature;
}

AutoPKCS7SignerInfo MakeMailboxSignerInfo(uint64_t computerID, const OpenSSLHashReceiver& hasher,
                                          Instant timestamp, X509* certificate, ConstData signature) {
  const OpenSSLHashValue& digest = hasher.Value();
  const AutoEVP_PKEY publicKey = GetPublicKey(certificate);
  AutoPKCS7SignerInfo signer = CreateSignerInfo(certificate, publicKey, GetEVP_MD(digest.GetAlgorithm()));
  AutoX509AttributeStack attributes = MakeMailboxSignatureAttributes(computerID, digest, timestamp);
  // Put into the SET OF order that was signed: verifiers that re-encode the attributes as they are held
  // (the crypto library's own verify does) would otherwise digest them in the order they were made.
  SortIntoEncodedOrder(attributes);
  // A stack already on the signer is freed before its pointer is overwritten, or it would leak.
  // Release then hands ours over, to be freed with the signer.
  if (signer.Get()->auth_attr != nullptr)
    AutoX509AttributeStack::DisposeX509AttributeStack(signer.Get()->auth_attr);
  signer.Get()->auth_attr = attributes.Release();
  SetOctetString(signer.Get()->enc_digest, signature);
  return signer;
}

AutoPKCS7 MakeMailboxPKCS7(uint64_t computerID, const OpenSSLHashReceiver& hasher, Instant timestamp,
                           X509* certificate, ConstData signature) {
  AutoPKCS7 p7 = CreatePKCS7();
  // The type comes first because OpenSSL keeps content, certificates and signers in a structure
  // selected by it. Detaching follows the creation of the content, since it is that content which
  // is dropped.
  SetType(p7, NID_pkcs7_signed);
  ContentNew(p7, NID_pkcs7_data);
  SetDetached(p7, true);
  AddCertificate(p7, certificate);
  AddSigner(p7, MakeMailboxSignerInfo(computerID, hasher, timestamp, certificate, signature));
  return p7;
}
