/*
 * Exercises the map that gives each gather site URL a lasting numeric ID, together with the files
 * that carry it from one start to the next. Helpers build the bytes of both file formats, the XML
 * map and the older binary records; a test writes such files, constructs a map on the directory
 * and compares entries, next ID and file content. Many tests then construct a second map on the
 * same directory, which shows that the file alone restores the state. Failed writes, damaged or
 * oversized files, exhausted limits and concurrent callers are covered too.
 */
#include "gather/URLToGatherIDMap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::ReadFileBytes;
using TestSupport::Ref;
using TestSupport::Str;
using TestSupport::WriteFileBytes;

// The exact bytes of a map without entries; the closing tag follows on the same line.
const std::string kEmptyMap = "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"1\"></URLtoID>";

// A binary record is two 32-bit numbers, lowest byte first, then the URL's bytes. The length is a
// parameter of its own so that a test can write one that does not fit the record.
std::string Record(uint32_t length, uint32_t id, const std::string& url) {
  std::string r;
  for (uint32_t v : {length, id})
    for (int shift = 0; shift < 32; shift += 8)
      r.push_back(static_cast<char>((v >> shift) & 0xFF));
  return r + url;
}
std::string Record(uint32_t id, const std::string& url) {
  return Record(static_cast<uint32_t>(url.size() + 8), id, url);
}

// Pairs are written in the order given and without escaping. For a comparison with a file the map
// wrote, list them in key order and use keys that need no escapes.
std::string MapFile(uint32_t nextID, const std::vector<std::pair<uint32_t, std::string>>& pairs) {
  std::string s = "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"" + std::to_string(nextID) + "\">";
  for (const auto& [id, key] : pairs)
    s += "\r\n\t<UrlToIdPair ID=\"" + std::to_string(id) + "\">" + key + "</UrlToIdPair>";
  // The line break before the closing tag appears only after pairs, so MapFile(1, {}) equals
  // kEmptyMap.
  return s + (pairs.empty() ? "" : "\r\n") + "</URLtoID>";
}

std::map<std::string, uint32_t> Entries(const URLToGatherIDMap& map) {
  std::map<std::string, uint32_t> entries;
  for (const auto& [key, id] : map.GetMapCopy())
    entries.emplace(Str(key.Ref()), id);
  return entries;
}

