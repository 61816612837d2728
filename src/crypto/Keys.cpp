#include "crypto/Keys.h"

#include <climits>
#include <cstring>
#include <vector>

#include "crypto/CryptoFunctions.h"

AutoEVP_PKEY CreateEmptyPublicKey() {
  EVP_PKEY* key = CryptoLib::EVP_PKEY_new();
  if (key == nullptr)
    throw CreateEmptyPublicKeyFailed();
  return AutoEVP_PKEY(key);
}

AutoEVP_PKEY GetPublicKey(X509* certificate) {
  return AutoEVP_PKEY(CryptoLib::X509_get_pubkey(certificate));
}

namespace {

int PassPhraseCallback(char* buffer, int size, int, void* user) noexcept {
  const auto* phrase = static_cast<const ConstData*>(user);
  if (size < 0 || phrase->Length() > static_cast<uint32_t>(size))
    return 0;
  if (!phrase->IsEmpty())
    std::memcpy(buffer, phrase->Start(), phrase->Length());
  return static_cast<int>(phrase->Length());
}

// Stands for "no callback": the library's own would prompt on the terminal, which a daemon must never do.
int NoPassPhrase(char*, int, int, void*) noexcept {
  return 0;
}

} // namespace

AutoEVP_PKEY ReadPrivateKey(BIO* bio, ConstData passPhrase) {
  // The failure is classified by the earliest queued reason: reasons left by earlier calls must not count.
  CryptoLib::ERR_clear_error();
  EVP_PKEY* key = CryptoLib::PEM_read_bio_PrivateKey(bio, nullptr, &PassPhraseCallback, &passPhrase);
  if (key != nullptr)
    return AutoEVP_PKEY(key);
  // The library keeps no function codes: a refusal under FIPS properties shows as an unsupported algorithm.
  const unsigned long earliest = CryptoLib::ERR_peek_error();
  if (ERR_GET_REASON(earliest) == ERR_R_UNSUPPORTED &&
      CryptoLib::EVP_default_properties_is_fips_enabled(nullptr))
    throw DisabledForFIPSReadFailed();
  throw ReadPrivateKeyFailed();
}

AutoEVP_PKEY ReadPrivateKey(BIO* bio, const UStringRef<UTF8>& passPhrase) {
  return ReadPrivateKey(bio, ConstData(passPhrase.begin(), passPhrase.end()));
}

void WritePrivateKey(BIO* bio, EVP_PKEY* key, const EVP_CIPHER* cipher, const UStringRef<UTF8>& passPhrase) {
  const std::size_t length = passPhrase.SizeInBytes();
  // Without a phrase the library would prompt on the terminal.
  if (length > static_cast<std::size_t>(INT_MAX) || (cipher != nullptr && length == 0))
    throw WritePrivateKeyFailed();
  // The library takes the phrase as modifiable bytes but only reads them.
  std::vector<char> phrase(passPhrase.begin(), passPhrase.end());
  if (CryptoLib::PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, phrase.empty() ? nullptr : phrase.data(),
                                               static_cast<int>(length), nullptr, nullptr) != 1)
    throw WritePrivateKeyFailed();
}

namespace {

struct KeyProgress {
  const std::function<bool()>& goOn;
  bool stopped = false;
};

// Called by the library at each step of the prime search; 0 abandons the key.
int KeyGenerationStep(EVP_PKEY_CTX* context) {
  auto* progress = static_cast<KeyProgress*>(CryptoLib::EVP_PKEY_CTX_get_app_data(context));
  if (progress == nullptr || progress->stopped)
    return progress == nullptr ? 1 : 0;
  try {
    progress->stopped = !progress->goOn();
  } catch (...) {
    progress->stopped = true;
  }
  return progress->stopped ? 0 : 1;
}

} // namespace

AutoEVP_PKEY CreatePrivateKey(unsigned long bits, const std::function<bool()>& goOn) {
  if (bits > static_cast<unsigned long>(INT_MAX))
    throw CreatePrivateKeyFailed();
  EVP_PKEY_CTX* context = CryptoLib::EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (context == nullptr)
    throw CreateEmptyPublicKeyFailed();
  KeyProgress progress{goOn};
  if (goOn) {
    CryptoLib::EVP_PKEY_CTX_set_app_data(context, &progress);
    CryptoLib::EVP_PKEY_CTX_set_cb(context, &KeyGenerationStep);
  }
  EVP_PKEY* key = nullptr;
  // The library's default public exponent is 65537.
  const bool made = CryptoLib::EVP_PKEY_keygen_init(context) == 1 &&
                    CryptoLib::EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) == 1 &&
                    CryptoLib::EVP_PKEY_keygen(context, &key) == 1;
  CryptoLib::EVP_PKEY_CTX_free(context);
  AutoEVP_PKEY holder(key);
  if (progress.stopped) {
    CryptoLib::ClearThreadErrors();
    throw CreatePrivateKeyStopped();
  }
  if (!made || key == nullptr)
    throw CreatePrivateKeyFailed();
  return holder;
}

AutoEVP_PKEY PEMReadPublicKey(BIO* bio) {
  EVP_PKEY* key = CryptoLib::PEM_read_bio_PUBKEY(bio, nullptr, &NoPassPhrase, nullptr);
  if (key == nullptr)
    throw PEMReadPublicKeyFailed();
  return AutoEVP_PKEY(key);
}

void PEMWritePublicKey(BIO* bio, EVP_PKEY* key) {
  if (CryptoLib::PEM_write_bio_PUBKEY(bio, key) == 0)
    throw PEMWritePublicKeyFailed();
}

AutoEVP_PKEY DuplicatePrivateKey(EVP_PKEY* key) {
  if (key == nullptr)
    return AutoEVP_PKEY();
  const int length = CryptoLib::i2d_PrivateKey(key, nullptr);
  if (length <= 0)
    throw DuplicatePrivateKey_Failed();
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (CryptoLib::i2d_PrivateKey(key, &out) != length)
    throw DuplicatePrivateKey_Failed();
  const unsigned char* in = der.data();
  EVP_PKEY* copy = CryptoLib::d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(length));
  // The encoding holds the secret key: wipe it before it goes.
  volatile unsigned char* wipe = der.data();
  for (std::size_t i = 0; i < der.size(); ++i)
    wipe[i] = 0;
  if (copy == nullptr)
    throw DuplicatePrivateKey_Failed();
  return AutoEVP_PKEY(copy);
}
