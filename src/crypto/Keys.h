#pragma once

// Private and public keys as the trust code reads, writes, makes and copies them: PEM through BIOs, with a
// pass phrase for encrypted private keys.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "core/Bytes.h"
#include "core/Text.h"
#include "crypto/OpenSSLError.h"
#include "crypto/OpenSSLHolders.h"

class CreateEmptyPublicKeyFailed : public OpenSSLError {};
class CreatePrivateKeyFailed : public OpenSSLError {};
// The caller asked, while the key was being made, that it stop.
class CreatePrivateKeyStopped : public CreatePrivateKeyFailed {};
// The key's encryption needs an algorithm that FIPS mode does not offer.
class DisabledForFIPSReadFailed : public OpenSSLError {};
class ReadPrivateKeyFailed : public OpenSSLError {};
class WritePrivateKeyFailed : public OpenSSLError {};
class PEMReadPublicKeyFailed : public OpenSSLError {};
class PEMWritePublicKeyFailed : public OpenSSLError {};
class DuplicatePrivateKey_Failed : public OpenSSLError {};

AutoEVP_PKEY CreateEmptyPublicKey();
// Empty when the certificate's key cannot be decoded.
AutoEVP_PKEY GetPublicKey(X509* certificate);
// Any PEM private-key form, encrypted or clear; a clear key reads whatever the pass phrase.
AutoEVP_PKEY ReadPrivateKey(BIO* bio, ConstData passPhrase);
AutoEVP_PKEY ReadPrivateKey(BIO* bio, const UStringRef<UTF8>& passPhrase);
// PKCS#8 PEM, encrypted with the cipher and pass phrase, or clear when the cipher is null.
void WritePrivateKey(BIO* bio, EVP_PKEY* key, const EVP_CIPHER* cipher, const UStringRef<UTF8>& passPhrase);
// An RSA key pair with the public exponent 65537. A large key takes seconds: goOn, when given, is asked again
// and again while it is made, and false ends the making with CreatePrivateKeyStopped.
AutoEVP_PKEY CreatePrivateKey(unsigned long bits, const std::function<bool()>& goOn = {});
AutoEVP_PKEY PEMReadPublicKey(BIO* bio);
void PEMWritePublicKey(BIO* bio, EVP_PKEY* key);
// A deep copy; empty for a null key.
AutoEVP_PKEY DuplicatePrivateKey(EVP_PKEY* key);
