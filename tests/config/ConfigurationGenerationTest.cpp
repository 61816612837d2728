#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

std::string Read(const char* name) {
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"), Ref(name),
                                    U8("<absent>"));
  return TestSupport::Str(setting.Value());
}

TEST(ConfigurationGeneration, MovesOnWithEveryChangeAReadCouldSeeAndOnlyThen) {
  TestSupport::SettingsRoot root;
  ReparseConfigFile();
  const uint64_t start = ConfigurationGeneration();
  EXPECT_EQ(Read("A"), "<absent>");
  ReparseConfigFile();
  EXPECT_EQ(ConfigurationGeneration(), start);

  // A write of this process.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"),
                                                  U8("A"), U8("1")));
  const uint64_t written = ConfigurationGeneration();
  EXPECT_NE(written, start);
  EXPECT_EQ(Read("A"), "1");
  EXPECT_EQ(ConfigurationGeneration(), written);

  // Another process's file, newer than the one loaded.
  const std::string agent = root.Path() + "/var/opt/QRNClient/qrnclient.config";
  TestSupport::WriteFileBytes(agent,
                              "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Section_B]\n"
                              "value = 2\n");
  const time_t when = ::time(nullptr) + 100;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(agent.c_str(), times), 0);
  ReparseConfigFile();
  const uint64_t loaded = ConfigurationGeneration();
  EXPECT_NE(loaded, written);
  EXPECT_EQ(Read("B"), "2");
  // And gone again.
  ASSERT_EQ(::unlink(agent.c_str()), 0);
  ReparseConfigFile();
  EXPECT_NE(ConfigurationGeneration(), loaded);
  EXPECT_EQ(Read("B"), "<absent>");
}

std::string Entry(const char* name, const char* value) {
  return std::string("[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Section_") + name +
         "]\nvalue = " + value + "\n";
}

// Written behind the store's back, with a time of its own.
void WriteWithTime(const std::string& path, const std::string& text, int seconds) {
  TestSupport::WriteFileBytes(path, text);
  const time_t when = ::time(nullptr) + seconds;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Reads in a row take the quick path once nothing changed; every kind of change made meanwhile is still seen
// by the next read.
TEST(ConfigurationGeneration, ChangesBehindTheStoreAreSeenByTheNextRead) {
  TestSupport::SettingsRoot root;
  const std::string relay = root.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  const std::string agent = root.Path() + "/var/opt/QRNClient/qrnclient.config";
  const auto readTwice = [](const char* name) {
    const std::string first = Read(name);
    EXPECT_EQ(Read(name), first) << name;
    return first;
  };
  EXPECT_EQ(readTwice("C"), "<absent>");

  // Edited in place.
  WriteWithTime(relay, Entry("C", "1"), 100);
  EXPECT_EQ(readTwice("C"), "1");
  // Renamed over.
  WriteWithTime(agent + ".new", Entry("D", "3"), 200);
  ASSERT_EQ(std::rename((agent + ".new").c_str(), agent.c_str()), 0);
  EXPECT_EQ(readTwice("D"), "3");

  // A file whose directory did not exist when the store first looked.
  const std::string ledgers = root.Path() + "/var/opt/QRNWebLedgersServer";
  EXPECT_EQ(readTwice("E"), "<absent>");
  ASSERT_EQ(::mkdir(ledgers.c_str(), 0755), 0);
  EXPECT_EQ(readTwice("E"), "<absent>");
  WriteWithTime(ledgers + "/qrnwebledgers.config", Entry("E", "4"), 300);
  EXPECT_EQ(readTwice("E"), "4");
  // Its directory renamed away.
  ASSERT_EQ(std::rename(ledgers.c_str(), (ledgers + ".old").c_str()), 0);
  EXPECT_EQ(readTwice("E"), "<absent>");

  // A link: its target changes without any event on the link's directory.
  const std::string target = root.Path() + "/elsewhere.config";
  WriteWithTime(target, Entry("F", "5"), 400);
  ASSERT_EQ(::unlink(agent.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), agent.c_str()), 0);
  EXPECT_EQ(readTwice("F"), "5");
  WriteWithTime(target, Entry("F", "6"), 500);
  EXPECT_EQ(readTwice("F"), "6");

  // Another system root altogether.
  {
    TestSupport::SettingsRoot other;
    WriteWithTime(other.Path() + "/var/opt/QRNRelay/qrnrelay.config", Entry("C", "7"), 600);
    EXPECT_EQ(readTwice("C"), "7");
  }
}

