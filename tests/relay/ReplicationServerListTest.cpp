/*
 * Checks the replication server list through its files: the bytes written, the items read back,
 * the errors for bad input, the restore from a backup and a write that fails on a full disk. The
 * tests write a list file into a temporary directory, or let the list write it, and then compare
 * raw bytes or items looked up by ID. Reading does not depend on the element names, so many inputs
 * use short tags such as r and s.
 */
#include "relay/ReplicationServerList.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "core/Numerals.h"
#include "net/URLInfo.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"
#include "text/IntervalText.h"

namespace {

using TestSupport::Text;

// The text of an ExceptionPL is taken from uwhat(). The cast is done on a pointer, so another
// exception type gives null and falls through to what().
std::string Message(const std::exception& e) {
  if (const auto* p = dynamic_cast<const ExceptionPL*>(&e))
    return Text(p->uwhat());
  return e.what();
}

const char* const kDeclaration = "<?xml version=\"1.0\"?>\r\n";

// Uses the conversion from the text library, so the expected files need not spell out the interval
// format. The length is passed along, so no closing zero is needed.
std::string IntervalText(int64_t microseconds) {
  const auto text = IntervalToText(TimeInterval(microseconds));
  return std::string(reinterpret_cast<const char*>(text.AsConstData().begin()), text.AsConstData().Length());
}
// The attribute of a one-hour refresh interval.
const std::string kHour = " RefreshInterval=\"" + IntervalText(3600000000) + "\"";

class ReplicationServerListTest : public ::testing::Test {
protected:
  std::string File() const { return dir_ / "servers.xml"; }
  // The name is fixed and not derived from the list file: the backup of servers.xml is
  // ReplicationServerList.bak in the same directory.
  std::string Backup() const { return dir_ / "ReplicationServerList.bak"; }
  FileLocation Location() const { return TestSupport::Loc(File()); }
  // A list file of the items given as element texts.
  void WriteItems(const std::string& items) {
    TestSupport::WriteFileBytes(File(), std::string(kDeclaration) + "<ReplicationServerList>" + items +
                                            "</ReplicationServerList>");
  }

  TestSupport::TempDir dir_;
};

TEST_F(ReplicationServerListTest, FileBytesAsWritten) {
  ReplicationServerList empty;
  empty.WriteToFile(Location(), true);
  EXPECT_EQ(TestSupport::ReadFileBytes(File()),
            std::string(kDeclaration) + "<ReplicationServerList></ReplicationServerList>");
  // There was no earlier file, so although a backup was asked for none appears, and no temporary
  // file stays behind.
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), (std::vector<std::string>{"servers.xml"}));

  WriteItems("<ReplicationServer ServerID=\"1\" ServerURL=\"http://h:8080\"" + kHour + "/>");
  const std::string old = TestSupport::ReadFileBytes(File());
  const ReplicationServerList list(Location());
  const std::string interval = IntervalText(3600000000);
  // Without arguments the list goes back to the file it was read from, and the previous file is
  // kept as the backup.
  list.WriteToFile();
  EXPECT_EQ(TestSupport::ReadFileBytes(File()),
            std::string(kDeclaration) +
                "<ReplicationServerList>\r\n\t<ReplicationServer ServerID=\"1\" "
                "ServerURL=\"http://h:8080/\" RefreshInterval=\"" +
                interval +
                "\" LastUpdateTime=\"Thu, 01 Jan 1970 00:00:00 +0000\" LastUpdateServerID=\"0\" "
                "Connected=\"No\"></ReplicationServer>\r\n</ReplicationServerList>");
  // The old file became the backup.
  EXPECT_EQ(TestSupport::ReadFileBytes(Backup()), old);
  // Lets an independent parser read the result, so the format is not judged by the code that wrote
  // it.
  const auto python = TestSupport::RunCommand(
      "python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
      "print(r.tag, [(c.tag, c.get('ServerID'), c.get('ServerURL'), c.get('Connected')) for c in r])\" " +
      File());
  EXPECT_EQ(python.output, "ReplicationServerList [('ReplicationServer', '1', 'http://h:8080/', 'No')]\n");
}

