#include "crypto/SymmetricCipher.h"

#include <string.h>

#include "crypto/CryptoFunctions.h"
#include "crypto/SecureRandom.h"

namespace {

// Below the library's int lengths.
constexpr uint32_t kMostPerWrite = 1u << 30;

// The copies of a key are wiped before their memory goes back, wherever they came from.
void Wipe(std::vector<unsigned char>& bytes) noexcept {
  if (!bytes.empty())
    ::explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

unsigned int Length(int length) {
  if (length < 0)
    throw SymmetricCipherSetUpFailed();
  return static_cast<unsigned int>(length);
}

std::vector<unsigned char> Transform(ConstData data, const SymmetricKeyAndIV& keyAndIV,
                                     SymmetricCipher::EncryptOrDecrypt direction) {
  std::vector<unsigned char> result;
  result.reserve(data.Length() + 32);
  VectorAppender appender(result);
  SymmetricCipher cipher;
  DataReceiver& receiver = cipher(appender, keyAndIV.cipher, keyAndIV.key, keyAndIV.iv, direction);
  receiver.Start();
  receiver.Receive(data);
  receiver.ReceiveEnd();
  return result;
}

} // namespace

SymmetricKeyAndIV::SymmetricKeyAndIV(const EVP_CIPHER* c) : cipher(c) {
  if (cipher == nullptr)
    throw SymmetricCipherSetUpFailed();
  key = SecureRandomBytes(Length(CryptoLib::EVP_CIPHER_get_key_length(cipher)));
  iv = SecureRandomBytes(Length(CryptoLib::EVP_CIPHER_get_iv_length(cipher)));
}

SymmetricCipher::~SymmetricCipher() {
  Wipe(key_);
  Wipe(iv_);
}

DataReceiver& SymmetricCipher::operator()(DataReceiver& output, const EVP_CIPHER* cipher,
                                          const std::vector<unsigned char>& key,
                                          const std::vector<unsigned char>& iv, EncryptOrDecrypt direction) {
  output_ = &output;
  cipher_ = cipher;
  Wipe(key_);
  Wipe(iv_);
  key_ = key;
  iv_ = iv;
  direction_ = direction;
  return *this;
}

void SymmetricCipher::Start() {
  // The library reads as many key and IV bytes as the cipher takes, whatever the vectors hold.
  if (output_ == nullptr || cipher_ == nullptr ||
      key_.size() != Length(CryptoLib::EVP_CIPHER_get_key_length(cipher_)) ||
      iv_.size() != Length(CryptoLib::EVP_CIPHER_get_iv_length(cipher_)))
    throw SymmetricCipherSetUpFailed();
  AutoBIO writer = NewWritingBIO(*output_);
  AutoBIO filter = NewBIO(CryptoLib::BIO_f_cipher());
  if (CryptoLib::BIO_set_cipher(filter.Get(), cipher_, key_.data(), iv_.empty() ? nullptr : iv_.data(),
                                direction_ == Encrypting ? 1 : 0) != 1)
    throw SymmetricCipherSetUpFailed();
  chain_ = std::move(filter);
  chain_.PushBack(std::move(writer));
  output_->Start();
}

void SymmetricCipher::Receive(ConstData bytes) {
  while (!bytes.IsEmpty()) {
    const ConstData piece = bytes.BoundedHead(kMostPerWrite);
    chain_.Get() << piece;
    bytes = ConstData(piece.End(), bytes.End());
  }
}

void SymmetricCipher::ReceiveEnd() {
  FlushBIO(chain_.Get());
  // A filter whose final block failed answers a later flush with the next BIO's success: its own status is
  // what tells.
  if (CryptoLib::BIO_ctrl(chain_.Get(), BIO_C_GET_CIPHER_STATUS, 0L, nullptr) <= 0)
    throw FlushBIOFailed();
  output_->ReceiveEnd();
}

std::vector<unsigned char> Encrypt(ConstData data, const SymmetricKeyAndIV& keyAndIV) {
  return Transform(data, keyAndIV, SymmetricCipher::Encrypting);
}

std::vector<unsigned char> Decrypt(ConstData data, const SymmetricKeyAndIV& keyAndIV) {
  return Transform(data, keyAndIV, SymmetricCipher::Decrypting);
}
