#include "trust/PasswordSettingMigration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/IniParser.h"
#include "config/PasswordFile.h"
#include "config/RegistryImplementation.h"
#include "core/Base64.h"
#include "log/LogFile.h"
#include "log/LogManager.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/SystemDerivedKeyTestSupport.h"
#include "trust/TextObfuscator.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;
using namespace textobfuscator;

// The first four fields address a setting; key names the section of the password file in which its
// entry, called "value", is expected.
struct Row {
  ConfigurationType type;
  const char* application;
  const char* section;
  const char* name;
  const char* key;
};

// The list as the relay's files know it, written out here independently of the code.
const Row kRows[12] = {
    {ConfigurationTypeClient, "QRNServer", "Database", "Password", "QRNServer_Database_Password"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "PackDB", "ReplicationPassword",
     "Replication_Database_Password"},
    {ConfigurationTypeClient, "Razedaredu Riraro", "ClientRegister", "ProxyPass", "Proxy_Password"},
    {ConfigurationTypeClient, "QRNRelay", "Comm", "KeyExchangePassword", "QRNRelay_Comm_KeyExchangePassword"},
    {ConfigurationTypeClient, "QRNRelay", "Diagnostics", "Password", "QRNRelay_Diagnostics_Password"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "QRNReports", "EmailServerPassword",
     "EmailServerPassword"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "QRNReports", "EmailServerClientID",
     "EmailServerClientID"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "QRNReports", "EmailServerTenantID",
     "EmailServerTenantID"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "QRNReports", "EmailServerClientSecret",
     "EmailServerClientSecret"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "QRNReports", "EmailServerAccessToken",
     "EmailServerAccessToken"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "QRNReports", "EmailServerRefreshToken",
     "EmailServerRefreshToken"},
    {ConfigurationTypeNative, "Razedaredu Riraro", "QRNReports", "EmailServerTokenAuthorizationURI",
     "EmailServerTokenAuthorizationURI"},
};

// Kept apart from the empty string, because an emptied setting and a missing one are different
// results here.
const std::string kAbsent = "<absent>";

// A plain value of its own per row, found by no accident in any other text.
std::string PlainValue(int row) {
  // The dash after the number keeps one row's value from being found inside another's: row 0 gives
  // "Pl41n-R1-x9Qv7ZkT", which is no part of row 11's "Pl41n-R12-x9Qv7ZkT".
  return "Pl41n-R" + std::to_string(row + 1) + "-x9Qv7ZkT";
}

// The section and entry name of a row in a configuration file.
std::pair<std::string, std::string> Placement(const Row& row) {
  // A native setting is an entry of its own name in the section of its application, so several
  // rows can share a section.
  if (row.type == ConfigurationTypeNative)
    return {std::string("Software\\Kelvar\\") + row.application + "\\" + row.section, row.name};
  // A client setting has a section to itself, whose last part joins application, section and name
  // with underscores, and the entry is named "value". Row 3 ends in
  // "_QRNRelay_Comm_KeyExchangePassword".
  return {std::string("Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_") + row.application + "_" +
              row.section + "_" + row.name,
          "value"};
}

// Configuration file text holding the given values (by row index); values are plain letters, digits and
// dashes, so they need no escape, and an empty one is written as the settings write it.
std::string ConfigFileText(const std::map<int, std::string>& values) {
  // Lines are gathered by section first, since rows 5 to 11 all belong to one section and its
  // header should be written just once.
  std::map<std::string, std::string> sections;
  for (const auto& [row, value] : values) {
    const auto [section, name] = Placement(kRows[row]);
    sections[section] += name + " = " + (value.empty() ? "\"\"" : value) + "\n";
  }
  // Present whatever the values are, so even an empty map gives a file with content, and a test
  // can check that unrelated settings survive.
  std::string text = "[Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions]\nComputerName = relay1\n\n";
  for (const auto& [section, lines] : sections)
    text += "[" + section + "]\n" + lines + "\n";
  return text;
}

