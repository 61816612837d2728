#include "config/PasswordFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The files by name, as the test writes them.
const std::map<std::string, std::string> kFiles = {
    {"relay", "QRNRelay/qrnrelay.obf"},    {"webledgers", "QRNWebLedgersServer/qrnwebledgers.obf"},
    {"client", "QRNClient/qrnclient.obf"}, {"portal", "QRNKeystage/qrnrelay.obf"},
    {"server", "QRNServer/qrnserver.obf"},
};

std::string Retrieve(const std::string& key, bool fresh) {
  return Str(configobfuscator::RetrievePasswordFromFile(Ref(key), fresh).Ref());
}

class PasswordFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    PasswordFileTesting::Reset();
    ::mkdir((root_ / "var").c_str(), 0777);
    ::mkdir((root_ / "var/opt").c_str(), 0777);
    for (const char* d : {"QRNClient", "QRNRelay", "QRNKeystage", "QRNServer", "QRNWebLedgersServer"})
      ::mkdir(Path(d).c_str(), 0777);
  }
  void TearDown() override {
    configobfuscator::SetKeySourceHistoryPurger(nullptr);
    PasswordFileTesting::Reset();
    ConfigurationRegistryTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }
  std::string Path(const std::string& relative) const { return root_.Path() + "/var/opt/" + relative; }
  std::string File(const std::string& name) const { return Path(kFiles.at(name)); }
  static std::string Entry(const std::string& key, const std::string& value) {
    return "\n[" + key + "]\nvalue = " + value + "\n";
  }
  static time_t MTime(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mtime;
  }
  static void SetMTime(const std::string& path, time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  TestSupport::TempDir root_;
};

TEST_F(PasswordFileTest, LookupsSearchClientServerRelayWebLedgersAndSkipEmptyEntries) {
  const struct {
    std::map<std::string, std::string> values; // file name -> value of "k" in it
    const char* expected;
  } cases[] = {
      {{{"client", "c"}, {"server", "s"}, {"relay", "r"}, {"webledgers", "w"}}, "c"},
      {{{"server", "s"}, {"relay", "r"}, {"webledgers", "w"}}, "s"},
      {{{"relay", "r"}, {"webledgers", "w"}}, "r"},
      {{{"webledgers", "w"}}, "w"},
      {{{"client", "\"\""}, {"server", "x"}}, "x"},
      {{{"client", "\"\""}, {"relay", "\"\""}}, ""},
      // The portal's file is never searched, though it holds the entry.
      {{{"portal", "p"}}, ""},
      {{{"portal", "p"}, {"webledgers", "w"}}, "w"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, path] : kFiles)
      ::unlink(File(name).c_str());
    std::string described;
    for (const auto& [name, value] : c.values) {
      TestSupport::WriteFileBytes(File(name), Entry("other", "o") + Entry("k", value));
      described += name + "=" + value + " ";
    }
    for (const bool fresh : {true, false}) {
      PasswordFileTesting::Reset();
      EXPECT_EQ(Retrieve("k", fresh), c.expected) << described << (fresh ? "fresh" : "cached");
    }
    EXPECT_EQ(configobfuscator::ExistClientObfuscatedKey(U8("k")),
              c.values.count("client") != 0 && c.values.at("client") != "\"\"")
        << described;
  }
  EXPECT_EQ(Retrieve("", true), "");
  EXPECT_EQ(Retrieve("missing", false), "");
}

TEST_F(PasswordFileTest, CachedLookupsKeepTheFirstLoadAndFreshLookupsReadTheFileAgain) {
  const std::string relay = File("relay");
  TestSupport::WriteFileBytes(relay, Entry("k", "old"));
  EXPECT_EQ(Retrieve("k", false), "old");
  // Another process replaces the file after the cached load.
  const std::string script = "import os,sys\np=sys.argv[1]\nopen(p+'.n','w').write('[k]\\nvalue = new\\n')\n"
                             "os.replace(p+'.n',p)\n";
  TestSupport::WriteFileBytes(root_ / "rewrite.py", script);
  ASSERT_EQ(std::system(("python3 " + (root_ / "rewrite.py") + " " + relay).c_str()), 0);
  EXPECT_EQ(Retrieve("k", false), "old");
  EXPECT_EQ(Retrieve("k", true), "new");
  // The fresh read leaves the cached dictionary alone.
  EXPECT_EQ(Retrieve("k", false), "old");
  EXPECT_FALSE(configobfuscator::ExistClientObfuscatedKey(U8("k")));
  // A deleted file answers nothing, whatever was loaded before.
  ASSERT_EQ(::unlink(relay.c_str()), 0);
  EXPECT_EQ(Retrieve("k", false), "");
  EXPECT_EQ(Retrieve("k", true), "");
}