TEST_F(ReplicationServerListTest, WriteThenReadKeepsEveryField) {
  ReplicationServerList list;
  list.AddServer(7, U8("https://secure.example/"), TimeInterval(90000000), 3);
  list.AddServer(2, U8("http://plain:8080/x/"), TimeInterval(86400000000 + 1000000), 0);
  // ID 2 is taken, so this call changes nothing: the first entry wins, as the URL checked at the
  // end shows.
  list.AddServer(2, U8("http://ignored/"), TimeInterval(1), 9);
  list.AddServer(5, U8("http://noslash:81"), TimeInterval(0), 1);
  list.UpdateServerReplicationStatus(2, false);
  // An update for an unknown ID neither throws nor adds an item; 99 is missing from the IDs read
  // back.
  list.UpdateServerReplicationStatus(99, true);
  EXPECT_EQ(Text(list.GetItem(5).url.Ref()), "http://noslash:81");
  // The URL names no port, so the default of https applies.
  EXPECT_EQ(list.GetItem(7).port, 443u);
  list.WriteToFile(Location(), false);
  EXPECT_FALSE(TestSupport::Exists(Backup()));
  const ReplicationServerList back(Location());
  ASSERT_EQ(back.GetIDs(), (std::set<uint32_t>{2, 5, 7}));
  for (uint32_t id : back.GetIDs()) {
    const ReplicationServerListItem& a = list.GetItem(id);
    const ReplicationServerListItem& b = back.GetItem(id);
    const std::string url = Text(a.url.Ref());
    EXPECT_EQ(Text(b.url.Ref()), url.back() == '/' ? url : url + "/") << id;
    EXPECT_EQ(Text(b.serverName.Ref()), Text(a.serverName.Ref())) << id;
    EXPECT_EQ(b.port, a.port) << id;
    EXPECT_EQ(b.refreshInterval, a.refreshInterval) << id;
    EXPECT_EQ(b.lastUpdateTime, a.lastUpdateTime) << id;
    EXPECT_EQ(b.lastUpdateServerID, a.lastUpdateServerID) << id;
    EXPECT_EQ(b.connected, a.connected) << id;
  }
  EXPECT_EQ(Text(back.GetItem(2).url.Ref()), "http://plain:8080/x/");
  EXPECT_FALSE(back.GetItem(2).connected);
}

TEST_F(ReplicationServerListTest, ItemsFromAttributes) {
  // ServerURL wins over ServerName and ServerPort. Without it the URL is built from the name, with
  // port 52311 if none is given. "yes" counts as connected in either case of letters, while "true"
  // and "1" do not.
  const struct {
    std::string attributes;
    std::string url, name;
    uint32_t port;
    bool connected;
  } cases[] = {
      {"ServerName=\"S\"", "http://S:52311/", "S", 52311, false},
      {"ServerName=\"S\" ServerPort=\"8080\" Connected=\"yes\"", "http://S:8080/", "S", 8080, true},
      {"ServerURL=\"https://h\" ServerName=\"other\" ServerPort=\"1\" Connected=\"YES\"", "https://h/", "h",
       443, true},
      {"ServerURL=\"http://h:8080/p\" ServerName=\"other\" Connected=\"true\"", "http://h:8080/p/", "h", 8080,
       false},
      {"ServerURL=\"http://h:/\" Connected=\"1\"", "http://h:/", "h", 80, false},
      // Names are compared exactly; a later occurrence wins.
      {"serverurl=\"http://x/\" ServerName=\"a\" ServerName=\"b\"", "http://b:52311/", "b", 52311, false},
  };
  for (const auto& c : cases) {
    // The root and item elements have arbitrary names here, and the nested element and the text
    // must not disturb the item.
    TestSupport::WriteFileBytes(File(), "<Root><Anything ServerID=\"4\"" + kHour + " " + c.attributes +
                                            "><ignored x=\"1\"/>text</Anything></Root>");
    const ReplicationServerList list(Location());
    ASSERT_TRUE(list.ExistsItem(4)) << c.attributes;
    const ReplicationServerListItem& item = list.GetItem(4);
    EXPECT_EQ(Text(item.url.Ref()), c.url) << c.attributes;
    EXPECT_EQ(Text(item.serverName.Ref()), c.name) << c.attributes;
    EXPECT_EQ(item.port, c.port) << c.attributes;
    EXPECT_EQ(item.connected, c.connected) << c.attributes;
    EXPECT_EQ(item.lastUpdateServerID, 0u);
    EXPECT_EQ(item.lastUpdateTime, Instant::Jan_1_1970_GMT());
  }
}

