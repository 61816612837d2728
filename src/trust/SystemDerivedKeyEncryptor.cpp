#include "trust/SystemDerivedKeyEncryptor.h"

#include <string.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Base64.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/Digest.h"
#include "crypto/SecureRandom.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyMaterial.h"

namespace {

const UStringRef<UTF8> c_StringPrefix = U8("QRN1");
constexpr uint32_t kPrefixLength = 4;
constexpr uint32_t kPrefixAndSaltLength = 16;
constexpr uint32_t kRandomBytes = 9;

std::mutex g_theMutex;
std::unique_ptr<SystemDerivedKeyEncryptor> g_theHolder;
std::atomic<SystemDerivedKeyEncryptor*> g_the{nullptr};

void Wipe(std::vector<unsigned char>& bytes) noexcept {
  if (!bytes.empty())
    ::explicit_bzero(bytes.data(), bytes.size());
}

// Joined UTF-8 texts as bytes.
std::vector<unsigned char> Join(const UStringRef<UTF8>& first, const UStringRef<UTF8>& second) {
  std::vector<unsigned char> joined(first.begin(), first.end());
  joined.insert(joined.end(), second.begin(), second.end());
  return joined;
}

std::vector<unsigned char> DigestHead(std::vector<unsigned char>& text, std::size_t length) {
  const OpenSSLHashValue digest =
      HashData(ConstData(text.data(), static_cast<uint32_t>(text.size())), SHA512());
  Wipe(text);
  const ConstData bytes = digest;
  return std::vector<unsigned char>(bytes.begin(), bytes.begin() + length);
}

} // namespace

SystemDerivedKeyEncryptor& SystemDerivedKeyEncryptor::The() {
  if (SystemDerivedKeyEncryptor* instance = g_the.load(std::memory_order_acquire))
    return *instance;
  const std::scoped_lock lock(g_theMutex);
  if (g_the.load(std::memory_order_relaxed) == nullptr) {
    g_theHolder = std::make_unique<SystemDerivedKeyEncryptor>();
    g_the.store(g_theHolder.get(), std::memory_order_release);
  }
  return *g_the.load(std::memory_order_relaxed);
}

SystemDerivedKeyEncryptor::SystemDerivedKeyEncryptor() : keyAndIV_(CryptoLib::EVP_aes_256_cbc()) {
  const AutoUString<UTF8> salt = GetSalt();
  const AutoUString<UTF8> keyBase = GetKeyBase();
  const AutoUString<UTF8> ivBase = GetIVBase();
  CreateSystemDerivedKey(salt.Ref(), keyBase.Ref(), ivBase.Ref());
}

SystemDerivedKeyEncryptor::SystemDerivedKeyEncryptor(const UStringRef<UTF8>& ivBase)
    : keyAndIV_(CryptoLib::EVP_aes_256_cbc()), ivText_(ivBase) {
  const AutoUString<UTF8> salt = GetSalt();
  const AutoUString<UTF8> keyBase = GetKeyBase();
  const AutoUString<UTF8> hostName = GetIVBase();
  CreateSystemDerivedKey(salt.Ref(), keyBase.Ref(), hostName.Ref());
}

SystemDerivedKeyEncryptor::SystemDerivedKeyEncryptor(const UStringRef<UTF8>& salt,
                                                     const UStringRef<UTF8>& keyBase,
                                                     const UStringRef<UTF8>& ivBase)
    : keyAndIV_(CryptoLib::EVP_aes_256_cbc()) {
  CreateSystemDerivedKey(salt, keyBase, ivBase);
}

SystemDerivedKeyEncryptor::~SystemDerivedKeyEncryptor() {
  Wipe(keyAndIV_.key);
  Wipe(keyAndIV_.iv);
}