// Goes through the URL type, so the text is reduced to its key as for any caller. A result of 0
// means that no ID was given.
uint32_t Add(URLToGatherIDMap& map, const std::string& url) {
  return map.GetOrAddID(URL(Ref(url)));
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// directory and log recorder.
class URLToGatherIDMapTest : public ::testing::Test {
protected:
  std::string MapPath() const { return dir_ / "kvemapfile.xml"; }
  // Same name without the extension: the older binary format.
  std::string OlderPath() const { return dir_ / "kvemapfile"; }
  FileLocation Dir() const { return Loc(dir_.Path()); }

  TestSupport::TempDir dir_;
  TestSupport::NamedLogRecorder log_;
};

TEST_F(URLToGatherIDMapTest, FreshDirectoryGivesAnEmptyMapAndTwoLineFile) {
  URLToGatherIDMap map(Dir());
  EXPECT_TRUE(map.GetMapCopy().empty());
  EXPECT_EQ(map.GetNextID(), 1u);
  // Construction alone writes the file, before any URL is added.
  EXPECT_EQ(ReadFileBytes(MapPath()), kEmptyMap);
  EXPECT_TRUE(log_.Take("critical").empty());
}

TEST_F(URLToGatherIDMapTest, VisitorSeesEveryKeyOnceInKeyOrderWithItsID) {
  URLToGatherIDMap map(Dir());
  // IDs follow the order of addition: b/2 gets 1, a/1 gets 2, c/3 gets 3 and a/0 gets 4. The visit
  // goes by key instead, so the IDs come out as 4, 2, 1, with c/3 removed.
  for (const char* url : {"http://b/2", "http://a/1?q", "http://c/3", "http://a/0"})
    Add(map, url);
  map.RemoveURLString(U8("http://c/3"));
  std::vector<std::pair<std::string, uint32_t>> visited;
  map.ForEachSite(
      [&visited](const UStringRef<UTF8>& key, uint32_t id) { visited.emplace_back(Str(key), id); });
  EXPECT_EQ(visited, (std::vector<std::pair<std::string, uint32_t>>{
                         {"http://a/0", 4}, {"http://a/1", 2}, {"http://b/2", 1}}));
}

TEST_F(URLToGatherIDMapTest, KeysDropQueryAndFragmentAndEntriesReadBackUnchanged) {
  // A lone byte E9, which is not valid UTF-8. It must appear in the file as a character reference
  // and load as the same single byte.
  const std::string highByte = "http://h/caf\xE9/site";
  {
    URLToGatherIDMap map(Dir());
    EXPECT_EQ(Add(map, "http://h:52311/cgi-bin/x/actionsite?a=1"), 1u);
    EXPECT_EQ(Add(map, "http://h:52311/cgi-bin/x/actionsite?b=2"), 1u);
    EXPECT_EQ(Add(map, "http://h:52311/cgi-bin/x/actionsite#f"), 1u);
    // GetID only looks up; unlike GetOrAddID it adds nothing.
    EXPECT_EQ(map.GetID(URL(U8("http://h:52311/cgi-bin/x/actionsite"))), 1u);
    // The key is the text as written: another case or port spelling is another site.
    EXPECT_EQ(Add(map, "http://H:52311/cgi-bin/x/actionsite"), 2u);
    EXPECT_EQ(Add(map, "https://u:p@h/a&b<c>"), 3u);
    EXPECT_EQ(Add(map, highByte), 4u);
    EXPECT_EQ(Str(map.GetURL(1)), "http://h:52311/cgi-bin/x/actionsite");
  }
  EXPECT_EQ(ReadFileBytes(MapPath()),
            "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"5\">\r\n"
            "\t<UrlToIdPair ID=\"2\">http://H:52311/cgi-bin/x/actionsite</UrlToIdPair>\r\n"
            "\t<UrlToIdPair ID=\"4\">http://h/caf&#xe9;/site</UrlToIdPair>\r\n"
            "\t<UrlToIdPair ID=\"1\">http://h:52311/cgi-bin/x/actionsite</UrlToIdPair>\r\n"
            "\t<UrlToIdPair ID=\"3\">https://u:p@h/a&amp;b&lt;c&gt;</UrlToIdPair>\r\n"
            "</URLtoID>");
  URLToGatherIDMap again(Dir());
  EXPECT_EQ(Entries(again), (std::map<std::string, uint32_t>{{"http://H:52311/cgi-bin/x/actionsite", 2},
                                                             {highByte, 4},
                                                             {"http://h:52311/cgi-bin/x/actionsite", 1},
                                                             {"https://u:p@h/a&b<c>", 3}}));
  EXPECT_EQ(again.GetNextID(), 5u);
}

TEST_F(URLToGatherIDMapTest, URLsWithoutKeyGetNoIDFromAnyOperation) {
  URLToGatherIDMap map(Dir());
  for (const char* url : {"http:/x", "http://h:1", "http://h:1?q=1", "h/x", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Add(map, url), 0u);
    EXPECT_EQ(map.GetID(URL(Ref(url))), 0u);
    EXPECT_EQ(map.RemoveURL(URL(Ref(url))), 0u);
  }
  EXPECT_TRUE(map.GetMapCopy().empty());
  // A refused URL uses up no ID.
  EXPECT_EQ(map.GetNextID(), 1u);
  EXPECT_EQ(ReadFileBytes(MapPath()), kEmptyMap);
}

TEST_F(URLToGatherIDMapTest, RemovedIDsAreNeverHandedOutAgain) {
  {
    URLToGatherIDMap map(Dir());
    EXPECT_EQ(Add(map, "http://h/1"), 1u);
    EXPECT_EQ(Add(map, "http://h/2"), 2u);
    // Removal reduces the URL to its key as well, so the query does not matter, and it returns the
    // ID that was removed.
    EXPECT_EQ(map.RemoveURL(URL(U8("http://h/1?x"))), 1u);
    EXPECT_EQ(map.RemoveURLString(U8("http://h/1")), 0u);
    EXPECT_EQ(Add(map, "http://h/3"), 3u);
    // Removing the highest ID is the telling case: only 2 remains, so a next ID worked out from
    // the entries would be 3 again. The stored NextID makes it 4 after the reload.
    EXPECT_EQ(map.RemoveURLString(U8("http://h/3")), 3u);
  }
  URLToGatherIDMap again(Dir());
  EXPECT_EQ(Entries(again), (std::map<std::string, uint32_t>{{"http://h/2", 2}}));
  EXPECT_EQ(Add(again, "http://h/1"), 4u);
}

TEST_F(URLToGatherIDMapTest, GetURLOfAnUnknownIDRaises) {
  URLToGatherIDMap map(Dir());
  Add(map, "http://h/a");
  // Three kinds of unknown ID: 0, which stands for none, 2, which would be handed out next, and
  // the largest possible value.
  for (uint32_t id : {0u, 2u, 4294967295u}) {
    EXPECT_THROW(map.GetURL(id), NoSuchGatherSiteID);
    // The display variant answers with a fixed text where GetURL throws.
    EXPECT_EQ(Str(map.GetURLDisplayString(id)), "No URL for provided ID.");
  }
  EXPECT_EQ(Str(map.GetURLDisplayString(1)), "http://h/a");
}

// What a start makes of the files found: the XML file first, the older binary one when that fails.
TEST_F(URLToGatherIDMapTest, LoadingTheFilesFound) {
  // The higher ID comes first, so the expected NextID of 8 shows that the highest ID counts and
  // not the last one read.
  const std::string older = Record(7, "http://old/a") + Record(3, "http://old/b");
  // The "-" marker for no file applies to both file fields. The expected entries and nextID must
  // hold for the first load and for a second one from what the first left on disk.
  struct Case {
    const char* name;
    std::string xml; // "-": no file
    std::string older;
    std::map<std::string, uint32_t> entries;
    uint32_t nextID;
  };
  // A pair that is no site URL costs only that pair, while a duplicate or malformed XML refuses
  // the whole file. A refused older file loses its entries, but the IDs read from it still raise
  // NextID: the record cut after 12 bytes had given its ID 20, so 21 follows. The length is
  // checked before the ID is read, so ID 9 behind a length of 1025 or 7 does not count and NextID
  // stays 8. A length of 8 ends the list normally, and its 99 is ignored.
  const Case cases[] = {
      {"pairs load as written",
       MapFile(9, {{4, "http://h/a"}, {2, "http://h/b"}}),
       "-",
       {{"http://h/a", 4}, {"http://h/b", 2}},
       9},
      {"a pair that is no site URL is dropped",
       MapFile(9, {{4, "http://h/a"}, {5, "no-url"}, {6, "http://h:1"}, {7, "http:/x"}}),
       "-",
       {{"http://h/a", 4}},
       9},
      {"a URL twice refuses the file",
       MapFile(9, {{4, "http://h/a"}, {5, "http://h/a"}}),
       older,
       {{"http://old/a", 7}, {"http://old/b", 3}},
       8},
      {"a URL twice without older file", MapFile(9, {{4, "http://h/a"}, {5, "http://h/a"}}), "-", {}, 1},
      {"an element left open",
       "<URLtoID NextID=\"3\"><UrlToIdPair ID=\"1\">http://h/a",
       older,
       {{"http://old/a", 7}, {"http://old/b", 3}},
       8},
      {"no root", "<?xml version=\"1.0\"?>", "-", {}, 1},
      {"a root without attributes", "<URLtoID></URLtoID>", "-", {}, 1},
      {"a pair without attributes",
       "<URLtoID NextID=\"3\"><UrlToIdPair>http://h/a</UrlToIdPair></URLtoID>",
       "-",
       {},
       1},
      {"NextID not a numeral", "<URLtoID NextID=\"x\"></URLtoID>", "-", {}, 1},
      {"an ID beyond 32 bits",
       "<URLtoID NextID=\"3\"><UrlToIdPair ID=\"4294967296\">http://h/a</UrlToIdPair></URLtoID>",
       "-",
       {},
       1},
      {"names play no part", "<a b=\"5\"><c d=\"2\">http://h/a</c></a>", "-", {{"http://h/a", 2}}, 5},
      {"older records then a length of 8",
       "-",
       older + Record(8, 99, "") + "junk",
       {{"http://old/a", 7}, {"http://old/b", 3}},
       8},
      {"older second record of 1025",
       "-",
       Record(7, "http://old/a") + Record(1025, 9, std::string(1017, 'x')),
       {},
       8},
      {"older record below 8", "-", Record(7, "http://old/a") + Record(7, 9, ""), {}, 8},
      {"older file ending in a record", "-", older.substr(0, older.size() - 1), {}, 8},
      {"an ID read before the file ends counts",
       "-",
       Record(7, "http://old/a") + Record(20, "http://old/b").substr(0, 12),
       {},
       21},
      {"older file ending in a length", "-", older + "\x10", {}, 8},
      {"older URL twice", "-", older + Record(12, "http://old/a"), {}, 13},
      {"older record of exactly 1024",
       "-",
       Record(5, "http://h/" + std::string(1007, 'y')),
       {{"http://h/" + std::string(1007, 'y'), 5}},
       6},
      {"older IDs compare unsigned",
       "-",
       Record(0x80000000u, "http://h/a"),
       {{"http://h/a", 0x80000000u}},
       0x80000001u},
  };
  // A directory of its own for each case keeps the files one case leaves behind from being loaded
  // by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir;
    if (c.xml != "-")
      WriteFileBytes(dir / "kvemapfile.xml", c.xml);
    if (c.older != "-")
      WriteFileBytes(dir / "kvemapfile", c.older);
    URLToGatherIDMap map(Loc(dir.Path()));
    EXPECT_EQ(Entries(map), c.entries);
    EXPECT_EQ(map.GetNextID(), c.nextID);
    // A file was read or converted: what is on disk now loads to the same map.
    URLToGatherIDMap again(Loc(dir.Path()));
    EXPECT_EQ(Entries(again), c.entries);
    EXPECT_EQ(again.GetNextID(), c.nextID);
    // Whenever it was read, the older file is gone once its content is in the XML file.
    if (c.older != "-") {
      EXPECT_FALSE(TestSupport::Exists(dir / "kvemapfile"));
    }
  }
  // A refused file alone brings no critical line. That line belongs to a start that finds IDs in
  // use elsewhere, as tested further below.
  EXPECT_TRUE(log_.Take("critical").empty());
}