TEST_F(ReplicationServerListTest, Refusals) {
  // A case names either a message, for an ExceptionPL, or a type name that what() must contain for
  // other exceptions. ServerID 4294967296 is 2 to the power of 32, one more than a uint32_t can
  // hold.
  const struct {
    std::string file;
    std::string message; // "" : the exception named below
    const char* type;
  } cases[] = {
      {"<ReplicationServerList><ReplicationServer ServerID=\"1\" ServerName=\"a\">",
       "Invalid ReplicationServerList File: parsing error\n", ""},
      {"", "Invalid ReplicationServerList File: parsing error\n", ""},
      {"not xml", "Invalid ReplicationServerList File: parsing error\n", ""},
      {"<r><s" + kHour + " ServerID=\"1\" ServerName=\"a\"/><s" + kHour +
           " ServerID=\"1\" ServerName=\"b\"/></r>",
       "Invalid ReplicationServerList File: duplicate server id\n", ""},
      {"<r><s" + kHour + " ServerID=\"1\"/></r>",
       "No serverURL, nor ServerName, specified in ReplicationServerList XML", ""},
      {"<r><s" + kHour + " ServerID=\"x\" ServerName=\"a\"/></r>", "", "NotANumeral"},
      {"<r><s ServerName=\"a\"/></r>", "", "NotANumeral"},
      {"<r><s" + kHour + " ServerID=\"4294967296\" ServerName=\"a\"/></r>", "", "NumeralTooLarge"},
      {"<r><s" + kHour + " ServerID=\"1\" ServerURL=\"http://h:x/\"/></r>", "URLInfo: Invalid port number.",
       ""},
      {"<r><s" + kHour + " ServerID=\"1\" ServerURL=\"nohost\"/></r>",
       "URLInfo: Attempt to use missing Host.", ""},
      {std::string(300, '<').replace(0, 300,
                                     [] {
                                       std::string s;
                                       // Gives 300 opened elements, 900 characters, none of them
                                       // closed.
                                       for (int i = 0; i < 300; ++i)
                                         s += "<a>";
                                       return s;
                                     }()),
       "Invalid ReplicationServerList File: parsing error\n", ""},
  };
  for (const auto& c : cases) {
    TestSupport::WriteFileBytes(File(), c.file);
    ReplicationServerList list;
    try {
      list.ReadFromDisk(Location());
      // Reached only if the read accepted the bad input.
      ADD_FAILURE() << c.file;
    } catch (const ExceptionPL& e) {
      // In a case that names a type, the message is empty, so an ExceptionPL with a text fails
      // here.
      EXPECT_EQ(Message(e), c.message) << c.file;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.type), std::string::npos) << c.file << ": " << e.what();
      // An empty type is found in any text, so the check above would pass for a case that expected
      // a message; this one makes it fail.
      EXPECT_STRNE(c.type, "") << c.file;
    }
  }
  // Items read before a refused one stay; a duplicate empties the list.
  TestSupport::WriteFileBytes(File(), "<r><s" + kHour + " ServerID=\"1\" ServerName=\"a\"/><s" + kHour +
                                          " ServerID=\"2\"/></r>");
  ReplicationServerList list;
  // Item 2 has neither a URL nor a name and is refused after item 1 has been stored.
  EXPECT_THROW(list.ReadFromDisk(Location()), ExceptionPL);
  EXPECT_EQ(list.GetIDs(), (std::set<uint32_t>{1}));
  try {
    list.GetItem(2);
    ADD_FAILURE();
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(Message(e), "ReplicationServerList Error: ID Not Found");
  }
}