void SystemDerivedKeyEncryptor::CreateSystemDerivedKey(const UStringRef<UTF8>& salt,
                                                       const UStringRef<UTF8>& keyBase,
                                                       const UStringRef<UTF8>& ivBase) {
  std::vector<unsigned char> keyText = Join(keyBase, salt);
  if (ivText_.Ref().IsEmpty())
    ivText_ = CopiedUString<UTF8>(ivBase);
  ivText_ += salt;
  std::vector<unsigned char> ivText(ivText_.Ref().begin(), ivText_.Ref().end());
  std::vector<unsigned char> key = DigestHead(keyText, 32);
  std::vector<unsigned char> iv = DigestHead(ivText, 16);
  Wipe(keyAndIV_.key);
  Wipe(keyAndIV_.iv);
  keyAndIV_.key.swap(key);
  keyAndIV_.iv.swap(iv);
}

AutoUString<UTF8> SystemDerivedKeyEncryptor::EncryptUString(const UStringRef<UTF8>& text) {
  return EncryptUString(text, keyAndIV_);
}

AutoUString<UTF8> SystemDerivedKeyEncryptor::DecryptUString(const UStringRef<UTF8>& text) {
  std::exception_ptr first;
  try {
    return DecryptUString(text, keyAndIV_);
  } catch (...) {
    first = std::current_exception();
  }
  for (const IVHistory& entry : GetIVHistory()) {
    const SystemDerivedKeyEncryptor earlier(entry.hostName.Ref());
    try {
      return DecryptUString(text, earlier.keyAndIV_);
    } catch (...) {
      // The next host name may fit.
    }
  }
  std::rethrow_exception(first);
}

AutoUString<UTF8> SystemDerivedKeyEncryptor::GetSalt() const {
  return UnixPlatform::GetSystemDerivedSalt();
}

AutoUString<UTF8> SystemDerivedKeyEncryptor::GetKeyBase() const {
  return UnixPlatform::GetSystemDerivedKeyBase();
}

AutoUString<UTF8> SystemDerivedKeyEncryptor::GetIVBase() const {
  return UnixPlatform::GetSystemDerivedIVBase();
}

AutoUString<UTF8> SystemDerivedKeyEncryptor::EncryptUString(const UStringRef<UTF8>& text,
                                                            const SymmetricKeyAndIV& keyAndIV) {
  const std::vector<unsigned char> random = SecureRandomBytes(kRandomBytes);
  const AutoUString<UTF8> salt =
      Base64EncodeU(ConstData(random.data(), static_cast<uint32_t>(random.size())));
  std::vector<unsigned char> plain(c_StringPrefix.begin(), c_StringPrefix.end());
  plain.insert(plain.end(), salt.begin(), salt.end());
  plain.insert(plain.end(), text.begin(), text.end());
  std::vector<unsigned char> cipher;
  try {
    cipher = Encrypt(ConstData(plain.data(), static_cast<uint32_t>(plain.size())), keyAndIV);
  } catch (...) {
    Wipe(plain);
    throw;
  }
  Wipe(plain);
  return Base64EncodeU(ConstData(cipher.data(), static_cast<uint32_t>(cipher.size())));
}

AutoUString<UTF8> SystemDerivedKeyEncryptor::DecryptUString(const UStringRef<UTF8>& text,
                                                            const SymmetricKeyAndIV& keyAndIV) {
  const std::vector<unsigned char> cipher = Base64Decode(ConstData(text.begin(), text.end()));
  std::vector<unsigned char> plain =
      Decrypt(ConstData(cipher.data(), static_cast<uint32_t>(cipher.size())), keyAndIV);
  struct Wiper {
    std::vector<unsigned char>& bytes;
    ~Wiper() { Wipe(bytes); }
  } wiper{plain};
  if (plain.size() < kPrefixLength)
    throw NoPrefixInDecryptedString();
  if (plain.size() < kPrefixAndSaltLength)
    throw DecryptedStringHasNoSaltAndPrefix();
  if (std::memcmp(plain.data(), c_StringPrefix.begin(), kPrefixLength) != 0)
    throw PlainTextPrefixDoesNotMatch();
  return MakeUString<UTF8>(
      UStringRef<UTF8>(plain.data() + kPrefixAndSaltLength, plain.data() + plain.size()));
}