TEST_F(URLToGatherIDMapTest, OlderFileIsConvertedAndRemoved) {
  // The closing record of length 8 carries the ID 99, which must not count: the next ID is 7 + 1 =
  // 8.
  WriteFileBytes(OlderPath(), Record(7, "http://old/a") + Record(3, "http://old/b") + Record(8, 99, ""));
  URLToGatherIDMap map(Dir());
  EXPECT_EQ(ReadFileBytes(MapPath()), MapFile(8, {{7, "http://old/a"}, {3, "http://old/b"}}));
  EXPECT_FALSE(TestSupport::Exists(OlderPath()));
  EXPECT_EQ(Add(map, "http://new/c"), 8u);
}

TEST_F(URLToGatherIDMapTest, OlderFileStaysWhenTheConversionCannotBeWritten) {
  WriteFileBytes(OlderPath(), Record(7, "http://old/a"));
  // A directory where the XML file goes cannot be replaced by a file.
  ASSERT_EQ(::mkdir(MapPath().c_str(), 0700), 0);
  // With a file inside, the directory cannot be taken away by a plain rmdir either.
  WriteFileBytes(MapPath() + "/x", "");
  {
    URLToGatherIDMap map(Dir());
    // With no readable XML file, the entries come from the older one. It must stay on disk, since
    // it is still the only stored copy.
    EXPECT_EQ(Entries(map), (std::map<std::string, uint32_t>{{"http://old/a", 7}}));
    EXPECT_TRUE(TestSupport::Exists(OlderPath()));
    // A failed write gives 0, and the entry held in memory is found by the next call.
    EXPECT_EQ(Add(map, "http://new/b"), 0u);
    // Here 0 means that the write failed, not that the URL was unknown: the entry has left memory,
    // and the final file lacks it.
    EXPECT_EQ(map.RemoveURLString(U8("http://old/a")), 0u);
    // No temporary file of a failed write is left.
    EXPECT_EQ(TestSupport::Entries(dir_.Path()), (std::vector<std::string>{"kvemapfile", "kvemapfile.xml"}));
    // The file has to go first, because rmdir takes only an empty directory.
    ASSERT_EQ(::unlink((MapPath() + "/x").c_str()), 0);
    ASSERT_EQ(::rmdir(MapPath().c_str()), 0);
    // The entry kept in memory since the failed write still has its ID 8, so no number is lost and
    // the next new site gets 9.
    EXPECT_EQ(Add(map, "http://new/b"), 8u);
    EXPECT_EQ(Add(map, "http://new/c"), 9u);
  }
  EXPECT_EQ(ReadFileBytes(MapPath()), MapFile(10, {{8, "http://new/b"}, {9, "http://new/c"}}));
}

