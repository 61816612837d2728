#include "crypto/EncryptionCredentials.h"

#include <openssl/obj_mac.h>

#include "crypto/ASN1Values.h"
#include "crypto/Digest.h"
#include "crypto/Keys.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Name.h"

namespace {

constexpr unsigned long kGeneratedKeyBits = 4096;
// 3650 days.
constexpr long kGeneratedValiditySeconds = 3650L * 86400L;

// RFC 5280 asks for a positive serial number, and some clients refuse others: of a random draw the sign bit
// is dropped, and zero is drawn again.
int32_t PositiveSerialNumber() {
  for (;;) {
    const int32_t serial = RandomSerialNumber() & 0x7FFFFFFF;
    if (serial != 0)
      return serial;
  }
}

} // namespace

EncryptionCredentials::EncryptionCredentials(const EncryptionCredentials& other)
    : certificate(DuplicateX509(other.certificate)), privateKey(DuplicatePrivateKey(other.privateKey)) {}

EncryptionCredentials::EncryptionCredentials(EncryptionCredentials&& other) noexcept
    : certificate(std::move(other.certificate)), privateKey(std::move(other.privateKey)) {}

EncryptionCredentials& EncryptionCredentials::operator=(const EncryptionCredentials& other) {
  if (&other != this) {
    // Both copies are made before anything changes.
    AutoX509 newCertificate = DuplicateX509(other.certificate);
    AutoEVP_PKEY newKey = DuplicatePrivateKey(other.privateKey);
    certificate = newCertificate;
    privateKey = newKey;
  }
  return *this;
}

EncryptionCredentials& EncryptionCredentials::operator=(EncryptionCredentials&& other) noexcept {
  if (&other != this) {
    certificate.Reset(other.certificate.Release());
    privateKey.Reset(other.privateKey.Release());
  }
  return *this;
}

EncryptionCredentials GenericEncryptionCredentials(ConstData commonName, const std::function<bool()>& goOn) {
  AutoEVP_PKEY key = CreatePrivateKey(kGeneratedKeyBits, goOn);
  AutoX509 certificate = CreateX509();
  // No version is set: a version-1 certificate without extensions.
  AutoASN1UTCTime notBefore = NewASN1UTCTimeNow();
  SetNotBefore(certificate, notBefore);
  AutoASN1UTCTime notAfter = NewASN1UTCTime(kGeneratedValiditySeconds);
  SetNotAfter(certificate, notAfter);
  SetPublicKey(certificate, key);
  AutoX509_NAME name = CreateX509_NAME();
  const auto* text = static_cast<const uint8_t*>(commonName.Start());
  AddEntry(name, NID_commonName, UStringRef<USAscii>(text, text + commonName.Length()), 0);
  SetSubjectName(certificate, name);
  SetIssuerName(certificate, name);
  AutoASN1Integer serial = NewASN1Integer(PositiveSerialNumber());
  SetSerialNumber(certificate, serial);
  Sign(certificate, key, SHA256());
  EncryptionCredentials credentials;
  credentials.certificate = DuplicateX509(certificate);
  credentials.privateKey = DuplicatePrivateKey(key);
  return credentials;
}
