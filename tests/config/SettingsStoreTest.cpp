#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/ClientObfSettingMapping.h"
#include "config/ClientSettings.h"
#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/IniParser.h"
#include "config/PasswordFile.h"
#include "config/SettingStore.h"
#include "config/SubsectionStore.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

const std::string kClientKey = "Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\";

class SettingsStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    PasswordFileTesting::Reset();
    for (const char* d :
         {"QRNClient", "QRNRelay", "QRNKeystage", "QRNServer", "QRNWebLedgersServer", "QRNWebUI"})
      ::mkdir((root_.Path() + "/var").c_str(), 0777), ::mkdir((root_.Path() + "/var/opt").c_str(), 0777),
          ::mkdir((root_.Path() + "/var/opt/" + d).c_str(), 0777);
  }
  void TearDown() override {
    configobfuscator::SetTextObfuscator(nullptr, nullptr);
    ConfigurationRegistryTesting::Reset();
    PasswordFileTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }
  std::string Path(const std::string& relative) const { return root_.Path() + "/var/opt/" + relative; }
  std::string RelayFile() const { return Path("QRNRelay/qrnrelay.config"); }
  std::string ClientFile() const { return Path("QRNClient/qrnclient.config"); }
  // Writes a file with a modification time of its own, so that the next access reloads it.
  void Write(const std::string& path, const std::string& contents) {
    TestSupport::WriteFileBytes(path, contents);
    const time_t when = base_ + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  static std::string Section(const std::string& key, const std::string& lines) {
    return "[" + key + "]\n" + lines + "\n";
  }
  static std::string Get(const std::string& key, const std::string& name, bool* found = nullptr,
                         bool* inClient = nullptr) {
    CopiedUString<UTF8> text;
    const bool ok = GetRegString(0, Ref(key), Ref(name), text, inClient);
    if (found != nullptr)
      *found = ok;
    return ok ? Str(text.Ref()) : "<absent>";
  }

  TestSupport::TempDir root_;
  // Ahead of the clock, so that a rewrite by the registry (dated now) never looks newer.
  const time_t base_ = ::time(nullptr) + 1000;
  int tick_ = 0;
};

TEST_F(SettingsStoreTest, ClientFileWinsAndValueDatePairing) {
  Write(ClientFile(), Section("K\\A", "x = client") + Section("K\\P", "effective date = d1"));
  Write(RelayFile(), Section("K\\A", "x = relay") + Section("K\\P", "value = v\ny = only relay"));
  bool inClient = false;
  EXPECT_EQ(Get("K\\A", "x", nullptr, &inClient), "client");
  EXPECT_TRUE(inClient);
  EXPECT_TRUE(SetRegString(0, Ref("K\\A"), Ref("x"), Ref("new")));
  EXPECT_EQ(Get("K\\A", "x"), "client");
  EXPECT_NE(TestSupport::ReadFileBytes(RelayFile()).find("= new"), std::string::npos);
  EXPECT_EQ(Get("K\\P", "value"), "<absent>"); // its date lives in a file of higher precedence
  EXPECT_EQ(Get("K\\P", "effective date"), "d1");
  EXPECT_EQ(Get("k\\p", "Y"), "only relay");           // case of section and name ignored
  Write(ClientFile(), Section("K\\A", "x = changed")); // a moved mtime is seen at the next access
  EXPECT_EQ(Get("K\\A", "x"), "changed");
  EXPECT_EQ(Get("K\\P", "value"), "v");
}

// tmpfs keeps file times that no instant can hold; the store still reads such a file.
TEST(SettingsStoreTimes, AFileTimeBeyondEveryInstantStillReads) {
  char base[] = "/dev/shm/settings-times-XXXXXX";
  if (::mkdtemp(base) == nullptr)
    GTEST_SKIP() << "no /dev/shm";
  const std::string root = base;
  UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root));
  ConfigurationRegistryTesting::Reset();
  for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay"})
    ::mkdir((root + d).c_str(), 0777);
  const std::string file = root + "/var/opt/QRNRelay/qrnrelay.config";
  TestSupport::WriteFileBytes(file, "[K]\nx = far\n");
  const struct timespec times[2] = {{time_t{1} << 62, 0}, {time_t{1} << 62, 0}};
  struct stat found {};
  const bool kept = ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 && ::stat(file.c_str(), &found) == 0 &&
                    found.st_mtim.tv_sec == (time_t{1} << 62);
  CopiedUString<UTF8> text;
  const bool ok = kept && GetRegString(0, Ref("K"), Ref("x"), text, nullptr);
  ConfigurationRegistryTesting::Reset();
  UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  std::filesystem::remove_all(root);
  if (!kept)
    GTEST_SKIP() << "the file system does not keep such times";
  ASSERT_TRUE(ok);
  EXPECT_EQ(Str(text.Ref()), "far");
}

