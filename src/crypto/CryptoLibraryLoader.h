#pragma once

// Opens the deployment's crypto library at run time and resolves the program's entry points into it. The
// library comes in a plain and a FIPS variant, "libQRNcrypto.so" and "libQRNcryptoFIPS.so", both links to the
// system libcrypto, so that the table, libssl and libcurl share one library state.
//
// The loader never throws and logs nothing: it reports in a result record, which its only caller,
// InitializeOpenSSL, turns into exceptions while holding the set-up mutex. It is not safe to call from two
// threads at once. A library once opened is never closed.

#include <cstdint>

// Filled in by InitializeCryptoFunctionPointers; only code is reset at the start of a load, the other fields
// are written only for the code that defines them.
struct CryptoLibLoadResult {
  // 0 loaded, 1 cannot be opened, 2 a name is missing, 3 the previous library failed to be released (never
  // reported by this loader, which releases nothing).
  int32_t code = 0;
  // Code 2: the first missing name (points into the loader's list).
  const char* symbol = nullptr;
  // Codes 1 and 2: the path opened; valid until the next load.
  const char* path = nullptr;
  // Code 1: the dynamic loader's text, possibly null.
  const char* error = nullptr;
};

// Chooses the file (the first environment entry "QRN_LIBPATH=dir" wins over directory, even when empty; a
// null directory is "/opt/QRNClient/bin/"; one trailing "/" is dropped; an empty directory gives the bare
// file name, which the dynamic loader searches for), opens it and resolves every name in list order. From the
// first missing name on, the remaining entry points are null and no further lookups are made.
void InitializeCryptoFunctionPointers(CryptoLibLoadResult* result, int fips, const char* directory);

// Forgets the current library without closing it; its entry points stay as they are.
void MaybeUnloadCryptoLibrary();

// "libQRNcrypto" or "libQRNcryptoFIPS" once a library is open; "" while none is.
const char* CryptoLibName();

// The handle the last successful open returned; null while none is open.
void* CryptoLibHandle();

// Inspection of the table, by list position.
uint32_t CryptoEntryPointCount();
const char* CryptoEntryPointName(uint32_t index);
void* CryptoEntryPoint(uint32_t index);

namespace CryptoLoaderTesting {
// Replaces dlsym for the following loads (null puts dlsym back), so a test can see which names are looked up.
void SetSymbolResolver(void* (*resolver)(void* handle, const char* name));
} // namespace CryptoLoaderTesting