// Content together with modification time, so that rewriting a file with the very same bytes still
// counts as a change.
struct FileState {
  std::string bytes;
  struct timespec mtime;
};

bool operator==(const FileState& a, const FileState& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

class PasswordSettingMigrationTest : public TestSupport::SystemDerivedKeyRoot {
protected:
  // The base comes first because it provides root_. The two resets drop what an earlier test left
  // in memory, before anything is read below the new root.
  void SetUp() override {
    SystemDerivedKeyRoot::SetUp();
    ConfigurationRegistryTesting::Reset();
    PasswordFileTesting::Reset();
    // mkdir makes a single level, so the parent directories have to exist by now; one that is
    // already there is left as it is.
    for (const char* d : {"/var/opt/QRNRelay", "/var/opt/QRNClient", "/var/log"})
      ::mkdir((root_.Path() + d).c_str(), 0755);
    // As at start-up: the settings store keeps its secrets through this obfuscator.
    configobfuscator::SetTextObfuscator(Obfuscate, Unobfuscate);
  }
  // Undoes SetUp, with the base last. The conversion functions are taken out so that later tests
  // do not find them still installed.
  void TearDown() override {
    configobfuscator::SetTextObfuscator(nullptr, nullptr);
    ConfigurationRegistryTesting::Reset();
    PasswordFileTesting::Reset();
    SystemDerivedKeyRoot::TearDown();
  }

  std::string RelayConfig() const { return root_.Path() + "/var/opt/QRNRelay/qrnrelay.config"; }
  std::string ClientConfig() const { return root_.Path() + "/var/opt/QRNClient/qrnclient.config"; }
  std::string PasswordFile() const { return root_.Path() + "/var/opt/QRNRelay/qrnrelay.obf"; }

  // Writes a configuration file with a time of its own, so that the settings load it afresh, and loads the
  // settings as start-up has done before the migration.
  void WriteConfig(const std::string& path, const std::string& text) {
    TestSupport::WriteFileBytes(path, text);
    // Each write gets a time one second later than the one before, 1700000001 first. Two writes in
    // quick succession, even of equal length, thus never carry the same time.
    const time_t when = 1700000000 + ++tick_;
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    // A failed assertion leaves only this helper, not the calling test, and the settings are then
    // not loaded again.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    ReparseConfigFile();
  }

  // The setting in the relay's own file.
  static std::string Setting(int row) {
    const Row& r = kRows[row];
    CopiedUString<UTF8> text;
    // Yields the absent marker if the entry does not exist, and "" if it exists but is empty.
    if (!RegistryImplementation::ExistsComponentString(r.type, Ref(r.application), Ref(r.section),
                                                       Ref(r.name), text))
      return kAbsent;
    return Str(text.Ref());
  }
  // The setting as the code that uses it reads it.
  static std::string Read(int row) {
    const Row& r = kRows[row];
    // The marker is passed as the default, so it comes back when no value is found. Unlike
    // Setting, this also sees values from the client's file.
    ConfigurationString setting(r.type, Ref(r.application), Ref(r.section), Ref(r.name), Ref(kAbsent));
    return Str(setting.Value());
  }

  // The stored text of a row's entry in the password file, read from disk.
  std::string Entry(int row) const {
    // Loaded anew on each call, so the result is what is on disk and not what the code holds in
    // memory. A file that cannot be loaded gives null and counts as an absent entry.
    const std::unique_ptr<dictionary, void (*)(dictionary*)> d(iniparser_load(PasswordFile().c_str()),
                                                               [](dictionary* p) { iniparser_freedict(p); });
    if (!d)
      return kAbsent;
    // "section:key" is the notation of iniparser. The text belongs to the dictionary and is copied
    // out before that is freed.
    const std::string* stored = iniparser_getstr(d.get(), std::string(kRows[row].key) + ":value");
    return stored != nullptr ? *stored : kAbsent;
  }
  std::string EntryValue(int row) const {
    const std::string stored = Entry(row);
    if (stored == kAbsent)
      return kAbsent;
    // The form is checked as well as the value; an entry stored in plain text would otherwise go
    // unnoticed if it read back the same.
    EXPECT_EQ(GetObfuscationStatus(Ref(stored)), AESObfuscated) << kRows[row].key;
    return Str(Unobfuscate(Ref(stored)));
  }

  static FileState StateOf(const std::string& path) {
    const struct stat s = TestSupport::StatOf(path);
    return {TestSupport::ReadFileBytes(path), s.st_mtim};
  }

  // Every regular file below the root, and the names of all entries.
  std::vector<std::string> FilesBelowRoot() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Path())) {
      // Checked for directories as well as files: no run may leave a temporary name behind.
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
      if (entry.is_regular_file())
        files.push_back(entry.path().string());
    }
    return files;
  }

  static std::map<int, std::string> AllPlain() {
    std::map<int, std::string> values;
    for (int row = 0; row < 12; ++row)
      values[row] = PlainValue(row);
    return values;
  }

  int tick_ = 0;
};

