#include "crypto/OpenSSLInitialization.h"

#include <openssl/ssl.h>

#include <atomic>

#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoLibraryLoader.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "text/Format.h"
#include "text/NativeText.h"

namespace {

// Built on first use and never destroyed, so that a query from a thread still running at exit finds it.
Mutex& SetUpMutex() {
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

bool initialized = false;
std::atomic<void (*)()> fipsSwitchHook{nullptr};

struct SetUpLock {
  SetUpLock() : held(WaitForMutex(SetUpMutex())) {}
  AutoMutexAquisition held;
};

// Local 8-bit text as UTF-8, null as empty; bytes that do not convert become "?" rather than hiding the error
// being reported.
AutoUString<UTF8> FromLocalText(const char* text) {
  if (text == nullptr)
    return AutoUString<UTF8>();
  try {
    return Transcode<UTF8, Local8Bit>(EncodingCast<UStringRef<Local8Bit>>(text));
  } catch (...) {
    std::string ascii(text);
    for (char& c : ascii)
      if (static_cast<unsigned char>(c) >= 0x80)
        c = '?';
    return MakeUString(EncodingCast<UStringRef<UTF8>>(ascii.c_str()));
  }
}

void ThrowForLoadResult(const CryptoLibLoadResult& result) {
  switch (result.code) {
  case 0:
    return;
  case 1:
    throw Crypto_wrapper_load_library_Failed(result.path, result.error);
  case 2:
    throw Crypto_wrapper_load_function_Failed(result.symbol, result.path);
  default:
    throw Crypto_wrapper_unload_library_Failed(result.path);
  }
}

bool FIPSModeOn() {
  return CryptoLib::FIPS_mode() != 0;
}

} // namespace

QRN_FIPS_mode_set_Failed::~QRN_FIPS_mode_set_Failed() = default;

Crypto_wrapper_load_library_Failed::Crypto_wrapper_load_library_Failed(const char* path, const char* error)
    : ExceptionPL(MakeUString(UFormat(U8("Dynamic library failed to load ({p}): {e}"),
                                      U8("Dynamic library failed to load ({p}): {e}")) +
                              FromLocalText(path) + FromLocalText(error))) {}

Crypto_wrapper_load_function_Failed::Crypto_wrapper_load_function_Failed(const char* function,
                                                                         const char* path)
    : ExceptionPL(MakeUString(UFormat(U8("Failed to load crypto function '{f}' from library '{p}'"),
                                      U8("Failed to load crypto function '{f}' from library '{p}'")) +
                              FromLocalText(function) + FromLocalText(path))),
      function(function) {}

Crypto_wrapper_unload_library_Failed::Crypto_wrapper_unload_library_Failed(const char* path)
    : ExceptionPL(MakeUString(UFormat(U8("Failed to unload dynamic library '{p}'"),
                                      U8("Failed to unload dynamic library '{p}'")) +
                              FromLocalText(path))) {}

void InitializeOpenSSL(bool fips, const FileLocation* location) {
  SetUpLock lock;
  if (initialized) {
    if (FIPSModeOn() == fips)
      return;
    throw QRN_FIPS_mode_set_Failed();
  }

  // Without a location the directory is empty, never null, so the loader takes the bare file name.
  CryptoLibLoadResult result;
  if (location != nullptr) {
    const FileLocation directory = location->IsFile() ? location->Parent() : *location;
    const AutoNullTerminated<Local8Bit> directoryText = directory.LibPath();
    InitializeCryptoFunctionPointers(&result, fips ? 1 : 0, directoryText.CString());
  } else {
    InitializeCryptoFunctionPointers(&result, fips ? 1 : 0, "");
  }
  ThrowForLoadResult(result);

  // The library locks its own structures and tells threads apart itself: no callbacks to install.
  CryptoLib::OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                     OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                                 nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  // The default provider must be active before any FIPS attempt: once a provider has been loaded by hand,
  // the library no longer falls back to it by itself. Asking for it activates the fallback without taking a
  // reference that nothing would release.
  CryptoLib::OSSL_PROVIDER_available(nullptr, "default");
  for (int attempt = 0; attempt < 3 && CryptoLib::RAND_status() == 0; ++attempt)
    CryptoLib::RAND_poll();
  AtThreadExit(&CryptoLib::ThreadExitCleanup);
  // No clean-up at exit of our own: the library registers its own, and libssl and libcurl may still use it
  // from other exit handlers.
  initialized = true;
  CryptoLib::ASN1_STRING_set_default_mask_asc("default");

  if (FIPSModeOn() == fips)
    return;
  if (CryptoLib::FIPS_mode_set(fips ? 1 : 0) == 0) {
    // Whatever the library queued, staying out of FIPS mode is the only safe outcome; the reasons stay queued
    // for the exception's text.
    CryptoLib::FIPS_mode_set(0);
    throw QRN_FIPS_mode_set_Failed();
  }
  if (void (*hook)() = fipsSwitchHook.load())
    hook();
}

void InitializeOpenSSL(bool fips) {
  InitializeOpenSSL(fips, nullptr);
}

bool IsOpenSSLInitialized() {
  SetUpLock lock;
  return initialized;
}

void CheckOpenSSLInitialized() {
  if (!IsOpenSSLInitialized())
    throw OpenSSLNotInitialized();
}

const char* CurrentOpenSSLVersion() {
  CheckOpenSSLInitialized();
  return CryptoLib::OpenSSL_version(OPENSSL_VERSION);
}

const char* CurrentCryptoLibName() {
  CheckOpenSSLInitialized();
  SetUpLock lock;
  return CryptoLibName();
}

bool CurrentFIPSMode() {
  SetUpLock lock;
  return initialized && FIPSModeOn();
}

bool UsingFIPSCryptoLib() {
  return CurrentFIPSMode();
}

void SetOpenSSLFIPSSwitchHook(void (*hook)()) {
  fipsSwitchHook.store(hook);
}
