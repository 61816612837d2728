#pragma once

// The entry-point table behind the wrappers of crypto/CryptoFunctions.h: one slot per name of the function
// list, filled by the loader. Slots are atomic because a retried load rewrites them while queries of other
// threads may read them; the loads cost nothing extra on this platform.

#include <atomic>
#include <cstdint>

#include "crypto/internal/CryptoFunctionList.h"

namespace CryptoBinding::internal {

#define QRN_CRYPTO_INDEX(name) Index_##name,
enum CryptoFunctionIndex : uint32_t { QRN_CRYPTO_FUNCTIONS(QRN_CRYPTO_INDEX) CryptoFunctionCount };
#undef QRN_CRYPTO_INDEX

extern std::atomic<void*> entryPoints[CryptoFunctionCount];

// Raised by a wrapper whose entry point is not resolved (no library loaded yet, or the load stopped early).
[[noreturn]] void ThrowCryptoFunctionUnavailable(const char* name);

} // namespace CryptoBinding::internal
