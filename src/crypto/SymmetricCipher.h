#pragma once

// Symmetric encryption as a stage of a data-receiver chain: what is pushed in leaves enciphered (or
// deciphered) towards the output receiver block by block, so a stream of any size passes through in constant
// memory. The cipher text has no framing of its own (no header, IV or length): it is exactly the library's
// cipher output with its standard block padding, as the stored secrets and encoded site files expect.

#include <openssl/evp.h>

#include <vector>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/BIO.h"
#include "crypto/OpenSSLError.h"

// No cipher, an unbound output, a key or IV of another length than the cipher's, or the library refused the
// cipher filter.
class SymmetricCipherSetUpFailed : public OpenSSLError {};

// The owner may replace key and IV after construction.
struct SymmetricKeyAndIV {
  // A fresh secure random key and IV of the cipher's lengths; the cipher is not owned.
  explicit SymmetricKeyAndIV(const EVP_CIPHER* cipher);

  const EVP_CIPHER* cipher;
  std::vector<unsigned char> key;
  std::vector<unsigned char> iv;
};

class SymmetricCipher : public DataReceiver {
public:
  enum EncryptOrDecrypt { Encrypting = 0, Decrypting = 1 };

  SymmetricCipher() = default;
  SymmetricCipher(const SymmetricCipher&) = delete;
  SymmetricCipher& operator=(const SymmetricCipher&) = delete;
  ~SymmetricCipher() override;

  // Binds the output (not owned) and copies key and IV; takes effect at the next Start.
  virtual DataReceiver& operator()(DataReceiver& output, const EVP_CIPHER* cipher,
                                   const std::vector<unsigned char>& key,
                                   const std::vector<unsigned char>& iv, EncryptOrDecrypt direction);

  // Drops any chain of an earlier stream; SymmetricCipherSetUpFailed before the output is started.
  void Start() override;
  // BIOWriteFailed when the chain refuses the bytes (an exception of the output included).
  void Receive(ConstData bytes) override;
  // Finishes the cipher (padding added, or checked and stripped). A padding that does not check out, as a
  // wrong key or cut cipher text gives, raises FlushBIOFailed and the output sees no ReceiveEnd.
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  DataReceiver* output_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  std::vector<unsigned char> key_;
  std::vector<unsigned char> iv_;
  AutoBIODeque chain_;
  EncryptOrDecrypt direction_ = Encrypting;
};

// The whole transformation in memory; Decrypt raises FlushBIOFailed where the padding does not check out.
std::vector<unsigned char> Encrypt(ConstData data, const SymmetricKeyAndIV& keyAndIV);
std::vector<unsigned char> Decrypt(ConstData data, const SymmetricKeyAndIV& keyAndIV);