TEST_F(PasswordFileTest, AFileThatExistsButCannotBeReadIsAnErrorNotAnEmptyPassword) {
  TestSupport::WriteFileBytes(File("relay"), Entry("k", "r"));
  ASSERT_EQ(::mkdir(File("client").c_str(), 0700), 0);
  for (const bool fresh : {true, false})
    EXPECT_THROW(configobfuscator::RetrievePasswordFromFile(U8("k"), fresh), PasswordFileUnreadable) << fresh;
  EXPECT_THROW(configobfuscator::ExistClientObfuscatedKey(U8("k")), PasswordFileUnreadable);
  // Nothing is written over it, and a rewrite of it does nothing.
  EXPECT_FALSE(configobfuscator::UpdatePasswordFile(ConfigObfuscatorClient, U8("k"), U8("v")));
  int calls = 0;
  configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorClient, [&](const UStringRef<UTF8>&) {
    ++calls;
    return CopiedUString<UTF8>(U8("x"));
  });
  EXPECT_EQ(calls, 0);
  // A missing file or a missing directory is only empty.
  ASSERT_EQ(::rmdir(File("client").c_str()), 0);
  ASSERT_EQ(::rmdir(Path("QRNServer").c_str()), 0);
  PasswordFileTesting::Reset();
  EXPECT_EQ(Retrieve("k", false), "r");
}

TEST_F(PasswordFileTest, OnlyTheFirstThreeFilesAreAskedForByPresence) {
  TestSupport::WriteFileBytes(File("portal"), Entry("k", "p"));
  for (int file = 0; file <= 4; ++file)
    EXPECT_FALSE(configobfuscator::ExistsObfuscatorFile(static_cast<ConfigObfuscatorFile>(file))) << file;
  for (const char* name : {"relay", "webledgers", "client", "server"})
    TestSupport::WriteFileBytes(File(name), "");
  EXPECT_TRUE(configobfuscator::ExistsObfuscatorFile(ConfigObfuscatorRelay));
  EXPECT_TRUE(configobfuscator::ExistsObfuscatorFile(ConfigObfuscatorWebLedgers));
  EXPECT_TRUE(configobfuscator::ExistsObfuscatorFile(ConfigObfuscatorClient));
  EXPECT_FALSE(configobfuscator::ExistsObfuscatorFile(ConfigObfuscatorPortal));
  EXPECT_FALSE(configobfuscator::ExistsObfuscatorFile(static_cast<ConfigObfuscatorFile>(4)));
  EXPECT_FALSE(configobfuscator::ExistsObfuscatorFile(static_cast<ConfigObfuscatorFile>(-1)));
}

// Runs in a process of its own (the content-file encoding is process-wide); a non-zero result names the
// check that failed.
int NonAsciiNamesInWindows1252(const std::string& directory) {
  InitializeEncoding("windows-1252", false);
  if (GetVDFEncodingName() != "windows-1252")
    return 1;
  const std::string relay = directory + "/QRNRelay/qrnrelay.obf";
  if (!configobfuscator::UpdatePasswordFile(ConfigObfuscatorRelay,
                                            Ref("Pr\xc3\xbc"
                                                "fwort"),
                                            U8("{obf}x")))
    return 2;
  const std::string written = TestSupport::ReadFileBytes(relay);
  if (written.find("[Pr\xfc"
                   "fwort]") == std::string::npos)
    return 3;
  for (const bool fresh : {true, false})
    if (Retrieve("Pr\xc3\xbc"
                 "fwort",
                 fresh) != "{obf}x")
      return 4;
  // A value written with escapes of windows-1252 bytes over the file's own escaping ("%25" is "%").
  TestSupport::WriteFileBytes(directory + "/QRNClient/qrnclient.obf", "[escaped]\nvalue = a%25FCb\n"
                                                                      "[raw]\nvalue = a%FCb\n");
  if (Retrieve("escaped", true) != "a\xc3\xbc"
                                   "b" ||
      Retrieve("raw", true) != "a\xc3\xbc"
                               "b")
    return 5;
  // A rewrite finds the entry under its name again: no second section appears.
  configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorRelay, [](const UStringRef<UTF8>& text) {
    return Str(text) == "{obf}x" ? CopiedUString<UTF8>(U8("{aes,1}y")) : CopiedUString<UTF8>();
  });
  const std::string rewritten = TestSupport::ReadFileBytes(relay);
  if (rewritten != "\n[Pr\xfc"
                   "fwort]\nvalue                          = {aes,1}y\n\n")
    return 6;
  return 0;
}

TEST_F(PasswordFileTest, NonAsciiKeysAreWrittenAndFoundInTheContentFileEncoding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(NonAsciiNamesInWindows1252(root_ / "var/opt")), ::testing::ExitedWithCode(0), "");
}