TEST_F(URLToGatherIDMapTest, FilesAbove64MiBAreRefusedUnread) {
  for (const std::string& path : {MapPath(), OlderPath()}) {
    WriteFileBytes(path, MapFile(9, {{4, "http://h/a"}}));
    // Truncating to a greater length fills the file with zero bytes. 64 << 20 is 67108864, so the
    // extra 1 puts each file just past the limit.
    ASSERT_EQ(::truncate(path.c_str(), (64 << 20) + 1), 0);
  }
  URLToGatherIDMap map(Dir());
  EXPECT_TRUE(map.GetMapCopy().empty());
  EXPECT_EQ(map.GetNextID(), 1u);
}

TEST_F(URLToGatherIDMapTest, ADeepFileIsRefused) {
  std::string deep = "<URLtoID NextID=\"3\">";
  // 100000 nested elements, none of them closed. A reader that called itself for each level could
  // run out of stack here; the test expects an ordinary refusal and a fresh empty file.
  for (int i = 0; i < 100000; ++i)
    deep += "<a x=\"1\">";
  WriteFileBytes(MapPath(), deep);
  URLToGatherIDMap map(Dir());
  EXPECT_TRUE(map.GetMapCopy().empty());
  EXPECT_EQ(ReadFileBytes(MapPath()), kEmptyMap);
}

