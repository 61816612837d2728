#include "crypto/CryptoFunctions.h"

#include "text/Format.h"

CryptoFunctionUnavailable::CryptoFunctionUnavailable(const char* name)
    : ExceptionPL(MakeUString(
          UFormat(U8("Crypto function '{f}' is not loaded"), U8("Crypto function '{f}' is not loaded")) +
          EncodingCast<UStringRef<UTF8>>(name))) {}

void CryptoBinding::internal::ThrowCryptoFunctionUnavailable(const char* name) {
  throw CryptoFunctionUnavailable(name);
}

namespace CryptoLib {

namespace {
// Loaded once and kept: unloading it would take away the implementations that FIPS properties select.
OSSL_PROVIDER* fipsProvider = nullptr;
} // namespace

int FIPS_mode() {
  return EVP_default_properties_is_fips_enabled(nullptr);
}

int FIPS_mode_set(int on) {
  if (on == 0)
    return EVP_default_properties_enable_fips(nullptr, 0);
  if (fipsProvider == nullptr) {
    fipsProvider = OSSL_PROVIDER_load(nullptr, "fips");
    if (fipsProvider == nullptr)
      return 0;
  }
  return EVP_default_properties_enable_fips(nullptr, 1);
}

void ThreadExitCleanup() {
  // A thread that ends before set-up has no library state to free.
  if (CryptoBinding::internal::entryPoints[CryptoBinding::internal::Index_OPENSSL_thread_stop].load(
          std::memory_order_acquire) != nullptr)
    OPENSSL_thread_stop();
}

void ClearThreadErrors() noexcept {
  if (CryptoBinding::internal::entryPoints[CryptoBinding::internal::Index_ERR_clear_error].load(
          std::memory_order_acquire) != nullptr)
    ERR_clear_error();
}

} // namespace CryptoLib