TEST_F(PasswordSettingMigrationTest, EveryListedSettingMovesUnderItsKey) {
  WriteConfig(RelayConfig(), ConfigFileText(AllPlain()));
  // Shows that the settings were really loaded and that no password file was there, so the results
  // below are due to the run.
  ASSERT_EQ(Setting(4), PlainValue(4));
  ASSERT_FALSE(TestSupport::Exists(PasswordFile()));

  CheckAndObfuscatePasswords();

  for (int row = 0; row < 12; ++row) {
    EXPECT_EQ(EntryValue(row), PlainValue(row)) << kRows[row].key;
    // Empty, not absent: the entry stays in the configuration file with its value removed.
    EXPECT_EQ(Setting(row), "") << kRows[row].name;
    EXPECT_EQ(Read(row), "") << kRows[row].name;
  }
  // Readable and writable by the owner alone.
  EXPECT_EQ(TestSupport::ModeOf(PasswordFile()), 0600u);
  // The emptied settings are on disk too, as the next start reads them.
  ConfigurationRegistryTesting::Reset();
  // With the memory reset, the values now come from the file, so a change made only in memory
  // would show here.
  ReparseConfigFile();
  for (int row = 0; row < 12; ++row)
    EXPECT_EQ(Setting(row), "") << kRows[row].name;
  // The rest of the file is kept.
  CopiedUString<UTF8> name;
  EXPECT_TRUE(
      GetRegString(0, U8("Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions"), U8("ComputerName"), name));
  EXPECT_EQ(Str(name.Ref()), "relay1");
}

TEST_F(PasswordSettingMigrationTest, ASecondRunChangesNothing) {
  WriteConfig(RelayConfig(), ConfigFileText(AllPlain()));
  CheckAndObfuscatePasswords();
  // Taken after the first run. An emptied setting counts as nothing to move, so a further run has
  // no reason to write either file, and the times have to stay the same too.
  const FileState config = StateOf(RelayConfig());
  const FileState passwords = StateOf(PasswordFile());

  CheckAndObfuscatePasswords();
  EXPECT_TRUE(StateOf(RelayConfig()) == config);
  EXPECT_TRUE(StateOf(PasswordFile()) == passwords);

  // The next start, which reads both files afresh.
  ConfigurationRegistryTesting::Reset();
  // The password file's state is dropped as well, so the run starts from the two files alone.
  PasswordFileTesting::Reset();
  ReparseConfigFile();
  CheckAndObfuscatePasswords();
  EXPECT_TRUE(StateOf(RelayConfig()) == config);
  EXPECT_TRUE(StateOf(PasswordFile()) == passwords);
  for (int row = 0; row < 12; ++row)
    EXPECT_EQ(EntryValue(row), PlainValue(row)) << kRows[row].key;
}