// Without its own file the map must not hand out IDs that the gather state and the mirror folders use.
TEST_F(URLToGatherIDMapTest, EmptyMapStartsAboveIDsStillInUse) {
  TestSupport::TempDir content;
  // The gather state goes into the map's own directory, the folders into a second one. The flag
  // logged says whether the start must report that it raised the next ID.
  struct Case {
    const char* name;
    std::string gatherState; // "-": none
    std::vector<std::string> folders;
    std::string mapFile; // "-": none
    uint32_t nextID;
    bool logged;
  };
  // Site 7 stands before site 3, so the highest ID has to win and not the last. Cut to 70 bytes,
  // the text ends inside the first closing tag, after the 7 has been read, and still leads to 8.
  const std::string state =
      "<?xml version=\"1.0\"?>\r\n<GatherStatus>\r\n\t<SiteStatus SiteID=\"7\"></SiteStatus>\r\n"
      "\t<SiteStatus SiteID=\"3\"></SiteStatus>\r\n</GatherStatus>";
  // Among the folders, 15 is the highest ID that counts: "manydirlists_99x" has trailing text and
  // "other_40" an unrelated prefix, so IDs start at 16. With both sources the greater one decides:
  // 7 from the state against 5 from a folder gives 8. An empty map with NextID 20 is already above
  // that and stays silent. A map with entries keeps its NextID of 2, although the state names site
  // 7.
  const Case cases[] = {
      {"nothing in use", "-", {}, "-", 1, false},
      {"gather state", state, {}, "-", 8, true},
      {"gather state cut short", state.substr(0, 70), {}, "-", 8, true},
      {"folders",
       "-",
       {"enterprisemirror_12_3", "manymirror_9_x", "manydirlists_15", "manydirlists_99x", "other_40"},
       "-",
       16,
       true},
      {"both, a corrupt map", state, {"enterprisemirror_5_1"}, "<URLtoID NextID=\"2\">", 8, true},
      {"an empty map whose NextID is above them", state, {}, MapFile(20, {}), 20, false},
      {"a map with entries is taken as it stands", state, {}, MapFile(2, {{1, "http://h/a"}}), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir;
    TestSupport::TempDir folders;
    if (c.gatherState != "-")
      WriteFileBytes(dir / "GatherState.xml", c.gatherState);
    if (c.mapFile != "-")
      WriteFileBytes(dir / "kvemapfile.xml", c.mapFile);
    for (const std::string& f : c.folders)
      ASSERT_EQ(::mkdir((folders / f).c_str(), 0700), 0);
    {
      URLToGatherIDMap map(Loc(dir.Path()), Loc(folders.Path()));
      EXPECT_EQ(map.GetNextID(), c.nextID);
      // Taking the lines also clears them from the recorder that all cases share, so a report from
      // one case cannot show up in the next.
      const std::vector<std::string> lines = log_.Take("critical");
      if (c.logged)
        EXPECT_EQ(lines, std::vector<std::string>{"Site-ID map missing or corrupt; new site IDs start at " +
                                                  std::to_string(c.nextID) + "."});
      else
        EXPECT_TRUE(lines.empty());
    }
    // The raised NextID is in the file: the next start keeps it without looking again.
    ::unlink((dir / "GatherState.xml").c_str());
    // The state file is gone and no folder directory is passed, so this number can come only from
    // the map file.
    URLToGatherIDMap again(Loc(dir.Path()));
    EXPECT_EQ(again.GetNextID(), c.nextID);
  }
}

TEST_F(URLToGatherIDMapTest, ABurstOfUnwrittenEntriesReachesTheFileInOneWrite) {
  // The inode number serves as a write detector: a write puts a new file in the old one's place,
  // so the number changes with it and stays the same when nothing was written.
  const auto inode = [this] {
    struct stat info {};
    EXPECT_EQ(::stat(MapPath().c_str(), &info), 0);
    return info.st_ino;
  };
  {
    URLToGatherIDMap map(Dir());
    const ino_t empty = inode();
    // With nothing waiting, the call reports success and leaves the file alone.
    EXPECT_TRUE(map.WriteIfChanged());
    EXPECT_EQ(inode(), empty) << "nothing waited, yet the file was rewritten";
    // IDs are handed out at once, 1 to 200, while the file on disk stays as it was. Until
    // WriteIfChanged or an ordinary addition runs, these entries exist only in memory.
    for (uint32_t i = 1; i <= 200; ++i)
      ASSERT_EQ(map.GetOrAddIDUnwritten(URL(Ref("http://h/" + std::to_string(i)))), i);
    // A waiting entry is already found by its key, so the same site with a query gets no second
    // ID.
    EXPECT_EQ(map.GetOrAddIDUnwritten(URL(U8("http://h/7?again"))), 7u);
    EXPECT_EQ(inode(), empty);
    EXPECT_EQ(ReadFileBytes(MapPath()), kEmptyMap);
    EXPECT_TRUE(map.WriteIfChanged());
    const ino_t written = inode();
    EXPECT_NE(written, empty);
    EXPECT_TRUE(map.WriteIfChanged());
    EXPECT_EQ(inode(), written);
    // An ordinary addition writes what waits with it.
    ASSERT_EQ(map.GetOrAddIDUnwritten(URL(U8("http://h/waiting"))), 201u);
    EXPECT_EQ(Add(map, "http://h/written"), 202u);
    const ino_t both = inode();
    // The addition has written both entries, so nothing is left to write and the inode must not
    // change.
    EXPECT_TRUE(map.WriteIfChanged());
    EXPECT_EQ(inode(), both);
  }
  URLToGatherIDMap again(Dir());
  // 200 entries from the burst, the waiting one and the ordinary one make 202, and the next ID is
  // 203.
  EXPECT_EQ(again.GetMapCopy().size(), 202u);
  EXPECT_EQ(again.GetID(URL(U8("http://h/150"))), 150u);
  EXPECT_EQ(again.GetID(URL(U8("http://h/waiting"))), 201u);
  EXPECT_EQ(again.GetNextID(), 203u);
}

TEST_F(URLToGatherIDMapTest, AFullMapGivesNewURLsNoID) {
  // The full map is written as a file and loaded in one go, since adding the entries through Add
  // would write the map file for each one.
  std::vector<std::pair<uint32_t, std::string>> pairs;
  for (uint32_t i = 1; i <= URLToGatherIDMap::kMaxEntries; ++i)
    pairs.emplace_back(i, "http://h/" + std::to_string(i));
  WriteFileBytes(MapPath(), MapFile(URLToGatherIDMap::kMaxEntries + 1, pairs));
  URLToGatherIDMap map(Dir());
  ASSERT_EQ(map.GetMapCopy().size(), URLToGatherIDMap::kMaxEntries);
  const std::string before = ReadFileBytes(MapPath());
  // A full map refuses only new sites. The refusal uses up no ID, as the later addition shows by
  // getting kMaxEntries + 1.
  EXPECT_EQ(Add(map, "https://u:secret@h/new?x=1"), 0u);
  // The log line leaves out the user name and password but keeps the query, so it is neither the
  // URL as passed nor its key.
  EXPECT_EQ(log_.Take("critical"), std::vector<std::string>{"Site-ID map full: no ID for https://h/new?x=1"});
  EXPECT_EQ(ReadFileBytes(MapPath()), before);
  EXPECT_EQ(map.GetID(URL(U8("https://h/new"))), 0u);
  // Sites already in the map still get their ID while it is full.
  EXPECT_EQ(Add(map, "http://h/77"), 77u);
  EXPECT_EQ(map.RemoveURLString(U8("http://h/5")), 5u);
  // The removal made room for one entry, but the new site takes the next unused ID and not the
  // freed 5.
  EXPECT_EQ(Add(map, "https://h/new"), URLToGatherIDMap::kMaxEntries + 1);
  EXPECT_TRUE(log_.Take("critical").empty());
}

TEST_F(URLToGatherIDMapTest, UsedUpIDsRefuseNewSites) {
  // The largest 32-bit number is still to be handed out; after it there is no next one.
  WriteFileBytes(MapPath(), MapFile(4294967295u, {}));
  URLToGatherIDMap map(Dir());
  EXPECT_EQ(Add(map, "http://h/last"), 4294967295u);
  // Counting on would wrap to 0 and then to IDs already used, so new sites get 0 from here on,
  // while known ones are still found.
  EXPECT_EQ(Add(map, "http://h/after"), 0u);
  EXPECT_EQ(log_.Take("critical").size(), 1u);
  EXPECT_EQ(Add(map, "http://h/last"), 4294967295u);
}

TEST_F(URLToGatherIDMapTest, ConcurrentCallersGetOneIDPerSite) {
  URLToGatherIDMap map(Dir());
  constexpr int kThreads = 8;
  constexpr int kSites = 20;
  // Sized before the threads start: each thread writes only to its own row, so the results need no
  // lock.
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kSites));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSites; ++i) {
        // Thread t starts at site 3 * t modulo 20, so thread 1 begins at 3 and thread 7 at 1. Each
        // thread still visits every site once, and different threads add different sites at the
        // same time.
        const int site = (i + t * 3) % kSites;
        // The query differs from thread to thread, but the key does not, so all threads must get
        // the same ID for a site.
        seen[t][site] = Add(map, "http://h/" + std::to_string(site) + "?t=" + std::to_string(t));
      }
    });
  // The results may be read only after all threads have been joined.
  for (std::thread& t : threads)
    t.join();
  std::set<uint32_t> ids;
  for (int site = 0; site < kSites; ++site) {
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(seen[t][site], seen[0][site]);
    ids.insert(seen[0][site]);
  }
  // 20 distinct IDs with 1 as the lowest and 20 as the highest leave no gap: no ID was lost when
  // two threads raced to add the same site.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSites));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<uint32_t>(kSites));
  // Loading the file again shows that the last write held the entries of all threads, not just
  // those of the thread that wrote it.
  URLToGatherIDMap again(Dir());
  EXPECT_EQ(Entries(again), Entries(map));
}

} // namespace