TEST_F(PasswordFileTest, ARewriteThatChangesNothingLeavesTheFileAsItWas) {
  const std::string relay = File("relay");
  const std::string contents = Entry("a", "{obf}1") + Entry("b", "%22quoted%22") + Entry("c", "\"\"");
  TestSupport::WriteFileBytes(relay, contents);
  SetMTime(relay, 1000000000);
  std::vector<std::string> seen;
  configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorRelay, [&](const UStringRef<UTF8>& text) {
    seen.push_back(Str(text));
    return CopiedUString<UTF8>();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"{obf}1", "\"quoted\"", ""}));
  EXPECT_EQ(TestSupport::ReadFileBytes(relay), contents);
  EXPECT_EQ(MTime(relay), 1000000000);
  // Other file values and missing files: no call at all.
  for (const int file : {3, 4, -1}) {
    configobfuscator::CheckAndRewritePasswordFile(static_cast<ConfigObfuscatorFile>(file),
                                                  [&](const UStringRef<UTF8>& text) {
                                                    seen.push_back(Str(text));
                                                    return CopiedUString<UTF8>();
                                                  });
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(PasswordFileTest, ARewriteReplacesTheEntriesItChangesKeepingModeAndOwner) {
  const std::string relay = File("relay");
  TestSupport::WriteFileBytes(relay, Entry("a", "{obf}a") + Entry("keep", "{aes,1}k") + Entry("b", "{obf}a"));
  ASSERT_EQ(::chmod(relay.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(relay.c_str(), 1234, 5678), 0);
  }
  configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorRelay, [](const UStringRef<UTF8>& text) {
    return Str(text) == "{obf}a" ? CopiedUString<UTF8>(U8("{aes,1}b")) : CopiedUString<UTF8>();
  });
  EXPECT_EQ(TestSupport::ReadFileBytes(relay), "\n[a]\nvalue                          = {aes,1}b\n"
                                               "\n[keep]\nvalue                          = {aes,1}k\n"
                                               "\n[b]\nvalue                          = {aes,1}b\n\n");
  EXPECT_FALSE(TestSupport::Exists(relay + ".tmp"));
  EXPECT_EQ(TestSupport::ModeOf(relay), 0640u);
  struct stat status {};
  ASSERT_EQ(::stat(relay.c_str(), &status), 0);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(Retrieve("b", false), "{aes,1}b");
  EXPECT_EQ(Retrieve("keep", true), "{aes,1}k");
}

TEST_F(PasswordFileTest, WhatTheTransformThrowsPassesOnAndTheFileStays) {
  const std::string relay = File("relay");
  const std::string contents = Entry("a", "{obf}a") + Entry("b", "{obf}b");
  TestSupport::WriteFileBytes(relay, contents);
  int calls = 0;
  EXPECT_THROW(
      configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorRelay,
                                                    [&](const UStringRef<UTF8>&) -> CopiedUString<UTF8> {
                                                      ++calls;
                                                      throw std::runtime_error("refused");
                                                    }),
      std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(TestSupport::ReadFileBytes(relay), contents);
}

// Lookups in a cached dictionary run while writes grow it: each reader sees whole values (the sanitizer
// reports a read of a dictionary being changed).
TEST_F(PasswordFileTest, CachedLookupsAndWritesDoNotRace) {
  ASSERT_TRUE(configobfuscator::UpdateComponentPasswordFile(U8("k"), U8("{obf}0")));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string v = Retrieve("k", false);
        if (v.rfind("{obf}", 0) != 0)
          ++wrong;
      }
    });
  for (int i = 1; i <= 100; ++i) {
    EXPECT_TRUE(configobfuscator::UpdateComponentPasswordFile(Ref("key" + std::to_string(i)), U8("{obf}v")));
    EXPECT_TRUE(configobfuscator::UpdateComponentPasswordFile(U8("k"), Ref("{obf}" + std::to_string(i))));
  }
  stop = true;
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Retrieve("k", false), "{obf}100");
  EXPECT_EQ(Retrieve("key100", true), "{obf}v");
}

TEST_F(PasswordFileTest, TheKeySourcePurgeRunsTheInstalledFunction) {
  EXPECT_THROW(configobfuscator::PurgeKeySourceHistory(), KeySourceHistoryPurgerNotInstalled);
  int calls = 0;
  configobfuscator::SetKeySourceHistoryPurger([&] { ++calls; });
  configobfuscator::PurgeKeySourceHistory();
  EXPECT_EQ(calls, 1);
  configobfuscator::SetKeySourceHistoryPurger([] { throw std::runtime_error("history locked"); });
  EXPECT_THROW(configobfuscator::PurgeKeySourceHistory(), std::runtime_error);
}

} // namespace