TEST_F(PasswordSettingMigrationTest, AbsentAndEmptySettingsAreSkipped) {
  // Nothing to move: no file is written at all.
  WriteConfig(RelayConfig(), ConfigFileText({{0, ""}, {5, ""}}));
  // Row 0 is a client setting and row 5 a native one, so both ways of placing an empty value are
  // covered; the other ten are absent.
  const FileState untouched = StateOf(RelayConfig());
  CheckAndObfuscatePasswords();
  EXPECT_TRUE(StateOf(RelayConfig()) == untouched);
  EXPECT_FALSE(TestSupport::Exists(PasswordFile()));

  WriteConfig(RelayConfig(), ConfigFileText({{0, ""}, {3, PlainValue(3)}, {5, ""}, {11, PlainValue(11)}}));
  CheckAndObfuscatePasswords();
  for (int row = 0; row < 12; ++row) {
    // Rows 3 and 11 hold values among empty and absent rows, and 11 is the last, so skipping a row
    // must not end the run.
    const bool moved = row == 3 || row == 11;
    const bool empty = row == 0 || row == 5;
    EXPECT_EQ(EntryValue(row), moved ? PlainValue(row) : kAbsent) << kRows[row].key;
    // Moved and empty rows both read as "", but a row that was never in the file has to stay
    // absent: the run may not create it.
    EXPECT_EQ(Setting(row), moved || empty ? "" : kAbsent) << kRows[row].name;
  }
}

TEST_F(PasswordSettingMigrationTest, ACurrentFormIsStoredAsItIs) {
  WriteConfig(RelayConfig(), ConfigFileText({{0, PlainValue(0)}}));
  // A value already in the current form, as if it had been stored through the settings earlier.
  const std::string stored = Str(Obfuscate(Ref("Alr34dy-St0red")));
  // Written through the settings, which escape what the file needs escaped.
  for (int row : {4, 9}) {
    const Row& r = kRows[row];
    ConfigurationString(r.type, Ref(r.application), Ref(r.section), Ref(r.name), U8("")).Set(Ref(stored));
    ASSERT_EQ(Setting(row), stored);
  }

  CheckAndObfuscatePasswords();
  for (int row : {4, 9}) {
    // Compares the stored text itself, not the value read from it: converting it a second time
    // would give an entry that still unpacks, but to the wrong text.
    EXPECT_EQ(Entry(row), stored) << kRows[row].key;
    EXPECT_EQ(Setting(row), "") << kRows[row].name;
  }
  // Plain and already converted values can be mixed in one run.
  EXPECT_EQ(EntryValue(0), PlainValue(0));
}

TEST_F(PasswordSettingMigrationTest, AnOlderFormEndsTheRunAfterTheRowsBefore) {
  WriteConfig(RelayConfig(), ConfigFileText(AllPlain()));
  const std::string legacySecret = "L3g4cy-Pr0xy-Secret";
  const std::string legacy =
      "{obf}" + Base64Encode(ConstData(legacySecret.data(), static_cast<uint32_t>(legacySecret.size())));
  const Row& r = kRows[2];
  ConfigurationString(r.type, Ref(r.application), Ref(r.section), Ref(r.name), U8("")).Set(Ref(legacy));

  std::string message = "<none>";
  try {
    CheckAndObfuscatePasswords();
  } catch (const LegacyObfuscationException& e) {
    message = Str(e.uwhat());
  }
  ASSERT_NE(message, "<none>");
  EXPECT_EQ(message.find(legacySecret), std::string::npos) << message;
  // substr(5) cuts off the five characters of "{obf}", so the encoded part is searched for by
  // itself; the message may not carry the secret in either form.
  EXPECT_EQ(message.find(legacy.substr(5)), std::string::npos) << message;

  for (int row = 0; row < 12; ++row) {
    // Nothing is rolled back: rows 0 and 1 have moved and stay moved, row 2 keeps its older form,
    // and rows 3 to 11 are not reached and keep their plain values.
    const bool moved = row < 2;
    EXPECT_EQ(EntryValue(row), moved ? PlainValue(row) : kAbsent) << kRows[row].key;
    EXPECT_EQ(Setting(row), moved ? "" : row == 2 ? legacy : PlainValue(row)) << kRows[row].name;
  }
}