TEST_F(ReplicationServerListTest, BackupRestoresAnAbsentFile) {
  // With neither a file nor a backup the list is empty, and reading does not create the file.
  ReplicationServerList none(Location());
  EXPECT_TRUE(none.GetIDs().empty());
  EXPECT_FALSE(TestSupport::Exists(File()));
  const std::string saved = "<r><s" + kHour + " ServerID=\"3\" ServerName=\"b\"/></r>";
  TestSupport::WriteFileBytes(Backup(), saved);
  const ReplicationServerList restored(Location());
  EXPECT_EQ(restored.GetIDs(), (std::set<uint32_t>{3}));
  // The restore copies the backup byte for byte and leaves it in place, so it can serve again.
  EXPECT_EQ(TestSupport::ReadFileBytes(File()), saved);
  EXPECT_EQ(TestSupport::ReadFileBytes(Backup()), saved);
  // A present file is read, whatever the backup holds.
  WriteItems("");
  EXPECT_TRUE(ReplicationServerList(Location()).GetIDs().empty());
}

// A write that runs out of room midway leaves the old file as it was, and no temporary file.
int FullDiskCase(void* arg) {
  // Runs in a child process and reports through its exit status: 0 for success, 77 when the mounts
  // are not permitted, and 1 to 4 for the check that failed.
  const std::string& dir = *static_cast<const std::string*>(arg);
  // The private namespace together with MS_PRIVATE keeps the small file system from appearing in
  // the mounts of the rest of the machine; it goes away with the child.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return 77;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
    return 77;
  const FileLocation file = TestSupport::Loc(dir + "/list.xml");
  ReplicationServerList small;
  small.AddServer(1, U8("http://one/"), TimeInterval(0), 0);
  // Written while there is room, so there is an old file to lose.
  small.WriteToFile(file, true);
  const std::string before = TestSupport::ReadFileBytes(dir + "/list.xml");
  ReplicationServerList big;
  // 399 items with a URL of 66 characters need over 26000 bytes for the URLs alone, more than the
  // 16384 the file system holds.
  for (uint32_t id = 1; id < 400; ++id)
    big.AddServer(id, U8("http://a-rather-long-host-name-for-filling-the-disk.example:52311/"),
                  TimeInterval(0), 0);
  try {
    big.WriteToFile(file, true);
    // The write went through, so the disk was not full and the case proved nothing.
    return 1;
  } catch (const std::exception&) {
  }
  if (TestSupport::ReadFileBytes(dir + "/list.xml") != before)
    return 2;
  // Neither a temporary file nor a backup may remain: the old file must not be moved away before
  // the new one is complete.
  if (TestSupport::Entries(dir) != std::vector<std::string>{"list.xml"})
    return 3;
  return ReplicationServerList(file).GetIDs() == std::set<uint32_t>{1} ? 0 : 4;
}

TEST_F(ReplicationServerListTest, AFailedWriteLeavesTheOldFile) {
  // Not const, because the child's function takes its argument as a void pointer.
  std::string dir = dir_.Path();
  const int status = TestSupport::RunInChild({}, FullDiskCase, &dir);
  // Lack of rights to mount says nothing about the list, so the test is skipped and not failed.
  if (status == 77)
    GTEST_SKIP() << "no private mount namespace for a small tmpfs (needs root)";
  EXPECT_EQ(status, 0);
}

} // namespace
