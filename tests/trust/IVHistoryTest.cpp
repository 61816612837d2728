/*
 * Checks the history of host names and their components that AddIVToFile, GetIVHistory and
 * PurgeIVHistory keep in one XML file below the fixture's root. A test fills the file through
 * AddIVToFile or writes it raw with WriteHistory, then compares the flattened list, the exact
 * bytes, or the file's inode and time. The inode and time show whether an operation rewrote the
 * file, so BackDate, where a test uses it, has to come before the stat that ExpectUnchanged
 * compares with.
 */
#include "trust/IVHistory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "formats/FormatError.h"
#include "log/RequirementFailure.h"
#include "platform/FileErrors.h"
#include "support/TextTestSupport.h"
#include "trust/SystemDerivedKeyTestSupport.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;
using TestSupport::Ref;

// Plain pairs let EXPECT_EQ compare the whole history at once, including the order of the hosts
// and of the components in each host.
Entries Flatten(const std::list<IVHistory>& list) {
  Entries out;
  for (const IVHistory& entry : list) {
    std::vector<std::string> components;
    for (const auto& c : entry.components)
      components.push_back(TestSupport::Str(c.Ref()));
    out.emplace_back(TestSupport::Str(entry.hostName.Ref()), components);
  }
  return out;
}

// Compared byte for byte: tabs for indentation, and no line end after the closing tag.
const char kOneHost[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<Hostnames>\n"
                        "\t<Host>\n"
                        "\t\t<Name>alpha</Name>\n"
                        "\t\t<Component>Relay</Component>\n"
                        "\t</Host>\n"
                        "</Hostnames>";

class IVHistoryTest : public TestSupport::SystemDerivedKeyRoot {
protected:
  std::string History() const { return In("QRNHostname.id"); }
  // The result of mkdir is ignored because the directory may be there already, as when a test
  // calls this in a loop.
  void WriteHistory(const std::string& text) {
    ::mkdir(Dir().c_str(), 0755);
    TestSupport::WriteFileBytes(History(), text);
  }
  // Back-dates the file, so that a rewrite shows in its time as well as its inode.
  void BackDate() {
    struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(History().c_str(), times), 0);
  }
  // The two fields catch different kinds of rewrite: a new file renamed into place has another
  // inode, while writing into the old file keeps the inode but changes the time.
  void ExpectUnchanged(const struct stat& before) {
    const struct stat after = TestSupport::StatOf(History());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
  }
};

TEST_F(IVHistoryTest, FirstRecordMakesTheDirectoryAndTheSevenLines) {
  // Reading with no history is not an error: it gives an empty list and makes the directory, but
  // no file.
  EXPECT_TRUE(GetIVHistory().empty());
  EXPECT_EQ(TestSupport::ModeOf(Dir()), 0755u);
  EXPECT_FALSE(TestSupport::Exists(History()));

  AddIVToFile(Ref("alpha"), Ref("Relay"));
  EXPECT_EQ(TestSupport::ReadFileBytes(History()), kOneHost);
  EXPECT_EQ(TestSupport::ModeOf(History()), 0644u);
  EXPECT_EQ(Flatten(GetIVHistory()), (Entries{{"alpha", {"Relay"}}}));
  // Nothing left beside it but the lock markers.
  for (const std::string& name : TestSupport::Entries(Dir()))
    EXPECT_TRUE(name == "QRNHostname.id" || name.rfind(".HostIDAccess.", 0) == 0) << name;
}

TEST_F(IVHistoryTest, KnownPairLeavesTheFileAlone) {
  AddIVToFile(Ref("alpha"), Ref("Relay"));
  BackDate();
  // Taken after BackDate, since st_mtime counts whole seconds: a rewrite within the second of the
  // first add would otherwise look like no change.
  const struct stat before = TestSupport::StatOf(History());
  AddIVToFile(Ref("alpha"), Ref("Relay"));
  ExpectUnchanged(before);
  EXPECT_EQ(TestSupport::ReadFileBytes(History()), kOneHost);
}