TEST_F(PasswordSettingMigrationTest, APasswordFileThatCannotBeReplacedKeepsEveryValue) {
  // A directory under the password file's name cannot be replaced by a file, even when the tests
  // run as root, whom permission bits would not stop.
  ASSERT_EQ(::mkdir(PasswordFile().c_str(), 0700), 0);
  WriteConfig(RelayConfig(), ConfigFileText(AllPlain()));
  const FileState before = StateOf(RelayConfig());

  // A failure to store is not thrown to the caller. Each setting has to keep its value, as it
  // would otherwise be lost from both files.
  CheckAndObfuscatePasswords();
  EXPECT_TRUE(StateOf(RelayConfig()) == before);
  for (int row = 0; row < 12; ++row)
    EXPECT_EQ(Setting(row), PlainValue(row)) << kRows[row].name;
  EXPECT_TRUE(TestSupport::Entries(PasswordFile()).empty());
  // Exactly these two names: the failed attempts have left nothing beside the directory, and the
  // check before shows nothing inside it.
  EXPECT_TRUE(TestSupport::Entries(root_.Path() + "/var/opt/QRNRelay") ==
              (std::vector<std::string>{"qrnrelay.config", "qrnrelay.obf"}));

  // The last row is still reached after eleven failures: its older form raises.
  const Row& last = kRows[11];
  ConfigurationString(last.type, Ref(last.application), Ref(last.section), Ref(last.name), U8(""))
      .Set(U8("{obf}TDRzdA=="));
  EXPECT_THROW(CheckAndObfuscatePasswords(), LegacyObfuscationException);
  // The eleven rows before it were tried a second time and still hold their values.
  for (int row = 0; row < 11; ++row)
    EXPECT_EQ(Setting(row), PlainValue(row)) << kRows[row].name;
}

TEST_F(PasswordSettingMigrationTest, AValueThePasswordFileRefusesStaysAndTheOthersMove) {
  // Fits the configuration file, but its stored form is longer than a password-file value may be.
  const std::string longValue = "L" + std::string(2400, 'q');
  std::map<int, std::string> values = AllPlain();
  values[0] = longValue;
  WriteConfig(RelayConfig(), ConfigFileText(values));
  // Makes sure the configuration file holds all 2401 characters, so that a refusal later is the
  // password file's.
  ASSERT_EQ(Setting(0), longValue);

  CheckAndObfuscatePasswords();
  // Row 0 is the first, so the moves of rows 1 to 11 show that a refused value is passed over,
  // unlike an older form, which ends the run.
  EXPECT_EQ(Setting(0), longValue);
  EXPECT_EQ(Entry(0), kAbsent);
  for (int row = 1; row < 12; ++row) {
    EXPECT_EQ(EntryValue(row), PlainValue(row)) << kRows[row].key;
    EXPECT_EQ(Setting(row), "") << kRows[row].name;
  }
}

TEST_F(PasswordSettingMigrationTest, OnlyTheRelaysOwnFileCounts) {
  const std::string agentOnly = "Ag3nt-0nly-Value";
  const std::string agentBoth = "Ag3nt-B0th-Value";
  std::string client;
  // Rows 0 and 1 are only in the client's file, while row 4 is in both with different values. The
  // three have separate sections, so each header is written once.
  for (const auto& [row, value] :
       std::map<int, std::string>{{0, agentOnly}, {1, agentOnly}, {4, agentBoth}}) {
    const auto [section, name] = Placement(kRows[row]);
    client += "[" + section + "]\n" + name + " = " + value + "\n\n";
  }
  WriteConfig(RelayConfig(), ConfigFileText({{4, PlainValue(4)}}));
  WriteConfig(ClientConfig(), client);
  const FileState clientBefore = StateOf(ClientConfig());
  // Shows that the client's value is visible to code that reads the setting; the run has to leave
  // it alone all the same.
  ASSERT_EQ(Read(0), agentOnly);

  CheckAndObfuscatePasswords();
  EXPECT_TRUE(StateOf(ClientConfig()) == clientBefore);
  EXPECT_EQ(Entry(0), kAbsent);
  EXPECT_EQ(Entry(1), kAbsent);
  EXPECT_EQ(Read(0), agentOnly);
  EXPECT_EQ(Read(1), agentOnly);
  // The relay's file gets no empty entry for it, which could hide the client's value from readers.
  EXPECT_EQ(Setting(0), kAbsent);
  // The relay's own value is the one stored, not the client's for the same row.
  EXPECT_EQ(EntryValue(4), PlainValue(4));
  EXPECT_EQ(Setting(4), "");
}