TEST_F(SettingsStoreTest, MissingRelayFileWithoutDefault) {
  Write(Path("QRNKeystage/qrnkeystage.config"), Section("K", "x = keystage"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("K", "x"), "<absent>");
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages, "No default config file found: " + RelayFile() +
                          ".default\nCould not find config file '" + RelayFile() +
                          "': No such file or directory\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SetRegString(0, Ref("K"), Ref("x"), Ref("1")));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(TestSupport::Exists(RelayFile()));
}

TEST_F(SettingsStoreTest, RelayFileMadeFromItsDefaultCopyIsReadableByEveryone) {
  Write(RelayFile() + ".default", Section("K", "x = shipped"));
  ::umask(077);
  EXPECT_EQ(Get("K", "x"), "shipped");
  ::umask(022);
  EXPECT_EQ(TestSupport::ModeOf(RelayFile()) & 0444, 0444u);
  // An existing file keeps its mode through loads and rewrites.
  ASSERT_EQ(::chmod(RelayFile().c_str(), 0640), 0);
  EXPECT_TRUE(SetRegString(0, Ref("K"), Ref("x"), Ref("1")));
  EXPECT_EQ(TestSupport::ModeOf(RelayFile()), 0640u);
}

TEST_F(SettingsStoreTest, FailedRewriteChangesNothing) {
  Write(RelayFile(), Section("K", "x = 1"));
  EXPECT_EQ(Get("K", "x"), "1");
  const std::string before = TestSupport::ReadFileBytes(RelayFile());
  ASSERT_EQ(::mkdir((RelayFile() + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(SetRegString(0, Ref("K"), Ref("x"), Ref("2")));
  EXPECT_EQ(TestSupport::ReadFileBytes(RelayFile()), before);
  EXPECT_EQ(Get("K", "x"), "1"); // the failed change is not kept in memory either
  ::rmdir((RelayFile() + ".tmp").c_str());
  EXPECT_FALSE(SetRegString(0, Ref("K"), Ref("x"), Ref(std::string(kIniMaxValueBytes + 1, 'v'))));
  EXPECT_TRUE(SetRegString(0, Ref("K"), Ref("x"), Ref(std::string(kIniMaxValueBytes, ' '))));
  EXPECT_EQ(Get("K", "x"), std::string(kIniMaxValueBytes, ' '));
  EXPECT_FALSE(TestSupport::Exists(RelayFile() + ".tmp"));
}

TEST_F(SettingsStoreTest, KilledWriterLeavesOldOrNewFileWhole) {
  Write(RelayFile(), Section("K", "x = start"));
  EXPECT_EQ(Get("K", "x"), "start");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0;; ++i)
      SetRegString(0, Ref("K"), Ref("x"), Ref(std::string(2000 + i % 2, i % 2 ? 'b' : 'a')));
  }
  ::usleep(200000);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::string file = TestSupport::ReadFileBytes(RelayFile());
  // Written over the old text, the section line stays where it was.
  const std::string head = "[K]\nx                              = ";
  EXPECT_TRUE(file == head + std::string(2000, 'a') + "\n" || file == head + std::string(2001, 'b') + "\n" ||
              file == Section("K", "x = start"))
      << file.substr(0, 80);
}

TEST_F(SettingsStoreTest, NumbersDeletionsAndSections) {
  Write(RelayFile(), Section("K", "bad = 12x\nempty = \"\"\nbig = 4294967296\nok = 7"));
  uint32_t n = 5;
  for (const char* name : {"bad", "empty", "big", "missing"}) {
    EXPECT_FALSE(GetRegUint32(0, Ref("K"), Ref(name), n)) << name;
    EXPECT_EQ(n, 5u);
  }
  EXPECT_TRUE(GetRegUint32(0, Ref("K"), Ref("ok"), n));
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(SetRegUint64(0, Ref("K"), Ref("max"), UINT64_MAX));
  EXPECT_EQ(Get("K", "max"), "18446744073709551615");
  uint64_t m = 0;
  EXPECT_TRUE(GetRegUint64(0, Ref("K"), Ref("max"), m));
  EXPECT_EQ(m, UINT64_MAX);
  EXPECT_TRUE(SetRegInt64(0, Ref("K"), Ref("neg"), -3));
  EXPECT_EQ(Get("K", "neg"), "-3");
  EXPECT_TRUE(SetRegString(0, Ref("Gone:Key"), Ref("v"), Ref("x")));
  EXPECT_NE(TestSupport::ReadFileBytes(RelayFile()).find("[Gone%3aKey]"), std::string::npos);
  EXPECT_TRUE(DeleteRegSection(0, Ref("Gone:Key")));
  EXPECT_EQ(TestSupport::ReadFileBytes(RelayFile()).find("Gone"), std::string::npos);
  EXPECT_TRUE(RegKeyExists(0, Ref("K")));
  Write(ClientFile(), Section("C1", "a = 1") + Section("C2", "a = 1"));
  std::vector<std::string> names;
  int32_t cursor = -1;
  CopiedUString<UTF8> name;
  while (GetRegNextSectionName(cursor, name))
    names.push_back(Str(name.Ref()));
  EXPECT_EQ(names, (std::vector<std::string>{"C1", "C2", "K"}));
}

TEST_F(SettingsStoreTest, TypedSettingsAndKeyNames) {
  CopiedUString<UTF8> key;
  CopiedUString<UTF8> value;
  ASSERT_TRUE(RegistryImplementation::MakeKeyName(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                                  U8("PortNumber"), key, value));
  EXPECT_EQ(Str(key.Ref()), kClientKey + "_QRNRelay_HTTPServer_PortNumber");
  EXPECT_EQ(Str(value.Ref()), "value");
  ASSERT_TRUE(RegistryImplementation::MakeKeyName(ConfigurationTypeClientExtended, U8("a"), U8(""), U8("c"),
                                                  key, value));
  EXPECT_EQ(Str(key.Ref()), kClientKey + "__a__c");
  ASSERT_TRUE(
      RegistryImplementation::MakeKeyName(ConfigurationTypeNative, U8("App"), U8(""), U8("N"), key, value));
  EXPECT_EQ(Str(key.Ref()), "Software\\Kelvar\\App");
  EXPECT_EQ(Str(value.Ref()), "N");
  EXPECT_FALSE(RegistryImplementation::MakeKeyName(static_cast<ConfigurationType>(4), U8("a"), U8("b"),
                                                   U8("c"), key, value));
  // With no file at all: defaults, nothing created.
  testing::internal::CaptureStderr();
  ConfigurationNumber absent(ConfigurationTypeClient, U8("QRNRelay"), U8("S"), U8("N"), 9);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(absent.Value(), 9u);
  EXPECT_TRUE(TestSupport::Entries(Path("QRNRelay")).empty());

  Write(RelayFile(), Section(kClientKey + "_A_S_a", "value = 12x") +
                         Section(kClientKey + "_A_S_b", "value = 4294967295") +
                         Section(kClientKey + "_A_S_c", "value = 4294967296") +
                         Section(kClientKey + "_A_S_d", "value = \" 5\""));
  EXPECT_EQ(ConfigurationNumber(ConfigurationTypeClient, U8("A"), U8("S"), U8("a"), 1).Value(), 1u);
  EXPECT_EQ(ConfigurationNumber(ConfigurationTypeClient, U8("A"), U8("S"), U8("b"), 1).Value(), 4294967295u);
  EXPECT_EQ(ConfigurationNumber(ConfigurationTypeClient, U8("A"), U8("S"), U8("c"), 1).Value(), 1u);
  EXPECT_EQ(ConfigurationNumber64(ConfigurationTypeClient, U8("A"), U8("S"), U8("c"), 1).Value(),
            4294967296u);
  EXPECT_EQ(ConfigurationNumber(ConfigurationTypeClient, U8("A"), U8("S"), U8("d"), 1).Value(), 1u);
  ConfigurationNumber three(ConfigurationTypeClientExtended, U8("A"), U8("S"), U8("e"), 1);
  EXPECT_THROW(three.Set(2), ConfigurationNumberWriteError);
  EXPECT_EQ(three.Value(), 1u);
  ConfigurationString text(ConfigurationTypeClientExtended, U8("A"), U8("S"), U8("e"), U8("d"));
  text.Set(U8("written"));
  EXPECT_EQ(Get(kClientKey + "__A_S_e", "value"), "written");
  ConfigurationNumber plain(ConfigurationTypeNative, U8("App"), U8(""), U8("N"), 0);
  plain.Set(42);
  EXPECT_EQ(Get("Software\\Kelvar\\App", "N"), "42");
  FileLocation location = TestSupport::Loc("/somewhere");
  RegistryImplementation::ReadFileLocation(ConfigurationTypeNative, U8("App"), U8(""), U8("none"), location);
  EXPECT_TRUE(location.IsEmpty());
}

TEST_F(SettingsStoreTest, SubsectionStores) {
  Write(RelayFile(), Section("Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions",
                             "five = 5\nbig = 11\nmax = 18446744073709551615"));
  SubsectionStore& store = UnixPlatform::QRNGlobalOptionStore();
  bool exists = false;
  EXPECT_TRUE(store.GetBool(U8("five"), exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(store.GetUInt32WithMinMaxDefault(U8("big"), 1, 10, 3), 3u);
  EXPECT_EQ(store.GetInt64(U8("max"), exists, 2), -1);
  EXPECT_TRUE(exists);
  EXPECT_EQ(store.GetInt64(U8("max"), exists, 0), 0);
  EXPECT_FALSE(exists);
  const FileLocation fallback = TestSupport::Loc("/var/x");
  EXPECT_EQ(store.GetFileLocationWithDefault(U8("loc"), fallback, true).PathRef(), fallback.PathRef());
  EXPECT_EQ(Str(store.GetStringWithDefault(U8("loc"), U8("")).Ref()), "/var/x");
  EXPECT_TRUE(store.SetString(U8("s"), U8("t")));
  EXPECT_EQ(Get("Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions", "effective date"), "<absent>");
}

TEST_F(SettingsStoreTest, ClientRecords) {
  Write(RelayFile(), "");
  UnixPlatform::UnixSettingStore& store = UnixPlatform::QRNSettingStore();
  const Instant d(1700000000LL * 1000000);
  bool older = false;
  EXPECT_TRUE(store.Set(U8("Client"), U8("_QRNRelay_HTTPServer_PortNumber"), U8("52311"), d, &older));
  EXPECT_FALSE(store.Set(U8("Client"), U8("_QRNRelay_HTTPServer_PortNumber"), U8("1"),
                         d - TimeInterval(1000000), &older));
  EXPECT_TRUE(older);
  EXPECT_TRUE(store.Set(U8("Client"), U8("_QRNRelay_HTTPServer_PortNumber"), U8("2"), d, &older));
  EXPECT_FALSE(older);
  EXPECT_TRUE(store.Clear(U8("Client"), U8("_QRNRelay_Other"), d, &older));
  auto item = store.FindItem(U8("Client"), U8("_QRNRelay_Other"));
  ASSERT_TRUE(item.Found());
  EXPECT_TRUE(item->Current().Deleted());
  EXPECT_FALSE(store.Set(U8("Client"), U8("_QRNRelay_Other"), U8("x"), d - TimeInterval(1), &older));
  EXPECT_TRUE(store.Set(U8("Client"), U8("_QRNClient_Relay_NameOverride"), U8("n"), d, nullptr));
  EXPECT_FALSE(store.FindItem(U8("Client"), U8("never")).Found());

  uint32_t before = ConfigurationRegistryTesting::RewriteCount();
  EXPECT_TRUE(store.ResetDates());
  EXPECT_EQ(ConfigurationRegistryTesting::RewriteCount(), before + 1);
  before = ConfigurationRegistryTesting::RewriteCount();
  EXPECT_TRUE(store.ResetDates(U8("Client")));
  EXPECT_EQ(ConfigurationRegistryTesting::RewriteCount(), before + 3);

  EXPECT_TRUE(store.RemoveSettingsWithPrefix(U8("Client"), U8("_QRNRelay")));
  EXPECT_FALSE(store.FindItem(U8("Client"), U8("_QRNRelay_HTTPServer_PortNumber")).Found());
  EXPECT_TRUE(store.FindItem(U8("Client"), U8("_QRNClient_Relay_NameOverride")).Found());

  SubsectionStore& client = QRNClientSettingStore();
  EXPECT_TRUE(client.SetInt64(U8("neg"), -5));
  EXPECT_EQ(Get(kClientKey + "neg", "value"), "18446744073709551611");
  bool exists = false;
  EXPECT_EQ(client.GetInt64(U8("neg"), exists, 2), -5);
  EXPECT_EQ(client.GetInt64(U8("neg"), exists, 0), 0);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(client.SetUInt32(U8("five"), 5));
  client.GetBool(U8("five"), exists);
  EXPECT_FALSE(exists);
  EXPECT_NE(Get(kClientKey + "five", "effective date"), "<absent>");
  CopiedUString<UTF8> date;
  EXPECT_TRUE(GetSettingDateString(U8("five"), date, exists));
}

TEST_F(SettingsStoreTest, NumericReadsCorrectAndWriteBack) {
  struct Case {
    const char* stored; // null: absent
    bool result;
    uint64_t out;
    const char* written; // null: nothing written
  };
  const Case cases[] = {
      {nullptr, false, 10, nullptr}, {"", true, 10, nullptr},   {"%20%20%20", true, 10, nullptr},
      {"%2042", true, 42, nullptr},  {"42", true, 42, nullptr}, {"0", true, 1, "1"},
      {"250", true, 100, "100"},     {"4%202", true, 10, "10"}, {"-5", true, 10, "10"},
      {"12abc", true, 10, "10"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "n" + std::to_string(i++);
    const std::string key = kClientKey + name;
    Write(RelayFile(), c.stored
                           ? Section(key, std::string("value = \"") + c.stored + "\"\neffective date = D")
                           : std::string());
    if (c.stored && !*c.stored)
      Write(RelayFile(), Section(key, "value = \"\"\neffective date = D"));
    uint64_t out = 0;
    EXPECT_EQ(GetSettingValueNumeric(Ref(name), out, 1, 100, 10), c.result) << name;
    EXPECT_EQ(out, c.out) << name;
    std::string stored;
    DecodeFromFileFormat(c.stored ? c.stored : "", stored, 100);
    EXPECT_EQ(Get(key, "value"), c.written ? c.written : (c.stored ? stored : "<absent>")) << name;
    if (c.written) {
      EXPECT_EQ(Get(key, "effective date"), "D") << name;
    }
  }
}

TEST_F(SettingsStoreTest, ObfuscatedSettingsGoToThePasswordFile) {
  Write(RelayFile(), Section(kClientKey + "_QRNRelay_Diagnostics_Password", "value = old"));
  const ClientObfSettingMapping& mapping = ClientObfSettingMapping::The();
  EXPECT_TRUE(mapping.DoesRequireObfuscation(U8("_QRNRelay_Diagnostics_Password")));
  EXPECT_FALSE(mapping.DoesRequireObfuscation(U8("_qrnrelay_diagnostics_password")));
  EXPECT_EQ(Str(mapping.GetObfKeyName(U8("_QRNRelay_Diagnostics_Password")).Ref()),
            "QRNRelay_Diagnostics_Password");
  EXPECT_TRUE(mapping.GetObfKeyName(U8("other")).IsEmpty());
  UnixPlatform::UnixSettingStore& store = UnixPlatform::QRNSettingStore();
  const Instant d(1700000000LL * 1000000);
  // Without an obfuscator nothing is written.
  EXPECT_THROW(configobfuscator::ObfuscateText(U8("x")), TextObfuscatorNotInstalled);
  EXPECT_FALSE(store.Set(U8("Client"), U8("_QRNRelay_Diagnostics_Password"), U8("secret"), d, nullptr));
  EXPECT_EQ(Get(kClientKey + "_QRNRelay_Diagnostics_Password", "value"), "old");
  configobfuscator::SetTextObfuscator(
      [](const UStringRef<UTF8>& t) { return CopiedUString<UTF8>(Ref("{obf}" + Str(t))); },
      [](const UStringRef<UTF8>& t) { return CopiedUString<UTF8>(t); });
  // A password file that cannot be written leaves the configuration alone.
  ASSERT_EQ(::rmdir(Path("QRNClient").c_str()), 0);
  TestSupport::WriteFileBytes(Path("QRNClient"), "not a directory");
  EXPECT_FALSE(store.Set(U8("Client"), U8("_QRNRelay_Diagnostics_Password"), U8("secret"), d, nullptr));
  EXPECT_EQ(Get(kClientKey + "_QRNRelay_Diagnostics_Password", "value"), "old");
  ASSERT_EQ(::unlink(Path("QRNClient").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("QRNClient").c_str(), 0777), 0);
  EXPECT_TRUE(store.Set(U8("Client"), U8("_QRNRelay_Diagnostics_Password"), U8("secret"), d, nullptr));
  EXPECT_EQ(Get(kClientKey + "_QRNRelay_Diagnostics_Password", "value"), "");
  const std::string obf = Path("QRNClient/qrnclient.obf");
  EXPECT_EQ(TestSupport::ModeOf(obf), 0600u);
  EXPECT_EQ(TestSupport::ReadFileBytes(obf),
            "\n[QRNRelay_Diagnostics_Password]\nvalue                          = {obf}secret\n\n");
  EXPECT_FALSE(TestSupport::Exists(obf + ".tmp"));
  EXPECT_TRUE(store.Clear(U8("Client"), U8("_QRNRelay_Diagnostics_Password"), d, nullptr));
  EXPECT_NE(TestSupport::ReadFileBytes(obf).find("= {obf}\n"), std::string::npos);
  ASSERT_EQ(::chmod(obf.c_str(), 0640), 0);
  EXPECT_TRUE(configobfuscator::UpdateComponentPasswordFile(U8("Proxy_Password"), U8("{obf}p")));
  EXPECT_EQ(TestSupport::ModeOf(Path("QRNRelay/qrnrelay.obf")), 0600u);
  EXPECT_TRUE(configobfuscator::UpdatePasswordFile(ConfigObfuscatorClient, U8("k"), U8("v")));
  EXPECT_EQ(TestSupport::ModeOf(obf), 0640u);
  EXPECT_FALSE(configobfuscator::UpdatePasswordFile(static_cast<ConfigObfuscatorFile>(4), U8("k"), U8("v")));
  EXPECT_FALSE(configobfuscator::UpdatePasswordFile(ConfigObfuscatorClient, U8(""), U8("v")));
}

TEST_F(SettingsStoreTest, ReadersSeeWholeValuesWhileTheFilesChange) {
  Write(RelayFile(), Section("K", "x = " + std::string(500, 'a')));
  Write(ClientFile(), Section("C", "y = " + std::string(500, 'c')));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        for (const char* key : {"K", "C"}) {
          const std::string v = Get(key, key[0] == 'K' ? "x" : "y");
          if (v != "<absent>" && (v.size() != 500 || v.find_first_not_of(v[0]) != std::string::npos))
            ++torn;
        }
      }
    });
  // A writer of the relay file, and another process replacing the client file with moved times.
  const std::string script = "import os,sys\nfor i in range(200):\n p=sys.argv[1]\n "
                             "open(p+'.n','w').write('[C]\\ny = '+'bd'[i%2]*500+'\\n')\n os.utime(p+'.n',(" +
                             std::to_string(base_ + 100) + "+i," + std::to_string(base_ + 100) +
                             "+i))\n os.replace(p+'.n',p)\n";
  TestSupport::WriteFileBytes(root_ / "rewrite.py", script);
  std::thread python(
      [&] { std::system(("python3 " + (root_ / "rewrite.py") + " " + ClientFile()).c_str()); });
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(SetRegString(0, Ref("K"), Ref("x"), Ref(std::string(500, i % 2 ? 'b' : 'a'))));
  python.join();
  stop = true;
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Get("C", "y"), std::string(500, 'd'));
}

} // namespace