TEST_F(IVHistoryTest, NewComponentJoinsItsHostAndNewHostIsAppended) {
  AddIVToFile(Ref("alpha"), Ref("Relay"));
  AddIVToFile(Ref("beta"), Ref("Relay"));
  AddIVToFile(Ref("alpha"), Ref("Client"));
  AddIVToFile(Ref("Alpha"), Ref("Relay")); // case matters
  // Hosts stay in the order of their first add. "Client" joins "alpha" in its old place, although
  // "beta" was added in between.
  EXPECT_EQ(Flatten(GetIVHistory()),
            (Entries{{"alpha", {"Relay", "Client"}}, {"beta", {"Relay"}}, {"Alpha", {"Relay"}}}));
  EXPECT_EQ(TestSupport::ReadFileBytes(History()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Hostnames>\n"
            "\t<Host>\n\t\t<Name>alpha</Name>\n\t\t<Component>Relay</Component>\n"
            "\t\t<Component>Client</Component>\n\t</Host>\n"
            "\t<Host>\n\t\t<Name>beta</Name>\n\t\t<Component>Relay</Component>\n\t</Host>\n"
            "\t<Host>\n\t\t<Name>Alpha</Name>\n\t\t<Component>Relay</Component>\n\t</Host>\n"
            "</Hostnames>");
}

TEST_F(IVHistoryTest, PurgeDropsThisComponentFromEarlierHostsOnly) {
  // The default value stands for the current host here, the one whose entries the purge has to
  // keep.
  const ComputerName host;
  const std::string current = TestSupport::Str(host.Ref());
  AddIVToFile(host.Ref(), Ref("Relay"));
  BackDate();
  const struct stat before = TestSupport::StatOf(History());
  // Only the current host is in the file, so there is nothing to drop and the purge must not write
  // at all.
  PurgeIVHistory();
  ExpectUnchanged(before);

  AddIVToFile(Ref("old-1"), Ref("Relay"));
  AddIVToFile(Ref("old-2"), Ref("Client"));
  AddIVToFile(Ref("old-2"), Ref("Relay"));
  AddIVToFile(host.Ref(), Ref("Client"));
  PurgeIVHistory();
  // "old-1" had only "Relay" and disappears with it, "old-2" had "Client" and "Relay" and keeps
  // "Client", and the current host keeps both.
  EXPECT_EQ(Flatten(GetIVHistory()), (Entries{{current, {"Relay", "Client"}}, {"old-2", {"Client"}}}));
}

TEST_F(IVHistoryTest, LoadFollowsTheElementsInOrder) {
  struct Case {
    const char* text;
    Entries expected;
  };
  // In the first case a component ahead of any name goes under the empty name. In the second, the
  // repeated "X" is held once, "Other" is skipped, the second "a" adds "Z" to the first, and "c"
  // has no component and so gives no entry. In the third, a host under another root element does
  // not count.
  const Case cases[] = {
      {"<Hostnames><Host><Component>Relay</Component><Name>a</Name><Component>Client</Component></Host>"
       "</Hostnames>",
       {{"", {"Relay"}}, {"a", {"Client"}}}},
      {"<Hostnames><Host><Name>a</Name><Component>X</Component><Component>X</Component></Host>"
       "<Other><Name>b</Name><Component>Y</Component></Other>"
       "<Host><Name>a</Name><Component>Z</Component><Extra>q</Extra></Host><Host><Name>c</Name></Host>"
       "</Hostnames>",
       {{"a", {"X", "Z"}}}},
      {"<Other><Host><Name>a</Name><Component>X</Component></Host></Other>", {}},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Hostnames></Hostnames>", {}},
  };
  for (const Case& c : cases) {
    WriteHistory(c.text);
    EXPECT_EQ(Flatten(GetIVHistory()), c.expected) << c.text;
  }
}

TEST_F(IVHistoryTest, NamesWithMarkupAndLineEndsComeBackByteForByte) {
  // XML line-end handling turns a raw CR LF or a lone CR into LF, so these names survive only if
  // the writer escapes the CR.
  const std::string odd = "a<b>&c\r\nd\re\n\"'";
  AddIVToFile(Ref(odd), Ref(" Relay\t"));
  EXPECT_EQ(Flatten(GetIVHistory()), (Entries{{odd, {" Relay\t"}}}));

  // The reader makes single bytes of references below 256; they are saved so as to come back the same.
  WriteHistory(
      "<Hostnames><Host><Name>a&#xca;&#x0;&#x1;\xc3\xa9</Name><Component>R</Component></Host></Hostnames>");
  // The length is given because the name holds a zero byte, at which a plain literal would end.
  // The six bytes are a, CA, 00, 01, C3 and A9.
  const Entries loaded = {{std::string("a\xca\0\x01\xc3\xa9", 6), {"R"}}};
  EXPECT_EQ(Flatten(GetIVHistory()), loaded);
  AddIVToFile(Ref("b"), Ref("R"));
  // Adding "b" saves the loaded host again, which shows how its name is written: CA, 00 and 01 as
  // references, the UTF-8 pair C3 A9 as it is.
  EXPECT_EQ(TestSupport::ReadFileBytes(History()).find("a&#xca;&#x0;&#x1;\xc3\xa9</Name>") !=
                std::string::npos,
            true);
  EXPECT_EQ(Flatten(GetIVHistory()), (Entries{loaded[0], {"b", {"R"}}}));
}

TEST_F(IVHistoryTest, DamagedFileFailsEveryOperationAndStaysAsItIs) {
  // An empty file is damage, unlike a missing one, and so is an XML declaration without a root
  // element.
  for (const char* text : {"", "not xml at all", "<?xml version=\"1.0\"?>"}) {
    WriteHistory(text);
    const struct stat before = TestSupport::StatOf(History());
    EXPECT_THROW(GetIVHistory(), FormatError) << text;
    EXPECT_THROW(AddIVToFile(Ref("alpha"), Ref("Relay")), FormatError) << text;
    EXPECT_THROW(PurgeIVHistory(), FormatError) << text;
    ExpectUnchanged(before);
    EXPECT_EQ(TestSupport::ReadFileBytes(History()), text);
  }
}

TEST_F(IVHistoryTest, MissingParentIsAFileError) {
  // Only the history's own directory is made on demand, not the one above it. rmdir also needs
  // /var/opt to be empty.
  ASSERT_EQ(::rmdir((root_.Path() + "/var/opt").c_str()), 0);
  EXPECT_THROW(GetIVHistory(), FileNotFoundError);
}

TEST_F(IVHistoryTest, LinkAtTheOldTemporaryNameIsNeverWrittenThrough) {
  TestSupport::WriteFileBytes(Outside(), "keep");
  ::mkdir(Dir().c_str(), 0755);
  ASSERT_EQ(::symlink(Outside().c_str(), In("QRNHostname.id.tmp").c_str()), 0);
  AddIVToFile(Ref("alpha"), Ref("Relay"));
  // The first add makes the history file and the second replaces it, so both ways of writing meet
  // the link.
  AddIVToFile(Ref("beta"), Ref("Relay"));
  EXPECT_EQ(TestSupport::ReadFileBytes(Outside()), "keep");
  EXPECT_EQ(Flatten(GetIVHistory()), (Entries{{"alpha", {"Relay"}}, {"beta", {"Relay"}}}));
}

TEST_F(IVHistoryTest, LockHeldElsewhereFailsAfterTheWaitAndChangesNothing) {
  AddIVToFile(Ref("alpha"), Ref("Relay"));
  const struct stat before = TestSupport::StatOf(History());
  const TestSupport::LockHolderChild holder(In(".HostIDAccess"));
  ASSERT_TRUE(holder.Held());
  TestSupport::InstantLockWaits waits;
  // Operation 0 writes and operation 1 only reads: reading needs the lock as well, and waits as
  // long for it.
  for (int operation = 0; operation < 2; ++operation) {
    const auto start = waits.Now();
    try {
      if (operation == 0)
        AddIVToFile(Ref("beta"), Ref("Relay"));
      else
        GetIVHistory();
      ADD_FAILURE() << "no lock error from operation " << operation;
    } catch (const FileLockError& e) {
      EXPECT_NE(TestSupport::Str(e.FirstPath()).find(".HostIDAccess"), std::string::npos);
    }
    // Measured on the clock of waits, separately for each operation, so neither may give up early.
    EXPECT_GE(waits.Now() - start, std::chrono::seconds(9));
  }
  ExpectUnchanged(before);
  EXPECT_EQ(TestSupport::ReadFileBytes(History()), kOneHost);
}

} // namespace
