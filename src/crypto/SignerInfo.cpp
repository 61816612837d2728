#include "crypto/SignerInfo.h"

#include <array>
#include <climits>
#include <new>
#include <vector>

#include "crypto/CryptoFunctions.h"
#include "crypto/X509Certificate.h"

namespace {

// Room for attribute sets and signatures of up to 2048 bytes without the heap; more goes to the heap.
class ScratchBuffer {
public:
  explicit ScratchBuffer(unsigned long size) {
    if (size > local_.size())
      heap_.resize(size);
  }
  Buffer Make() {
    if (heap_.empty())
      return Buffer(Data(local_.data(), static_cast<uint32_t>(local_.size())));
    return Buffer(Data(heap_.data(), static_cast<uint32_t>(heap_.size())));
  }

private:
  std::array<unsigned char, 2048> local_;
  std::vector<unsigned char> heap_;
};

void Digest(EVP_MD_CTX* context, ConstData data, const EVP_MD* digest, bool& ok) {
  ok = CryptoLib::EVP_DigestInit_ex(context, digest, nullptr) == 1 &&
       CryptoLib::EVP_DigestUpdate(context, data.Start(), static_cast<std::size_t>(data.Length())) == 1;
}

} // namespace

void DisposePKCS7SignerInfoHandle::Dispose(PKCS7_SIGNER_INFO* signer) const noexcept {
  AutoPKCS7SignerInfo::DisposePKCS7SignerInfo(signer);
}

void AutoPKCS7SignerInfo::DisposePKCS7SignerInfo(PKCS7_SIGNER_INFO* signer) noexcept {
  if (signer != nullptr)
    CryptoLib::PKCS7_SIGNER_INFO_free(signer);
}

AutoEVP_MD_CTX::AutoEVP_MD_CTX() : context_(CryptoLib::EVP_MD_CTX_new()) {
  if (context_ == nullptr)
    throw std::bad_alloc();
}

AutoEVP_MD_CTX::~AutoEVP_MD_CTX() {
  CryptoLib::EVP_MD_CTX_free(context_);
}

AutoPKCS7SignerInfo CreatePKCS7_SIGNER_INFO() {
  AutoPKCS7SignerInfo signer(CryptoLib::PKCS7_SIGNER_INFO_new());
  if (signer.Get() == nullptr)
    throw CreatePKCS7_SIGNER_INFOFailed();
  return signer;
}

void SetSignerInfo(PKCS7_SIGNER_INFO* signer, X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  CheckCertificateMatchesPrivateKey(certificate, key);
  if (signer == nullptr || CryptoLib::PKCS7_SIGNER_INFO_set(signer, certificate, key, digest) != 1)
    throw SetSignerInfoFailed();
}

AutoPKCS7SignerInfo CreateSignerInfo(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  AutoPKCS7SignerInfo signer = CreatePKCS7_SIGNER_INFO();
  SetSignerInfo(signer, certificate, key, digest);
  return signer;
}

AutoPKCS7SignerInfo SignAttributeStack(AutoX509AttributeStack attributes, X509* certificate, EVP_PKEY* key,
                                       const EVP_MD* digest) {
  const long size = X509AttributeStackWrittenSizeBound(attributes);
  ScratchBuffer encodedStorage(static_cast<unsigned long>(size));
  Buffer encoded = encodedStorage.Make();
  WriteX509AttributeStack(encoded, attributes);

  ScratchBuffer signatureStorage(MaximumSignedHashSize(key));
  Buffer signature = signatureStorage.Make();
  MakeSignedHash(signature, encoded.Written(), digest, key);

  AutoPKCS7SignerInfo signer = CreateSignerInfo(certificate, key, digest);
  if (signer.Get()->auth_attr != nullptr)
    AutoX509AttributeStack::DisposeX509AttributeStack(signer.Get()->auth_attr);
  signer.Get()->auth_attr = attributes.Release();
  SetOctetString(signer.Get()->enc_digest, signature.Written());
  return signer;
}

unsigned long MaximumSignedHashSize(EVP_PKEY* key) {
  const int size = key == nullptr ? 0 : CryptoLib::EVP_PKEY_get_size(key);
  return size > 0 ? static_cast<unsigned long>(size) : 0;
}

void MakeSignedHash(Buffer& output, ConstData data, const EVP_MD* digest, EVP_PKEY* key) {
  const unsigned long maximum = MaximumSignedHashSize(key);
  if (maximum == 0 || output.FreeLength() < maximum)
    throw MakeSignedHashFailed();
  AutoEVP_MD_CTX context;
  bool ok = false;
  Digest(context, data, digest, ok);
  if (!ok)
    throw MakeSignedHashFailed();
  // DSA and EC keys sign with the digest given: the library no longer has separate signature digests.
  unsigned int length = output.FreeLength();
  if (CryptoLib::EVP_SignFinal(context.Get(), output.Next(), &length, key) != 1 || length > maximum)
    throw MakeSignedHashFailed();
  output.Advance(length);
}

void VerifySignedHash(ConstData data, ConstData signature, const EVP_MD* digest, EVP_PKEY* key) {
  AutoEVP_MD_CTX context;
  bool ok = false;
  Digest(context, data, digest, ok);
  if (!ok || key == nullptr)
    throw VerifySignedHashFailed();
  if (CryptoLib::EVP_VerifyFinal(context.Get(), signature.Start(), signature.Length(), key) != 1)
    throw VerifySignedHashFailed();
}

unsigned long PKCS7SignerInfoWrittenSizeBound(PKCS7_SIGNER_INFO* signer) {
  const int length = signer == nullptr ? -1 : CryptoLib::i2d_PKCS7_SIGNER_INFO(signer, nullptr);
  if (length < 0)
    throw PKCS7SignerInfoWrittenSizeBoundFailed();
  return static_cast<unsigned long>(length);
}

void WritePKCS7SignerInfo(Buffer& buffer, PKCS7_SIGNER_INFO* signer) {
  const int needed = signer == nullptr ? -1 : CryptoLib::i2d_PKCS7_SIGNER_INFO(signer, nullptr);
  if (needed < 0 || static_cast<unsigned long>(needed) > buffer.FreeLength())
    throw WritePKCS7SignerInfoFailed();
  unsigned char* out = buffer.Next();
  const int written = CryptoLib::i2d_PKCS7_SIGNER_INFO(signer, &out);
  if (written < 0 || written > needed)
    throw WritePKCS7SignerInfoFailed();
  buffer.Advance(static_cast<uint32_t>(written));
}

AutoPKCS7SignerInfo ReadPKCS7SignerInfo(ConstBuffer& buffer) {
  const unsigned char* in = buffer.Next();
  const long length = static_cast<long>(buffer.RemainingLength());
  AutoPKCS7SignerInfo signer(in == nullptr ? nullptr
                                           : CryptoLib::d2i_PKCS7_SIGNER_INFO(nullptr, &in, length));
  if (signer.Get() == nullptr)
    throw ReadPKCS7SignerInfoFailed();
  buffer.Advance(static_cast<uint32_t>(in - buffer.Next()));
  return signer;
}
