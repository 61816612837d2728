/*
 * Converts keys and certificates to PEM text and back on top of the BIO-based readers and writers.
 * Each write passes a callback to PEMText, which supplies the BIO and returns the text; each read
 * lays a BIO over the caller's bytes. The stack writers all end in PEMWriteX509Stack, where the
 * writer argument decides whether a text dump precedes each block.
 */
#include "crypto/PEMText.h"

#include <functional>

#include "core/Streams.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/Keys.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/X509Certificate.h"
#include "crypto/internal/PEMWriting.h"

namespace {

constexpr char c_certsSeparator = '\n';

using PEMWriting::PEMText;

} // namespace

std::string WritePrivateKeyString(EVP_PKEY* key) {
  return PEMText([&](BIO* bio) { WritePrivateKey(bio, key, nullptr, UStringRef<UTF8>()); });
}

AutoEVP_PKEY ReadPrivateKeyString(ConstData bytes) {
  AutoBIO bio = NewBIO(bytes);
  return ReadPrivateKey(bio, ConstData());
}

std::string PEMWritePublicKeyString(EVP_PKEY* key) {
  CheckOpenSSLInitialized();
  return PEMText([&](BIO* bio) { PEMWritePublicKey(bio, key); });
}

AutoEVP_PKEY PEMReadPublicKeyString(ConstData bytes) {
  // Checked before the BIO is made, because making one already needs the loaded library.
  CheckOpenSSLInitialized();
  AutoBIO bio = NewBIO(bytes);
  return PEMReadPublicKey(bio);
}

std::string PEMWriteX509String(X509* certificate) {
  CheckOpenSSLInitialized();
  return PEMText([&](BIO* bio) { PEMWriteX509(bio, certificate); });
}

std::string PEMWriteX509WithTextString(X509* certificate) {
  CheckOpenSSLInitialized();
  return PEMText([&](BIO* bio) { PEMWriteX509WithText(bio, certificate); });
}

void PEMWriteX509Stack(BIO* bio, STACK_OF(X509) * stack, X509Writer writer, X509IndexRange range) {
  const int count = X509StackCount(stack);
  int first = range.first < 0 ? 0 : range.first;
  // With 5 certificates, (-1, -1) selects indexes 0 to 4, (2, 9) selects 2 to 4, and (3, 1)
  // selects none because the loop's condition fails at once.
  const int last = range.second < 0 || range.second > count ? count : range.second;
  for (; first < last; ++first) {
    writer(bio, X509StackAt(stack, first));
    // BIO_write returns the number of bytes accepted, so any result but 1 means the separator was
    // not written. Certificates written before the throw stay in the BIO.
    if (CryptoLib::BIO_write(bio, &c_certsSeparator, 1) != 1)
      throw PEMWriteX509Failed();
  }
}

std::string PEMWriteX509StackString(STACK_OF(X509) * stack, X509Writer writer, const X509IndexRange& range) {
  CheckOpenSSLInitialized();
  return PEMText([&](BIO* bio) { PEMWriteX509Stack(bio, stack, writer, range); });
}

std::string PEMWriteX509StackString(STACK_OF(X509) * stack, const X509IndexRange& range) {
  return PEMWriteX509StackString(stack, &PEMWriteX509, range);
}

std::string PEMWriteX509WithTextString(STACK_OF(X509) * stack, const X509IndexRange& range) {
  return PEMWriteX509StackString(stack, &PEMWriteX509WithText, range);
}

AutoX509Stack PEMReadMultipleX509FromString(ConstData bytes) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewBIO(bytes);
  return PEMReadOneOrMoreX509(bio);
}

AutoX509 PEMReadX509String(ConstData bytes) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewBIO(bytes);
  return PEMReadX509(bio);
}
