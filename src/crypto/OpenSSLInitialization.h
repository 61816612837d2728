#pragma once

// Sets the crypto library up once per process, in FIPS or non-FIPS mode, and answers whether that has
// happened. Nothing may create a crypto object before InitializeOpenSSL has completed; the wrappers that do
// call CheckOpenSSLInitialized first. One recursive set-up mutex serialises set-up and every query, so a
// query made during another thread's set-up waits for its outcome.
//
// The FIPS state is chosen by the first set-up that gets past loading and can only change with a restart.

#include "core/DebuggableException.h"
#include "crypto/OpenSSLError.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"

// FIPS mode could not be entered (or left), or a later set-up asked for the other FIPS state.
class QRN_FIPS_mode_set_Failed : public OpenSSLError {
public:
  ~QRN_FIPS_mode_set_Failed() override;
};

// "Dynamic library failed to load ({p}): {e}"
class Crypto_wrapper_load_library_Failed : public ExceptionPL {
public:
  Crypto_wrapper_load_library_Failed(const char* path, const char* error);
};

// "Failed to load crypto function '{f}' from library '{p}'"
class Crypto_wrapper_load_function_Failed : public ExceptionPL {
public:
  Crypto_wrapper_load_function_Failed(const char* function, const char* path);
  // The missing name (a name of the loader's list, so it lives as long as the process).
  const char* function;
};

// "Failed to unload dynamic library '{p}'"
class Crypto_wrapper_unload_library_Failed : public ExceptionPL {
public:
  explicit Crypto_wrapper_unload_library_Failed(const char* path);
};

class OpenSSLNotInitialized : public DebuggableException {};

// Loads the library ("libQRNcryptoFIPS" when fips) from the location's directory (its parent when it is a
// regular file; the bare file name without a location; QRN_LIBPATH overrides either), initialises the
// library's strings and algorithms, seeds the generator and switches FIPS mode. A load failure leaves the
// state not initialised, so a later call retries. A failed FIPS switch leaves the process initialised in
// non-FIPS mode and throws QRN_FIPS_mode_set_Failed. After success, a call with the same fips returns at
// once, one with the other throws QRN_FIPS_mode_set_Failed.
void InitializeOpenSSL(bool fips, const FileLocation* location);
void InitializeOpenSSL(bool fips);

bool IsOpenSSLInitialized();
// Throws OpenSSLNotInitialized unless set-up has completed.
void CheckOpenSSLInitialized();
// The library's version text (OpenSSL_version(OPENSSL_VERSION)).
const char* CurrentOpenSSLVersion();
// "libQRNcrypto" or "libQRNcryptoFIPS".
const char* CurrentCryptoLibName();
// False before set-up.
bool CurrentFIPSMode();
bool UsingFIPSCryptoLib();

// Run by a set-up that switched into FIPS mode, after the switch; the trust code installs the build of its
// table of equivalent certificate subjects here. Unset, the table is built on its first use instead, which is
// what happens on every set-up that does not switch.
void SetOpenSSLFIPSSwitchHook(void (*hook)());
