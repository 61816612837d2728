/*
 * Exercises the loader that picks a path for the crypto library, opens it and fills a table of
 * entry points by name. The tests run it under a substituted environment and expect code 1 when
 * the file does not open, 2 when a name is missing and 0 on success. The library name, handle and
 * table belong to the whole process, so each load replaces what the previous one left, and checks
 * on them must follow the load they concern. The last test inspects symbol lists from nm to see
 * that the project's archives neither define libcrypto names nor bypass the table.
 */
#include "crypto/CryptoLibraryLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "crypto/internal/CryptoEntryPoints.h"

extern char** environ;

namespace {

// Runs the loader with exactly the given environment entries in place of the process's.
CryptoLibLoadResult LoadWithEnvironment(const std::vector<std::string>& entries, int fips,
                                        const char* directory) {
  // These pointers refer into the strings of entries, and the closing null marks the end of the
  // list, as environ requires.
  std::vector<char*> custom;
  for (const std::string& entry : entries)
    custom.push_back(const_cast<char*>(entry.c_str()));
  custom.push_back(nullptr);
  char** saved = environ;
  environ = custom.data();
  CryptoLibLoadResult result;
  InitializeCryptoFunctionPointers(&result, fips, directory);
  // The array dies when this function returns, so environ must point back at the process's own
  // list before then.
  environ = saved;
  return result;
}

// A null directory stands for no argument and differs from an empty string: with no variable set,
// null leads to the default directory and "" to the bare file name.
struct PathCase {
  std::vector<std::string> environment;
  const char* directory;
  int fips;
  std::string expected;
};

TEST(CryptoLibraryLoaderTest, ChoosesThePathFromEnvironmentArgumentAndDefault) {
  // The first QRN_LIBPATH entry wins even when its value is empty, then the argument, then the
  // default. A missing final slash is added, so "/d" gives "/d/libQRNcrypto.so", while "/d//"
  // stays as it is. A non-zero fips changes the file name only. Entries without "=", in other case
  // or with a longer name do not count.
  const PathCase cases[] = {
      {{"QRN_LIBPATH=/a/"}, "/b", 0, "/a/libQRNcrypto.so"},
      {{"QRN_LIBPATH="}, "/b", 0, "libQRNcrypto.so"},
      {{"QRN_LIBPATH="}, nullptr, 1, "libQRNcryptoFIPS.so"},
      {{}, nullptr, 0, "/opt/QRNClient/bin/libQRNcrypto.so"},
      {{}, "", 0, "libQRNcrypto.so"},
      {{}, "/", 0, "libQRNcrypto.so"},
      {{}, "/d//", 0, "/d//libQRNcrypto.so"},
      {{}, "/d", 0, "/d/libQRNcrypto.so"},
      {{"QRN_LIBPATH", "QRN_LIBPATHX=/c", "qrn_libpath=/c", "XQRN_LIBPATH=/c"},
       "/e",
       0,
       "/e/libQRNcrypto.so"},
      {{"HOME=/x", "QRN_LIBPATH=/f", "QRN_LIBPATH=/g"}, "/e", 1, "/f/libQRNcryptoFIPS.so"},
      {{}, "/h/", 1, "/h/libQRNcryptoFIPS.so"},
  };
  for (const PathCase& c : cases) {
    const CryptoLibLoadResult result = LoadWithEnvironment(c.environment, c.fips, c.directory);
    // The cases rely on no library being present at these paths: each load must fail to open and
    // leave the name empty and the handle null.
    ASSERT_EQ(result.code, 1) << c.expected;
    ASSERT_NE(result.path, nullptr);
    EXPECT_EQ(std::string(result.path), c.expected);
    // The loader's error is the dynamic loader's own text for that path (kept before the next dlerror frees
    // it).
    ASSERT_NE(result.error, nullptr);
    const std::string error = result.error;
    EXPECT_EQ(dlopen(c.expected.c_str(), RTLD_NOW), nullptr);
    const char* oracle = dlerror();
    ASSERT_NE(oracle, nullptr);
    EXPECT_EQ(error, oracle);
    EXPECT_STREQ(CryptoLibName(), "");
    EXPECT_EQ(CryptoLibHandle(), nullptr);
  }
}

// The resolver is a plain function without state of its own, so the names it sees go into this
// variable in the order asked.
std::vector<std::string> lookedUp;
void* RecordingResolver(void* handle, const char* name) {
  lookedUp.push_back(name);
  return dlsym(handle, name);
}

// Starts with an empty record and resets the resolver on destruction, also when a failed ASSERT
// leaves the test early.
struct ResolverGuard {
  ResolverGuard() {
    lookedUp.clear();
    CryptoLoaderTesting::SetSymbolResolver(&RecordingResolver);
  }
  ~ResolverGuard() { CryptoLoaderTesting::SetSymbolResolver(nullptr); }
};

// The stub and the real library in one test: the second load must resolve every name again.
TEST(CryptoLibraryLoaderTest, MissingNameStopsTheLookupsThenAGoodLibraryResolvesEverything) {
  const uint32_t count = CryptoEntryPointCount();
  // Both names left out of the stub must be inside the table, otherwise the expectations below
  // would test nothing.
  ASSERT_GT(count, uint32_t{QRN_TEST_STUB_MISSING_SECOND});
  {
    ResolverGuard guard;
    const CryptoLibLoadResult result = LoadWithEnvironment({}, 0, QRN_TEST_STUB_CRYPTO_DIR);
    ASSERT_EQ(result.code, 2);
    EXPECT_STREQ(result.symbol, CryptoEntryPointName(QRN_TEST_STUB_MISSING_FIRST));
    EXPECT_EQ(std::string(result.path), std::string(QRN_TEST_STUB_CRYPTO_DIR) + "/libQRNcrypto.so");
    // The name is set as soon as the file opened.
    EXPECT_STREQ(CryptoLibName(), "libQRNcrypto");
    std::vector<std::string> expected;
    // The bound is inclusive because the missing name itself is looked up: if its index were 5,
    // six names would be recorded.
    for (uint32_t i = 0; i <= QRN_TEST_STUB_MISSING_FIRST; ++i)
      expected.push_back(CryptoEntryPointName(i));
    EXPECT_EQ(lookedUp, expected);
    // RTLD_NOLOAD gives a handle only if the library is already in the process. It still adds a
    // reference, which the dlclose below gives back.
    void* stub = dlopen(QRN_TEST_STUB_CRYPTO_DIR "/libQRNcrypto.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(stub, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
      if (i < QRN_TEST_STUB_MISSING_FIRST)
        EXPECT_EQ(CryptoEntryPoint(i), dlsym(stub, CryptoEntryPointName(i))) << CryptoEntryPointName(i);
      else
        EXPECT_EQ(CryptoEntryPoint(i), nullptr) << CryptoEntryPointName(i);
    }
    // Names after the missing one exist in the stub; they stay null all the same.
    EXPECT_NE(dlsym(stub, CryptoEntryPointName(QRN_TEST_STUB_MISSING_FIRST + 1)), nullptr);
    dlclose(stub);
  }
  {
    ResolverGuard guard;
    const CryptoLibLoadResult result = LoadWithEnvironment({}, 1, QRN_TEST_CRYPTO_LIB_DIR "/");
    ASSERT_EQ(result.code, 0);
    EXPECT_STREQ(CryptoLibName(), "libQRNcryptoFIPS");
    // The new guard emptied the record, so a full count shows that no entry was kept from the
    // stub's partial load.
    EXPECT_EQ(lookedUp.size(), count);
    for (uint32_t i = 0; i < count; ++i)
      EXPECT_NE(CryptoEntryPoint(i), nullptr) << CryptoEntryPointName(i);
  }
}

// Through the link, the table reaches the very library object that libssl and this executable use.
TEST(CryptoLibraryLoaderTest, TheLinkOpensTheLibraryThatLibsslUses) {
  const CryptoLibLoadResult result = LoadWithEnvironment({}, 0, QRN_TEST_CRYPTO_LIB_DIR);
  ASSERT_EQ(result.code, 0);
  EXPECT_STREQ(CryptoLibName(), "libQRNcrypto");
  void* system = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(system, nullptr);
  // dlopen returns the same handle for the same loaded object, so comparing pointers is enough to
  // tell whether there is one library or two.
  EXPECT_EQ(CryptoLibHandle(), system);
  EXPECT_EQ(CryptoEntryPoint(CryptoBinding::internal::Index_EVP_sha256),
            reinterpret_cast<void*>(&::EVP_sha256));
  dlclose(system);
}

// The names the program defines, and the calls it makes past the table.
std::set<std::string> SymbolsOf(const std::string& command) {
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen looks like an empty list, so callers check that the sets they depend on are not
  // empty.
  if (pipe == nullptr)
    return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    // Keeps the text after the last space and cuts a version suffix: "T EVP_sha256@@V" becomes
    // "EVP_sha256".
    const std::size_t space = text.rfind(' ');
    std::string name = space == std::string::npos ? text : text.substr(space + 1);
    const std::size_t at = name.find('@');
    if (at != std::string::npos)
      name.resize(at);
    // For an archive nm also prints a heading such as "x.o:" for each member; the final colon
    // tells it from a symbol.
    if (!name.empty() && name.back() != ':')
      names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(CryptoLibraryLoaderTest, NoProjectLibraryDefinesOrCallsPastTheTableALibcryptoName) {
  Dl_info info{};
  // Finds the file from which the running program got EVP_sha256, so that the exported names come
  // from the library really in use.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&::EVP_sha256), &info), 0);
  const std::set<std::string> exported =
      SymbolsOf(std::string("nm -D --defined-only '") + info.dli_fname + "'");
  // With an empty or truncated list, the zero counts expected below would all hold without proving
  // anything.
  ASSERT_GT(exported.size(), 1000u);
  ASSERT_EQ(exported.count("EVP_sha256"), 1u);

  std::string archives = QRN_TEST_PROJECT_ARCHIVES;
  std::size_t checked = 0;
  // Splits the list at colons. For "a.a:b.a" start goes 0, 4, 8, and 8 is past the length of 7,
  // which ends the loop.
  for (std::size_t start = 0; start <= archives.size();) {
    std::size_t end = archives.find(':', start);
    if (end == std::string::npos)
      end = archives.size();
    const std::string archive = archives.substr(start, end - start);
    start = end + 1;
    if (archive.empty())
      continue;
    ++checked;
    for (const std::string& name : SymbolsOf("nm -g --defined-only '" + archive + "' 2>/dev/null"))
      EXPECT_EQ(exported.count(name), 0u) << name << " defined in " << archive;
  }
  EXPECT_GT(checked, 10u);

  // Undefined names are those left for the linker to supply. One that libcrypto exports would be a
  // call that does not go through the table.
  const std::set<std::string> called = SymbolsOf(std::string("nm -u '") + QRN_TEST_CRYPTO_ARCHIVE + "'");
  ASSERT_FALSE(called.empty());
  for (const std::string& name : called)
    EXPECT_EQ(exported.count(name), 0u) << name << " called directly by the crypto library";
}

} // namespace
