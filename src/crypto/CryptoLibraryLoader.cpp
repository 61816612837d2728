/*
 * Finds the crypto library file, opens it with dlopen and fills the table of atomic entry points
 * that the wrappers call through. A load forgets the previous library, builds the path from the
 * chosen directory and the variant's name, opens it, and then stores one address per listed name.
 * The handle, library name and path are plain globals shared by the loader and its accessors, so
 * loads must not overlap. The table is atomic because wrappers may read it from other threads.
 */
#include "crypto/CryptoLibraryLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "crypto/internal/CryptoEntryPoints.h"

extern char** environ;

namespace CryptoBinding::internal {
// Static storage starts out null, which the wrappers take as "not loaded". Position i belongs to
// functionNames[i].
std::atomic<void*> entryPoints[CryptoFunctionCount];
} // namespace CryptoBinding::internal

namespace {

using CryptoBinding::internal::CryptoFunctionCount;
using CryptoBinding::internal::entryPoints;

#define QRN_CRYPTO_NAME(name) #name,
const char* const functionNames[CryptoFunctionCount] = {QRN_CRYPTO_FUNCTIONS(QRN_CRYPTO_NAME)};
#undef QRN_CRYPTO_NAME

const char* const sCryptoLibFipsName = "libQRNcryptoFIPS";
const char* const sCryptoLibNonFipsName = "libQRNcrypto";
const char* const libExtension = ".so";
const char* const default_libpath = "/opt/QRNClient/bin/";
// An array rather than a pointer, so that sizeof counts its text: 13 with the terminator, hence 12
// characters to compare and skip.
const char libPathVariable[] = "QRN_LIBPATH=";

void* libHandle = nullptr;
const char* currentLibName = nullptr;
// Allocated with malloc and owned here. Results point to it, so it is freed by the next load and
// not when the library is forgotten.
char* currentLibPath = nullptr;

void* (*symbolResolver)(void*, const char*) = nullptr;

void* check_dlsym(void* handle, const char* name, CryptoLibLoadResult* result) {
  // The result code doubles as a latch: once one name is missing, later calls return null without
  // a lookup, so symbol keeps the first missing name.
  if (result->code != 0)
    return nullptr;
  void* entry = symbolResolver ? symbolResolver(handle, name) : dlsym(handle, name);
  if (entry == nullptr) {
    result->code = 2;
    result->path = currentLibPath;
    result->symbol = name;
  }
  return entry;
}

// The returned text belongs to the environment, the caller or this file; the load copies it into
// its own path and never frees it.
const char* ChosenDirectory(const char* directory) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, libPathVariable, sizeof libPathVariable - 1) == 0)
      return *entry + sizeof libPathVariable - 1;
  }
  return directory != nullptr ? directory : default_libpath;
}

} // namespace

void MaybeUnloadCryptoLibrary() {
  // Never dlclose: libssl and libcurl keep using the same library object.
  if (libHandle != nullptr) {
    libHandle = nullptr;
    currentLibName = nullptr;
  }
}

// Returns early when nothing could be opened, and the table then keeps the addresses of an earlier
// load, or nulls if there was none.
void InitializeCryptoFunctionPointers(CryptoLibLoadResult* result, int fips, const char* directory) {
  MaybeUnloadCryptoLibrary();
  result->code = 0;
  std::free(currentLibPath);
  currentLibPath = nullptr;

  const char* dir = ChosenDirectory(directory);
  std::size_t length = std::strlen(dir);
  if (length > 0 && dir[length - 1] == '/')
    --length;
  const char* baseName = fips ? sCryptoLibFipsName : sCryptoLibNonFipsName;
  const std::size_t baseLength = std::strlen(baseName);
  const std::size_t extensionLength = std::strlen(libExtension);
  // Room for directory, slash, name, extension and terminator: "/opt/a" with the plain variant
  // takes 6 + 1 + 12 + 3 + 1 = 23 bytes.
  const std::size_t size = (length > 0 ? length + 1 : 0) + baseLength + extensionLength + 1;

  currentLibPath = static_cast<char*>(std::malloc(size));
  if (currentLibPath != nullptr) {
    char* out = currentLibPath;
    if (length > 0) {
      std::memcpy(out, dir, length);
      out += length;
      *out++ = '/';
    }
    std::memcpy(out, baseName, baseLength);
    out += baseLength;
    // The extra byte copies the terminator, which the earlier pieces leave out.
    std::memcpy(out, libExtension, extensionLength + 1);
    // Not RTLD_GLOBAL: nothing else may bind to the table's library through us.
    libHandle = dlopen(currentLibPath, RTLD_NOW);
  }
  // Also reached when the allocation failed; path is then null.
  if (libHandle == nullptr) {
    result->code = 1;
    result->path = currentLibPath;
    result->error = dlerror();
    return;
  }
  // Set as soon as the library is open, before names are resolved, so a load that ends with code 2
  // still reports a name and a handle.
  currentLibName = baseName;
  for (uint32_t i = 0; i < CryptoFunctionCount; ++i)
    entryPoints[i].store(check_dlsym(libHandle, functionNames[i], result), std::memory_order_release);
}

const char* CryptoLibName() {
  return currentLibName != nullptr ? currentLibName : "";
}

void* CryptoLibHandle() {
  return libHandle;
}

uint32_t CryptoEntryPointCount() {
  return CryptoFunctionCount;
}

const char* CryptoEntryPointName(uint32_t index) {
  return index < CryptoFunctionCount ? functionNames[index] : nullptr;
}

void* CryptoEntryPoint(uint32_t index) {
  return index < CryptoFunctionCount ? entryPoints[index].load(std::memory_order_acquire) : nullptr;
}

void CryptoLoaderTesting::SetSymbolResolver(void* (*resolver)(void*, const char*)) {
  symbolResolver = resolver;
}
