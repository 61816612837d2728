#include "crypto/OpenSSLInitialization.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoLibraryLoader.h"
#include "crypto/SecureRandom.h"
#include "platform/FileErrors.h"
#include "support/TestSupport.h"

// Set-up happens once per process, so every case runs in a fresh child; a failed check prints its line and
// makes the child exit non-zero.
#define CHILD_CHECK(condition)                                                                               \
  do {                                                                                                       \
    if (!(condition)) {                                                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                     \
      return 1;                                                                                              \
    }                                                                                                        \
  } while (0)

namespace {

const FileLocation& LinkDirectory() {
  static const FileLocation directory(U8(QRN_TEST_CRYPTO_LIB_DIR));
  return directory;
}

template <class E, class F>
bool Throws(F&& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const E& e) {
    if (text != nullptr)
      *text = e.what();
    return true;
  } catch (...) {
  }
  return false;
}

std::atomic<uint32_t> lookups{0};
void* CountingResolver(void* handle, const char* name) {
  ++lookups;
  return dlsym(handle, name);
}

std::atomic<int> hookRuns{0};
void CountingHook() {
  ++hookRuns;
}

int BeforeSetUpAndRetryAfterFailedLoads(void*) {
  CHILD_CHECK(!IsOpenSSLInitialized());
  CHILD_CHECK(Throws<OpenSSLNotInitialized>([] { CurrentOpenSSLVersion(); }));
  CHILD_CHECK(Throws<OpenSSLNotInitialized>([] { CurrentCryptoLibName(); }));
  CHILD_CHECK(Throws<OpenSSLNotInitialized>([] { CheckOpenSSLInitialized(); }));
  CHILD_CHECK(!CurrentFIPSMode());
  CHILD_CHECK(!UsingFIPSCryptoLib());
  // Nothing can be queued without a library: the class name alone, no crash.
  CHILD_CHECK(std::string(RAND_bytesFailed().what()) == "RAND_bytesFailed");
  CHILD_CHECK(Throws<CryptoFunctionUnavailable>([] { SecureRandomBytes(4); }));

  // A directory without the library: code 1 with the path and the dynamic loader's text.
  TestSupport::TempDir empty;
  const FileLocation emptyLocation(EncodingCast<UStringRef<UTF8>>(empty.Path()));
  const std::string path = empty.Path() + "/libQRNcrypto.so";
  std::string text;
  CHILD_CHECK(
      Throws<Crypto_wrapper_load_library_Failed>([&] { InitializeOpenSSL(false, &emptyLocation); }, &text));
  CHILD_CHECK(dlopen(path.c_str(), RTLD_NOW) == nullptr);
  CHILD_CHECK(text == "Dynamic library failed to load (" + path + "): " + dlerror());
  CHILD_CHECK(!IsOpenSSLInitialized());

  // A library that lacks names: code 2 naming the first missing one.
  const FileLocation stub(U8(QRN_TEST_STUB_CRYPTO_DIR));
  try {
    InitializeOpenSSL(false, &stub);
    CHILD_CHECK(false);
  } catch (const Crypto_wrapper_load_function_Failed& e) {
    const std::string name = CryptoEntryPointName(QRN_TEST_STUB_MISSING_FIRST);
    CHILD_CHECK(std::string(e.function) == name);
    CHILD_CHECK(std::string(e.what()) == "Failed to load crypto function '" + name + "' from library '" +
                                             QRN_TEST_STUB_CRYPTO_DIR + "/libQRNcrypto.so'");
  }
  CHILD_CHECK(Throws<OpenSSLNotInitialized>([] { CheckOpenSSLInitialized(); }));

  // A location that is nothing at all escapes as the file error, and nothing is loaded.
  const FileLocation nowhere(EncodingCast<UStringRef<UTF8>>(empty.Path() + "/none"));
  CHILD_CHECK(Throws<InvalidStats>([&] { InitializeOpenSSL(false, &nowhere); }));

  // A regular file as the location: its directory is used.
  const FileLocation file(LinkDirectory(), U8("libQRNcrypto.so"));
  InitializeOpenSSL(false, &file);
  CHILD_CHECK(IsOpenSSLInitialized());
  CHILD_CHECK(std::string(CurrentOpenSSLVersion()) == OpenSSL_version(OPENSSL_VERSION));
  CHILD_CHECK(std::string(CurrentCryptoLibName()) == "libQRNcrypto");
  CHILD_CHECK(!CurrentFIPSMode());
  CHILD_CHECK(SecureRandomBytes(16).size() == 16);
  return 0;
}

int SecondCallsDoNotLoadAgain(void*) {
  SetOpenSSLFIPSSwitchHook(&CountingHook);
  InitializeOpenSSL(false, &LinkDirectory());
  // No switch was needed, so the hook did not run.
  CHILD_CHECK(hookRuns == 0);
  CryptoLoaderTesting::SetSymbolResolver(&CountingResolver);
  const FileLocation nowhere(U8("/nonexistent/directory"));
  InitializeOpenSSL(false, &nowhere);
  InitializeOpenSSL(false);
  CHILD_CHECK(lookups == 0);
  CHILD_CHECK(Throws<QRN_FIPS_mode_set_Failed>([] { InitializeOpenSSL(true); }));
  CHILD_CHECK(lookups == 0);
  CHILD_CHECK(IsOpenSSLInitialized());
  CHILD_CHECK(!CurrentFIPSMode());
  CHILD_CHECK(std::string(CurrentCryptoLibName()) == "libQRNcrypto");
  return 0;
}