// A child made by fork shares the parent's watch queue; what the child reads there must not hide a change
// from the parent.
TEST(ConfigurationGeneration, AForkedChildLeavesTheParentsChangesToTheParent) {
  TestSupport::SettingsRoot root;
  const std::string relay = root.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  WriteWithTime(relay, Entry("G", "1"), 100);
  ASSERT_EQ(Read("G"), "1");
  ASSERT_EQ(Read("G"), "1");
  const pid_t child = ::fork();
  if (child == 0) {
    WriteWithTime(relay, Entry("G", "2"), 200);
    ::_exit(Read("G") == "2" && Read("G") == "2" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read("G"), "2");
}

// A read scope takes the files once, when it begins: a change made behind the store's back shows only after
// it. Writes, and reloads made by other threads, show at once.
TEST(ConfigurationReadScope, ReadsInsideTakeTheFilesAsTheScopeFoundThem) {
  TestSupport::SettingsRoot root;
  const std::string relay = root.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  WriteWithTime(relay, Entry("H", "1"), 100);
  {
    const ConfigurationReadScope scope;
    EXPECT_EQ(Read("H"), "1");
    WriteWithTime(relay, Entry("H", "2"), 200);
    EXPECT_EQ(Read("H"), "1");
    {
      const ConfigurationReadScope nested;
      EXPECT_EQ(Read("H"), "1");
    }
    EXPECT_EQ(Read("H"), "1");
    // Another thread, outside any scope, looks at the files; what it loaded shows here too.
    std::string elsewhere;
    std::thread([&] { elsewhere = Read("H"); }).join();
    EXPECT_EQ(elsewhere, "2");
    EXPECT_EQ(Read("H"), "2");
    WriteWithTime(relay, Entry("H", "3") + Entry("I", "4"), 300);
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"),
                                                    U8("J"), U8("5")));
    EXPECT_EQ(Read("J"), "5");
    EXPECT_EQ(Read("I"), "4"); // the write looked at the file first and kept its change
  }
  WriteWithTime(relay, Entry("H", "6"), 400);
  EXPECT_EQ(Read("H"), "6");
}

// Reads are answered from what earlier reads found while nothing changed; every kind of change ends that.
TEST(ConfigurationGeneration, RememberedReadsFollowEveryChange) {
  TestSupport::SettingsRoot root;
  const std::string relay = root.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  // Two pairs of texts that run together alike are two settings.
  WriteWithTime(relay, "[K]\nab = 1\n[Ka]\nb = 2\n", 100);
  const auto get = [](const char* path, const char* name) {
    CopiedUString<UTF8> text;
    return GetRegString(0, Ref(path), Ref(name), text) ? TestSupport::Str(text.Ref()) : "<absent>";
  };
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(get("K", "ab"), "1");
    EXPECT_EQ(get("Ka", "b"), "2");
    EXPECT_EQ(get("Kab", ""), "<absent>");
  }

  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"),
                                                  U8("L"), U8("1")));
  EXPECT_EQ(Read("L"), "1");
  // A bulk deletion shows to its own thread, which holds the lock, before its commit.
  {
    RegStringBulkDeleter deleter;
    EXPECT_TRUE(deleter.DeleteRegStringBulk(
        0, U8("Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Section_L"), U8("value")));
    EXPECT_EQ(Read("L"), "<absent>");
  }
  EXPECT_EQ(Read("L"), "<absent>");
  // A rewrite that failed and was undone.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"),
                                                  U8("L"), U8("2")));
  EXPECT_EQ(Read("L"), "2");
  ASSERT_EQ(::mkdir((relay + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"),
                                                   U8("L"), U8("3")));
  EXPECT_EQ(Read("L"), "2");
  ASSERT_EQ(::rmdir((relay + ".tmp").c_str()), 0);
}

} // namespace
