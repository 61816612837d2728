/*
 * Turns a transform into its byte record and back, and applies one to a pushed stream. The encoder
 * and the decoder choose by type: they bind a stage of their own in front of the target and return
 * it, or for plain content return the target itself, so the caller pushes into whatever comes
 * back. Key and IV live in ordinary vectors, so assignment and destruction zero them before their
 * storage is reused or released.
 */
#include "sitefiles/AgentTransform.h"

#include <string.h>

#include "crypto/CryptoFunctions.h"

void WipeBytes(std::vector<unsigned char>& bytes) noexcept {
  if (!bytes.empty())
    ::explicit_bzero(bytes.data(), bytes.size());
  // The zeroing has to come before this, while size() still covers the bytes; clear() itself
  // leaves them in the allocation.
  bytes.clear();
}

void WipeBytes(std::string& bytes) noexcept {
  if (!bytes.empty())
    ::explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

STDFileTransform::STDFileTransform(TransformType t, ConstData ivBytes, ConstData keyBytes)
    : type(t), iv(ivBytes.begin(), ivBytes.end()), key(keyBytes.begin(), keyBytes.end()) {}

STDFileTransform::STDFileTransform(STDFileTransform&& other) noexcept
    : type(other.type), iv(std::move(other.iv)), key(std::move(other.key)) {
  // The moved-from vectors are empty now, so a type left at encrypted would describe a key that is
  // gone.
  other.type = plain;
}

// The old bytes are wiped first: an assignment that needs more room frees the old buffer unseen.
STDFileTransform& STDFileTransform::operator=(const STDFileTransform& other) {
  // Without this test, assigning an object to itself would wipe the key before copying it.
  if (this != &other) {
    WipeBytes(iv);
    WipeBytes(key);
    type = other.type;
    iv = other.iv;
    key = other.key;
  }
  return *this;
}

STDFileTransform& STDFileTransform::operator=(STDFileTransform&& other) noexcept {
  if (this != &other) {
    WipeBytes(iv);
    WipeBytes(key);
    type = other.type;
    iv = std::move(other.iv);
    key = std::move(other.key);
    other.type = plain;
  }
  return *this;
}

STDFileTransform::~STDFileTransform() {
  WipeBytes(iv);
  WipeBytes(key);
}

std::string WriteSTDFileTransform(const STDFileTransform& transform) {
  std::string record;
  // Room for the whole record up front: a string that grew while the key was appended would free a
  // buffer still holding part of it. With a 16-byte IV and a 32-byte key this is 50 bytes.
  record.reserve(2 + transform.iv.size() + transform.key.size());
  record.push_back('\0');
  record.push_back(static_cast<char>(static_cast<unsigned char>(transform.type)));
  if (transform.type == STDFileTransform::encrypted) {
    record.append(transform.iv.begin(), transform.iv.end());
    record.append(transform.key.begin(), transform.key.end());
  }
  return record;
}

STDFileTransform ReadSTDFileTransform(ConstBuffer& buffer) {
  if (buffer.IsEmpty() || buffer.Get() != 0)
    throw InvalidSTDFileTransform("Invalid agent-transform (incompatible version)");
  if (buffer.IsEmpty())
    throw InvalidSTDFileTransform("Invalid agent-transform (type is missing)");
  switch (buffer.Get()) {
  case STDFileTransform::plain:
    return STDFileTransform::Plain();
  case STDFileTransform::compressed:
    return STDFileTransform::Compressed();
  case STDFileTransform::encrypted: {
    constexpr uint32_t n = STDFileTransform::kIVLength + STDFileTransform::kKeyLength;
    // Needs 16 + 32 = 48 bytes before any is taken: with 47 left the record is refused, and only
    // the version and type bytes have been consumed.
    if (buffer.RemainingLength() < n)
      throw InvalidSTDFileTransform("Invalid agent-transform (encryption key size is too short)");
    const unsigned char* at = buffer.Next();
    buffer.Advance(n);
    return STDFileTransform::Encrypted(
        ConstData(at, STDFileTransform::kIVLength),
        ConstData(at + STDFileTransform::kIVLength, STDFileTransform::kKeyLength));
  }
  default:
    throw InvalidSTDFileTransform("Invalid agent-transform (unknown type)");
  }
}

DataReceiver& STDFileEncoder::operator()(DataReceiver& target, const STDFileTransform& transform) {
  switch (transform.type) {
  case STDFileTransform::compressed:
    compressor_.reset();
    compressor_.emplace();
    return (*compressor_)(target);
  case STDFileTransform::encrypted:
    return cipher_(target, CryptoLib::EVP_aes_256_cbc(), transform.key, transform.iv,
                   SymmetricCipher::Encrypting);
  default:
    return target;
  }
}

DataReceiver& STDFileDecoder::operator()(DataReceiver& target, const STDFileTransform& transform) {
  switch (transform.type) {
  case STDFileTransform::compressed:
    remover_.reset();
    remover_.emplace(target);
    return *remover_;
  case STDFileTransform::encrypted:
    return cipher_(target, CryptoLib::EVP_aes_256_cbc(), transform.key, transform.iv,
                   SymmetricCipher::Decrypting);
  default:
    return target;
  }
}
