#pragma once

// The program's calls into the crypto library. The library is opened at run time
// (crypto/CryptoLibraryLoader.h) and reached only through its resolved entry points, so these wrappers live
// in the namespace CryptoLib and keep the library's own names and prototypes: CryptoLib::ERR_get_error(). No
// global function of this program bears a libcrypto name, because libssl and libcurl, which link the system
// libcrypto, would bind to it.
//
// A wrapper calls its entry point with the arguments unchanged and returns the result. Called before its
// entry point was resolved, it raises CryptoFunctionUnavailable instead of jumping through null; callers are
// still expected to have run InitializeOpenSSL first. Pass nullptr, not 0 or NULL, for pointer arguments: the
// arguments are forwarded as they are typed.

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

#include "crypto/internal/CryptoEntryPoints.h"
#include "text/Exceptions.h"

// "Crypto function '{f}' is not loaded": a wrapper was called before set-up resolved its entry point.
class CryptoFunctionUnavailable : public ExceptionPL {
public:
  explicit CryptoFunctionUnavailable(const char* name);
};

namespace CryptoLib {

#define QRN_CRYPTO_WRAPPER(name)                                                                             \
  template <class... Args>                                                                                   \
  inline decltype(auto) name(Args&&... args) {                                                               \
    void* entry = CryptoBinding::internal::entryPoints[CryptoBinding::internal::Index_##name].load(          \
        std::memory_order_acquire);                                                                          \
    if (entry == nullptr)                                                                                    \
      CryptoBinding::internal::ThrowCryptoFunctionUnavailable(#name);                                        \
    return reinterpret_cast<decltype(&::name)>(entry)(std::forward<Args>(args)...);                          \
  }
QRN_CRYPTO_FUNCTIONS(QRN_CRYPTO_WRAPPER)
#undef QRN_CRYPTO_WRAPPER

// Calls that the library no longer has, over their replacements.

// Non-zero while the default properties ask for FIPS implementations.
int FIPS_mode();
// 1 loads the "fips" provider (once) and then asks for FIPS implementations by default; 0 stops asking.
// Returns 1 on success, 0 with the reasons queued.
int FIPS_mode_set(int on);
// Frees the calling thread's library state (its error queue among it); run when a thread of ours ends.
void ThreadExitCleanup();
// Empties the calling thread's error queue, as a thread that runs one job after another does between them;
// nothing before set-up.
void ClearThreadErrors() noexcept;

} // namespace CryptoLib