int FailedFIPSSwitchStaysOutOfFIPSMode(void*) {
  SetOpenSSLFIPSSwitchHook(&CountingHook);
  std::string text;
  CHILD_CHECK(Throws<QRN_FIPS_mode_set_Failed>([] { InitializeOpenSSL(true, &LinkDirectory()); }, &text));
  const std::string suffix = " (QRN_FIPS_mode_set_Failed)";
  // The provider's load failure queued its reasons; they lead the text.
  CHILD_CHECK(text.size() > suffix.size());
  CHILD_CHECK(text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0);
  std::fprintf(stderr, "failed switch: %s\n", text.c_str());
  CHILD_CHECK(IsOpenSSLInitialized());
  CHILD_CHECK(!CurrentFIPSMode());
  CHILD_CHECK(EVP_default_properties_is_fips_enabled(nullptr) == 0);
  CHILD_CHECK(std::string(CurrentCryptoLibName()) == "libQRNcryptoFIPS");
  CHILD_CHECK(hookRuns == 0);
  InitializeOpenSSL(false);
  CHILD_CHECK(Throws<QRN_FIPS_mode_set_Failed>([] { InitializeOpenSSL(true); }));
  return 0;
}

int FIPSSwitchWithAProvider(void*) {
  SetOpenSSLFIPSSwitchHook(&CountingHook);
  InitializeOpenSSL(true, &LinkDirectory());
  CHILD_CHECK(CurrentFIPSMode());
  CHILD_CHECK(UsingFIPSCryptoLib());
  // The table and the directly linked library are one state.
  CHILD_CHECK(EVP_default_properties_is_fips_enabled(nullptr) == 1);
  CHILD_CHECK(OSSL_PROVIDER_available(nullptr, "fips") == 1);
  // Activated before the switch, so it stays beside the hand-loaded one.
  CHILD_CHECK(OSSL_PROVIDER_available(nullptr, "default") == 1);
  CHILD_CHECK(hookRuns == 1);
  CHILD_CHECK(std::string(CurrentCryptoLibName()) == "libQRNcryptoFIPS");
  InitializeOpenSSL(true);
  CHILD_CHECK(hookRuns == 1);
  CHILD_CHECK(Throws<QRN_FIPS_mode_set_Failed>([] { InitializeOpenSSL(false); }));
  return 0;
}

std::atomic<bool> queryFinishedDuringLoad{false};
std::atomic<bool> queryAnswer{false};
std::thread queryThread;
void* ResolverThatQueries(void* handle, const char* name) {
  if (lookups++ == 0) {
    queryThread = std::thread([] {
      queryAnswer = IsOpenSSLInitialized();
      queryFinishedDuringLoad = lookups < CryptoEntryPointCount();
    });
    // Give the query time to run ahead if the mutex did not hold it.
    usleep(100000);
  }
  return dlsym(handle, name);
}

int ConcurrentSetUpLoadsOnce(void*) {
  CryptoLoaderTesting::SetSymbolResolver(&ResolverThatQueries);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        InitializeOpenSSL(false, &LinkDirectory());
        if (!IsOpenSSLInitialized() || CurrentFIPSMode())
          ++failures;
      } catch (...) {
        ++failures;
      }
    });
  for (std::thread& t : threads)
    t.join();
  queryThread.join();
  CHILD_CHECK(failures == 0);
  CHILD_CHECK(lookups == CryptoEntryPointCount());
  // The query made during set-up waited for its outcome.
  CHILD_CHECK(queryAnswer);
  CHILD_CHECK(!queryFinishedDuringLoad);
  return 0;
}

struct ChildCase {
  const char* name;
  int (*body)(void*);
  bool withProvider;
};

void PrintTo(const ChildCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenSSLInitializationTest : public ::testing::TestWithParam<ChildCase> {};

TEST_P(OpenSSLInitializationTest, InAFreshProcess) {
  const ChildCase& c = GetParam();
  // Without the test provider the library finds no "fips" module: an empty directory stands in for the
  // system's, which might one day hold a real one.
  TestSupport::TempDir noModules;
  const std::string modules = c.withProvider ? std::string(QRN_TEST_FIPS_MODULE_DIR) : noModules.Path();
  EXPECT_EQ(TestSupport::RunInChild({"OPENSSL_MODULES=" + modules}, c.body, nullptr), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSSLInitializationTest,
    ::testing::Values(
        ChildCase{"BeforeSetUpAndRetryAfterFailedLoads", &BeforeSetUpAndRetryAfterFailedLoads, false},
        ChildCase{"SecondCallsDoNotLoadAgain", &SecondCallsDoNotLoadAgain, false},
        ChildCase{"FailedFIPSSwitchStaysOutOfFIPSMode", &FailedFIPSSwitchStaysOutOfFIPSMode, false},
        ChildCase{"FIPSSwitchWithAProvider", &FIPSSwitchWithAProvider, true},
        ChildCase{"ConcurrentSetUpLoadsOnce", &ConcurrentSetUpLoadsOnce, false}),
    [](const ::testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

} // namespace