TEST_F(PasswordSettingMigrationTest, MovedValuesAppearInNoFileLogOrStandardError) {
  LogFileStatusUpdater updater(LogFileDefaults::Location().PathRef(), LogFileDefaults::cSizeLimit,
                               LogFileDefaults::cRotationLimit);
  LogFileStatusUpdaterLogWriter writer(updater, true, false);
  LogManager& manager = LogManager::The();
  manager.CreateThread();
  manager.AddWriter(&writer);
  ::testing::internal::CaptureStderr();

  WriteConfig(RelayConfig(), ConfigFileText(AllPlain()));
  // Without a writer the log would stay empty, and finding no value in it would prove nothing.
  ASSERT_TRUE(manager.HasWriter(U8("marker")));
  manager.QueueMessage(U8("marker"), U8("migration begins"));
  CheckAndObfuscatePasswords();
  // A run that fails on the way, as well.
  PasswordFileTesting::Reset();
  // The first run has emptied the settings, so the plain values are put back to give the failing
  // run something to report about.
  WriteConfig(RelayConfig(), ConfigFileText(AllPlain()));
  // The good password file is set aside and a directory takes its name, so that storing fails for
  // every row.
  ASSERT_EQ(::rename(PasswordFile().c_str(), (PasswordFile() + ".kept").c_str()), 0);
  ASSERT_EQ(::mkdir(PasswordFile().c_str(), 0700), 0);
  CheckAndObfuscatePasswords();
  // rmdir succeeds only on an empty directory, so this also shows that the failed run left nothing
  // in it.
  ASSERT_EQ(::rmdir(PasswordFile().c_str()), 0);
  ASSERT_EQ(::rename((PasswordFile() + ".kept").c_str(), PasswordFile().c_str()), 0);
  // The failed run rightly kept the plain values in this file; they have to go before the search
  // below, which reads it too.
  WriteConfig(RelayConfig(), ConfigFileText({}));

  // The writer and its updater are locals, so the manager has to let go of the writer before they
  // are destroyed. The thread is joined before the log and the captured output are read, so that
  // both are complete.
  manager.RemoveWriter(&writer);
  manager.JoinThread();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string log = TestSupport::ReadFileBytes(Str(LogFileDefaults::Location().PathRef()));
  // The marker shows that messages did reach this file.
  EXPECT_NE(log.find("migration begins"), std::string::npos) << log;
  const std::vector<std::string> files = FilesBelowRoot();
  // Guards against a search over an empty or nearly empty tree.
  EXPECT_GE(files.size(), 3u);
  for (int row = 0; row < 12; ++row) {
    const std::string value = PlainValue(row);
    EXPECT_EQ(log.find(value), std::string::npos) << value;
    EXPECT_EQ(err.find(value), std::string::npos) << value;
    for (const std::string& file : files)
      EXPECT_EQ(TestSupport::ReadFileBytes(file).find(value), std::string::npos) << file << ": " << value;
  }
  // The restored password file still yields all twelve values, so they were there to be found and
  // the search missed them only because of their stored form.
  for (int row = 0; row < 12; ++row)
    EXPECT_EQ(EntryValue(row), PlainValue(row)) << kRows[row].key;
}

} // namespace
