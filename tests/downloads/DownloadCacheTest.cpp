/*
 * Checks a download cache over a temporary directory and a SQLite file by comparing its index with
 * the directory, the table and the output of command-line tools. Entries get into the index by
 * moving a finished download in, by indexing files found in the directory, or by adding them
 * directly with made-up digests. The fixture gives each test its own directory, database path and
 * stop events. Rows reach the table on a commit or when the cache is destroyed, so tests that
 * expect rows do one of these first. Tests that must act in the middle of a hash wait for inotify
 * events on the file.
 */
#include "downloads/DownloadCache.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/ClientSettings.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadSettingsProvider.h"
#include "gather/GatherOptionsManager.h"
#include "platform/FileErrors.h"
#include "platform/ThreadGroup.h"
#include "sqlite/SQLite.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "tasks/TaskScheduler.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; malloc's statistics do not see it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using TestSupport::Str;
using IndexedFile = DownloadCache::IndexedFile;

// The quotes keep blanks in names such as "copied by hand" literal for the shell. The path itself
// must hold no single quote.
std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}
// The digest tools are the oracle for the digests.
std::string Sha1Sum(const std::string& path) {
  // The tool prints the digest, then the file name; the cut keeps the 40 hex digits only.
  return TestSupport::TrimmedCommandOutput("sha1sum " + Quoted(path) + " | cut -c1-40");
}
std::string Sha256Sum(const std::string& path) {
  return TestSupport::TrimmedCommandOutput("sha256sum " + Quoted(path) + " | cut -c1-64");
}
// The modification time in microseconds, nanoseconds cut, as python reads it.
int64_t MtimeMicroseconds(const std::string& path) {
  // Whole-number division keeps all digits: 1772600767123456789 ns becomes 1772600767123456. A
  // floating-point time would round at this size.
  return std::stoll(
      TestSupport::TrimmedCommandOutput("python3 -c 'import os,sys; print(os.stat(sys.argv[1]).st_mtime_ns "
                                        "// 1000)' " +
                                        Quoted(path)));
}
void Touch(const std::string& path, const std::string& when) {
  // A failed assertion leaves only this helper, not the calling test, which runs on with the old
  // time.
  ASSERT_EQ(std::system(("touch -d '" + when + "' " + Quoted(path)).c_str()), 0);
}
OpenSSLHashValue Hex(const std::string& hex, const char* algorithm) {
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(algorithm));
}
// Eight hex digits of n, then 32 zeros, make the 40 digits of a SHA-1: n = 1 gives 00000001 and
// zeros. Different n give different digests, with no file needed to hash.
OpenSSLHashValue Sha1Of(uint32_t n) {
  char hex[41];
  std::snprintf(hex, sizeof hex, "%08x%032x", n, 0);
  return Hex(hex, "sha1");
}
// As above, with 8 + 56 = 64 digits. The array has one more place for the terminating null.
OpenSSLHashValue Sha256Of(uint32_t n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%08x%056x", n, 0);
  return Hex(hex, "sha256");
}
// Counts what is allocated at the moment of the call, so the difference of two calls is what was
// kept between them, not the peak.
std::size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The names of the entries opened or read in the watched directory since the last call (the directory's
// own listing has no name).
std::vector<std::string> OpenedNames(int watch) {
  std::vector<std::string> names;
  // The bytes are read in place as inotify_event records, so the buffer needs that type's
  // alignment.
  alignas(inotify_event) std::array<char, 8192> buffer{};
  ssize_t n = 0;
  // The descriptor must be non-blocking: the loop ends when the queue is empty and read returns
  // -1. A blocking one would wait here for an event that may not come.
  while ((n = read(watch, buffer.data(), buffer.size())) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (event->len > 0 && event->name[0] != 0)
        names.emplace_back(event->name);
      // Records vary in length: a fixed header, then len bytes of name including its null padding.
      // Stepping by the header alone would land inside a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

// Caches are locals of the tests and so are destroyed before these members. That matters because a
// cache writes its index to the database in its destructor, while the directory must still exist.
class DownloadCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(cacheDir_);
    // The cleanup test reads this back through the settings as 1048576 bytes. Caches from
    // MakeCache take their limit from its argument instead.
    ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CacheLimitMB"), U8("1")));
  }

  // The defaults, 1 GiB and one day, are far from what the small tests store. Each call loads what
  // the database file holds, so a test that reopens it destroys the first cache beforehand.
  std::unique_ptr<DownloadCache> MakeCache(unsigned long long limit = 1u << 30,
                                           TimeInterval minAge = 24 * 60 * 60 * TimeInterval::Second()) {
    return std::make_unique<DownloadCache>(Loc(cacheDir_), Loc(db_), limit, minAge);
  }
  // The query stands in double quotes for the shell, so it may use single quotes but no double
  // quote, dollar sign or backtick. Only the output is returned, not the exit status; writing
  // statements therefore end in select 'ok', which is missing from the output if an earlier
  // statement fails.
  std::string Sql(const std::string& query) const {
    return TestSupport::TrimmedCommandOutput("sqlite3 -batch " + Quoted(db_) + " \"" + query + "\"");
  }
  static FileLocation Loc(const std::string& path) { return FileLocation(TextView::Ref(path)); }
  std::string InCache(const std::string& name) const { return cacheDir_ + "/" + name; }
  // A file written outside the cache, to be moved in.
  std::string Download(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ / name;
    TestSupport::WriteFileBytes(path, bytes);
    return path;
  }
  static std::vector<std::string> Paths(const std::vector<IndexedFile>& files) {
    std::vector<std::string> paths;
    for (const IndexedFile& f : files)
      paths.push_back(Str(f.location.PathRef()));
    return paths;
  }
  // The paths come in the set's own order, so expected lists are written in location order, not in
  // order of insertion.
  static std::vector<std::string> Paths(const std::set<FileLocation>& locations) {
    std::vector<std::string> paths;
    for (const FileLocation& l : locations)
      paths.push_back(Str(l.PathRef()));
    return paths;
  }

  TestSupport::SettingsRoot settingsRoot_;
  TestSupport::TempDir dir_;
  std::string cacheDir_ = dir_ / "sha1";
  std::string db_ = dir_ / "DownloadCache.db";
  UnixPlatform::Event stop_;
  // No test sets this one; it is passed where the work has to run to its end.
  UnixPlatform::Event never_;
};

TEST_F(DownloadCacheTest, MovedFileIsNamedBySha1AndFoundByEitherDigest) {
  const std::string source = Download("progress", "the content of one download\n");
  // Digests and time are taken before the move, since the file is gone from this path afterwards.
  const std::string sha1 = Sha1Sum(source);
  const std::string sha256 = Sha256Sum(source);
  const int64_t mtime = MtimeMicroseconds(source);
  auto cache = MakeCache();
  cache->MoveIntoCache(Loc(source), MappedOpenSSLHashValue(Loc(source), {}));

  EXPECT_FALSE(TestSupport::Exists(source));
  // The entry's name is the SHA-1 in hex; the name "progress" is not kept.
  ASSERT_EQ(TestSupport::Entries(cacheDir_), std::vector<std::string>{sha1});
  EXPECT_EQ(TestSupport::ReadFileBytes(InCache(sha1)), "the content of one download\n");
  // The algorithm tag takes no part: the SHA-256 bytes tagged SHA-1 find the file too.
  const OpenSSLHashValue retagged(ConstData(Hex(sha256, "sha256")), U8("sha1"));
  for (const OpenSSLHashValue& digest : {Hex(sha1, "sha1"), Hex(sha256, "sha256"), retagged}) {
    EXPECT_TRUE(cache->HasFile(digest));
    const NullOr<FileLocation> found = cache->GetFile(digest);
    ASSERT_TRUE(found);
    EXPECT_EQ(Str(found->PathRef()), InCache(sha1));
  }
  const std::vector<IndexedFile> files = cache->AllIndexedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha1.AsHexString(), sha1);
  EXPECT_EQ(files[0].sha256.AsHexString(), sha256);
  // 27 characters and the newline.
  EXPECT_EQ(files[0].size, 28u);
  // The recorded time is the file's modification time, not the moment of indexing. A later pass
  // compares it to tell whether the file changed.
  EXPECT_EQ(files[0].lastIndexed.Microseconds(), mtime);

  // Deleted behind the cache's back: not found, but kept until a complete pass.
  std::filesystem::remove(InCache(sha1));
  // HasFile and GetFile look at the disk as well as the index, while Locations below answers from
  // the index alone.
  EXPECT_FALSE(cache->HasFile(Hex(sha1, "sha1")));
  EXPECT_FALSE(cache->GetFile(Hex(sha256, "sha256")));
  EXPECT_EQ(Paths(cache->Locations(Hex(sha1, "sha1"))), std::vector<std::string>{InCache(sha1)});
  // With the event already set the pass cannot finish, and an unfinished pass must not take a file
  // it has not seen for a deleted one.
  stop_.SetEvent();
  TestSupport::WriteFileBytes(InCache("other"), "x");
  cache->Synchronize(stop_);
  EXPECT_EQ(cache->AllIndexedFiles().size(), 1u);
  // Now the pass completes: it drops the entry whose file is gone and indexes "other" under the
  // name it has.
  stop_.ResetEvent();
  cache->Synchronize(stop_);
  EXPECT_TRUE(cache->Locations(Hex(sha1, "sha1")).empty());
  EXPECT_EQ(Paths(cache->AllIndexedFiles()), std::vector<std::string>{InCache("other")});
}

TEST_F(DownloadCacheTest, RefusedMovesChangeNothing) {
  auto cache = MakeCache();
  const std::string source = Download("progress", "bytes");
  struct Case {
    std::string source;
    MappedOpenSSLHashValue digests;
    const char* expected;
  };
  // The missing-file case carries digests of a file that exists, so only its path is wrong. The
  // other two have an existing file but lack the digests a move needs: one has none, one is given
  // just an MD5.
  const std::vector<Case> cases{
      {dir_ / "missing", MappedOpenSSLHashValue(Loc(source), {}), "FileNotFoundError"},
      {source, MappedOpenSSLHashValue(), "NoSuchMappedHash"},
      {source, MappedOpenSSLHashValue(Loc(source), Hex(std::string(32, 'a'), "md5")), "NoSuchMappedHash"},
  };
  for (const Case& c : cases) {
    try {
      cache->MoveIntoCache(Loc(c.source), c.digests);
      // Reached only if the move did not throw. An exception of a third type is not caught here
      // and fails the test.
      ADD_FAILURE() << c.expected;
    } catch (const FileNotFoundError&) {
      EXPECT_STREQ(c.expected, "FileNotFoundError");
    } catch (const NoSuchMappedHash&) {
      EXPECT_STREQ(c.expected, "NoSuchMappedHash");
    }
    // Every refusal must leave index, directory and source as they were, which is also why one
    // cache and one source serve all cases.
    EXPECT_TRUE(cache->AllIndexedFiles().empty()) << c.expected;
    EXPECT_TRUE(TestSupport::Entries(cacheDir_).empty()) << c.expected;
    EXPECT_TRUE(TestSupport::Exists(source));
  }
}

TEST_F(DownloadCacheTest, MovingTheSameContentTwiceKeepsOneFileAndOneEntry) {
  auto cache = MakeCache();
  const std::string first = Download("a", "same");
  const MappedOpenSSLHashValue digests(Loc(first), {});
  cache->MoveIntoCache(Loc(first), digests);
  const std::string second = Download("b", "same");
  // The digests of the first file are passed again; they hold for the second because the content
  // is the same.
  cache->MoveIntoCache(Loc(second), digests);
  // Hashing the file found under the digest's name checks that name and content agree.
  const std::string sha1 = Sha1Sum(InCache(digests.GetSHA1().AsHexString()));
  EXPECT_EQ(TestSupport::Entries(cacheDir_), std::vector<std::string>{sha1});
  EXPECT_EQ(Paths(cache->Locations(digests.GetSHA256())), std::vector<std::string>{InCache(sha1)});
  EXPECT_EQ(cache->AllIndexedFiles().size(), 1u);
}

TEST_F(DownloadCacheTest, IndexKeepsBothMapsConsistent) {
  auto cache = MakeCache();
  TestSupport::WriteFileBytes(InCache("b"), "1");
  TestSupport::WriteFileBytes(InCache("a"), "1");
  // An old time for both entries, so that a bumped access time shows as later than t.
  const Instant t(1000);
  // b goes in before a, so that finding a first below shows location order and not order of
  // insertion.
  cache->AddToIndex(Loc(InCache("b")), Sha1Of(1), Sha256Of(1), 1, t, t);
  cache->AddToIndex(Loc(InCache("a")), Sha1Of(1), Sha256Of(1), 1, t, t);
  // Two files with the same content: the first in location order that exists, its access time bumped.
  const auto accessed = [&] {
    std::vector<bool> bumped;
    for (const IndexedFile& f : cache->AllIndexedFiles())
      bumped.push_back(f.lastAccessed > t);
    return bumped;
  };
  EXPECT_EQ(Str(cache->GetFile(Sha1Of(1))->PathRef()), InCache("a"));
  EXPECT_EQ(accessed(), (std::vector<bool>{true, false}));
  std::filesystem::remove(InCache("a"));
  // a is still in the index but no longer on disk, so the lookup passes over it to b and bumps b's
  // access time.
  EXPECT_EQ(Str(cache->GetFile(Sha256Of(1))->PathRef()), InCache("b"));
  EXPECT_EQ(accessed(), (std::vector<bool>{true, true}));
  // The failed look at a did not remove it: lookups leave missing files in the index.
  EXPECT_EQ(Paths(cache->Locations(Sha1Of(1))), (std::vector<std::string>{InCache("a"), InCache("b")}));

  // New content for b: the old digests keep only a; a's removal drops them from the map.
  cache->AddToIndex(Loc(InCache("b")), Sha1Of(2), Sha256Of(2), 1, t, t);
  // Adding a location again replaces its entry. Were b left under the old digest, a lookup would
  // return a file with other content.
  EXPECT_EQ(Paths(cache->Locations(Sha1Of(1))), std::vector<std::string>{InCache("a")});
  EXPECT_EQ(Paths(cache->Locations(Sha256Of(2))), std::vector<std::string>{InCache("b")});
  cache->DeleteFromIndex(Loc(InCache("a")));
  EXPECT_TRUE(cache->Locations(Sha1Of(1)).empty());
  EXPECT_TRUE(cache->Locations(Sha256Of(1)).empty());
  EXPECT_FALSE(cache->LastIndexed(Loc(InCache("a"))));

  // A digest longer than any indexed one finds nothing and cannot be indexed.
  const OpenSSLHashValue sha512(ConstData(std::string(64, 'x').data(), 64), U8("sha512"));
  EXPECT_TRUE(cache->Locations(sha512).empty());
  EXPECT_FALSE(cache->HasFile(sha512));
  EXPECT_THROW(cache->AddToIndex(Loc(InCache("c")), sha512, Sha256Of(3), 1, t, t), InvalidDigestKey);
  // The location was fine and only the SHA-1 was refused; no half-made entry may stay behind in
  // the map by location.
  EXPECT_FALSE(cache->LastIndexed(Loc(InCache("c"))));

  // Not indexed: nothing changes.
  cache->BumpAccessTime(Loc(InCache("zz")));
  cache->DeleteFromIndex(Loc(InCache("zz")));
  const std::vector<IndexedFile> files = cache->AllIndexedFiles();
  ASSERT_EQ(Paths(files), std::vector<std::string>{InCache("b")});
  EXPECT_EQ(files[0].sha1, Sha1Of(2));
}

TEST_F(DownloadCacheTest, DatabaseHoldsTheTableAndRowsAndIsLoadedAtConstruction) {
  TestSupport::NamedLogRecorder log;
  auto cache = MakeCache();
  EXPECT_EQ(log.Take("debug"), std::vector<std::string>{"DownloadCache: initializing database"});
  // SQLite stores a statement without its closing semicolon, so one is added to match the schema
  // constant.
  EXPECT_EQ(Sql("select sql || ';' from sqlite_master"), std::string(kDownloadCacheSchema));

  const std::string source = Download("d", "row content");
  const std::string sha1 = Sha1Sum(source);
  const std::string sha256 = Sha256Sum(source);
  Touch(source, "2026-03-04 05:06:07.123456789 UTC");
  cache->MoveIntoCache(Loc(source), MappedOpenSSLHashValue(Loc(source), {}));
  const IndexedFile before = cache->AllIndexedFiles().at(0);
  // The move keeps the modification time, and the last three digits of .123456789 are cut to give
  // .123456.
  EXPECT_EQ(before.lastIndexed.Microseconds(), 1772600767123456);
  cache->CommitToDatabase(never_);
  // The digests are stored as blobs holding hex digits, not raw bytes, which is why they print as
  // the tools' text. The size 11 is the length of "row content".
  EXPECT_EQ(Sql("select Path, typeof(SHA1), SHA1, typeof(SHA256), SHA256, Size, LastIndexed, LastAccessed "
                "from FILES"),
            InCache(sha1) + "|blob|" + sha1 + "|blob|" + sha256 + "|11|1772600767123456|" +
                std::to_string(before.lastAccessed.Microseconds()));
  cache.reset();

  auto reloaded = MakeCache();
  const std::vector<IndexedFile> files = reloaded->AllIndexedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Str(files[0].location.PathRef()), InCache(sha1));
  EXPECT_EQ(files[0].sha1, before.sha1);
  // The table has no column for the algorithm; the tag is set again on loading, according to the
  // column.
  EXPECT_EQ(files[0].sha1.GetAlgorithmName(), TestSupport::Ref("sha1"));
  EXPECT_EQ(files[0].sha256.GetAlgorithmName(), TestSupport::Ref("sha256"));
  EXPECT_EQ(files[0].sha256, before.sha256);
  EXPECT_EQ(files[0].size, 11u);
  EXPECT_EQ(files[0].lastIndexed, before.lastIndexed);
  EXPECT_EQ(files[0].lastAccessed, before.lastAccessed);
  EXPECT_TRUE(log.Take("critical").empty());
}

TEST_F(DownloadCacheTest, ForeignOrUnreadableDatabaseIsRecreatedAndTheDirectoryIndexedAgain) {
  std::string oneBlankLess(kDownloadCacheSchema);
  // Takes out one of the two blanks before the first column name, which changes the text but not
  // the table's meaning. The schema is compared as text, so even this counts as foreign.
  oneBlankLess.erase(oneBlankLess.find("  Path"), 1);
  oneBlankLess.pop_back();
  // The schema without its final semicolon, as SQLite stores it, so that further statements can be
  // appended.
  const std::string own(kDownloadCacheSchema.substr(0, kDownloadCacheSchema.size() - 1));
  struct Case {
    std::string name;
    std::string sql;   // made with the sqlite3 tool, or
    std::string bytes; // written as the file
    std::string logged;
  };
  // SQLite stores the leading keywords in capitals and the rest as typed, so "create table A(x)"
  // is logged as "CREATE TABLE A(x)". The expected order is by object name, not by creation: A
  // before FILES, FILES before I.
  const std::vector<Case> cases{
      {"one blank less", oneBlankLess + "; insert into FILES values ('p','s','t',1,2,3);", "",
       "DownloadCache: bad database schema:" + oneBlankLess + ";"},
      {"an index", own + "; create index I on FILES(Path);", "",
       "DownloadCache: bad database schema:" + own + ";CREATE INDEX I on FILES(Path);"},
      {"an extra table", own + "; create table A(x);", "",
       "DownloadCache: bad database schema:CREATE TABLE A(x);" + own + ";"},
      {"no database", "", std::string(4096, 'Z'), ""},
  };
  TestSupport::WriteFileBytes(InCache("kept"), "a cached file");
  const std::string sha1 = Sha1Sum(InCache("kept"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache of the round before has written its rows on destruction; without this the next
    // case would start from that database.
    std::filesystem::remove(db_);
    if (!c.sql.empty())
      ASSERT_EQ(Sql(c.sql + " select 'ok';"), "ok");
    else
      TestSupport::WriteFileBytes(db_, c.bytes);
    // The recorder has to exist before the cache, because the messages come from its constructor.
    TestSupport::NamedLogRecorder log;
    auto cache = MakeCache();
    const std::vector<std::string> critical = log.Take("critical");
    ASSERT_EQ(critical.size(), 2u);
    if (!c.logged.empty())
      EXPECT_EQ(critical[0], c.logged);
    else
      EXPECT_EQ(critical[0].rfind("DownloadCache: bad database schema:", 0), 0u) << critical[0];
    EXPECT_EQ(critical[1], "DownloadCache: deleting and re-initializing database");
    EXPECT_EQ(Sql("select group_concat(sql, '|') from sqlite_master"), own);
    EXPECT_EQ(Sql("select count(*) from FILES"), "0");
    EXPECT_TRUE(cache->AllIndexedFiles().empty());
    // Recreating the database leaves the index empty though the file is still in the directory;
    // only a pass brings it back.
    cache->Synchronize(never_);
    EXPECT_TRUE(cache->GetFile(Hex(sha1, "sha1")));
  }
}

TEST_F(DownloadCacheTest, RowsThatDoNotDecodeOrLieOutsideTheDirectoryAreNotLoaded) {
  // Creating and dropping a cache leaves a database with the right schema, so the rows below are
  // judged one by one and the database is not thrown away.
  MakeCache().reset();
  const std::string h1(40, 'a');
  const std::string h2(64, 'b');
  // Only the first row is acceptable. The others have a digest that is not hex, a path outside the
  // directory, one a level too deep, one leading back out by "..", an empty path, and 40 digits
  // where a SHA-256 needs 64.
  const std::string rows[] = {
      "'" + InCache("good") + "', '" + h1 + "', '" + h2 + "'",
      "'" + InCache("badhex") + "', 'xyz', '" + h2 + "'",
      "'" + (dir_ / "outside") + "', '" + h1 + "', '" + h2 + "'",
      "'" + InCache("sub/deeper") + "', '" + h1 + "', '" + h2 + "'",
      "'" + cacheDir_ + "/..', '" + h1 + "', '" + h2 + "'",
      "'', '" + h1 + "', '" + h2 + "'",
      "'" + InCache("short") + "', '" + h1 + "', '" + h1 + "'",
  };
  for (const std::string& row : rows)
    ASSERT_EQ(Sql("insert into FILES values (" + row + ", 1, 2, 3); select 'ok';"), "ok") << row;
  auto cache = MakeCache();
  // No file named "good" was ever written: loading checks the row, not the disk.
  EXPECT_EQ(Paths(cache->AllIndexedFiles()), std::vector<std::string>{InCache("good")});
}

TEST_F(DownloadCacheTest, SynchronizeHashesNewAndChangedFilesOnly) {
  auto cache = MakeCache();
  TestSupport::WriteFileBytes(InCache("copied by hand"), "hand-made content");
  std::filesystem::create_directories(InCache("a directory"));
  // A name that is not UTF-8 is passed over without ending the pass.
  TestSupport::WriteFileBytes(InCache("\377odd"), "x");
  Touch(InCache("copied by hand"), "2025-06-01 10:00:00.987654321 UTC");
  cache->Synchronize(never_);
  const std::string sha1 = Sha1Sum(InCache("copied by hand"));
  const std::string sha256 = Sha256Sum(InCache("copied by hand"));
  EXPECT_EQ(Str(cache->GetFile(Hex(sha1, "sha1"))->PathRef()), InCache("copied by hand"));
  EXPECT_EQ(Str(cache->GetFile(Hex(sha256, "sha256"))->PathRef()), InCache("copied by hand"));
  EXPECT_EQ(cache->LastIndexed(Loc(InCache("copied by hand")))->Microseconds(),
            MtimeMicroseconds(InCache("copied by hand")));
  // Neither the directory nor the oddly named file got an entry.
  EXPECT_EQ(Paths(cache->AllIndexedFiles()), std::vector<std::string>{InCache("copied by hand")});

  // Unchanged time: not opened, so new content with the old time keeps the old digests.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Non-blocking, as OpenedNames needs to find the end of the queue.
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, cacheDir_.c_str(), IN_OPEN | IN_ACCESS), 0);
  TestSupport::WriteFileBytes(InCache("copied by hand"), "rewritten in place");
  // 987654321 ns and 987654999 ns both cut to 987654 microseconds, so the file counts as
  // unchanged.
  Touch(InCache("copied by hand"), "2025-06-01 10:00:00.987654999 UTC");
  // Throws away the events of the rewrite and the touch above, leaving only what the pass itself
  // opens.
  OpenedNames(watch);
  cache->Synchronize(never_);
  EXPECT_TRUE(OpenedNames(watch).empty());
  close(watch);
  EXPECT_EQ(cache->AllIndexedFiles().at(0).sha1.AsHexString(), sha1);

  // A changed time: hashed again, old digests gone.
  Touch(InCache("copied by hand"), "2025-06-01 10:00:01 UTC");
  cache->Synchronize(never_);
  EXPECT_EQ(cache->AllIndexedFiles().at(0).sha1.AsHexString(), Sha1Sum(InCache("copied by hand")));
  EXPECT_TRUE(cache->Locations(Hex(sha1, "sha1")).empty());
}

TEST_F(DownloadCacheTest, FileMovedInWhileAPassRunsIsNotForgottenByIt) {
  auto cache = MakeCache();
  // The pass is busy hashing a large file when the move happens; the move is not in its listing.
  const std::string big = InCache("big");
  // A sparse file takes next to no disk space but still has to be hashed in full, which gives the
  // move time to happen.
  ASSERT_EQ(std::system(("truncate -s 256M " + Quoted(big)).c_str()), 0);
  const std::string source = Download("progress", "moved in meanwhile");
  // Computed before the pass begins, so the other thread has only the move left to do.
  const MappedOpenSSLHashValue digests(Loc(source), {});
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watched only after truncate has closed the file, so the first event is the pass opening it.
  // Closing after reading is the sign that the hash has ended.
  ASSERT_GE(inotify_add_watch(watch, big.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> movedBeforeClose{false};
  std::thread mover([&] {
    std::array<char, 4096> events{};
    if (read(watch, events.data(), events.size()) <= 0)
      return;
    cache->MoveIntoCache(Loc(source), digests);
    // Still hashing: the close has not come yet.
    pollfd poll{watch, POLLIN, 0};
    // A timeout of 0 asks without waiting. A result of 0 means no close event is queued, so the
    // move came back while the file was still being hashed.
    movedBeforeClose = ::poll(&poll, 1, 0) == 0;
  });
  cache->Synchronize(never_);
  mover.join();
  close(watch);
  // If the hash won the race, the case was not exercised, so the test fails instead of passing
  // without having shown anything.
  ASSERT_TRUE(movedBeforeClose.load()) << "the hash ended before the move: the machine is too slow for this";
  // The moved file is missing from the pass's listing and must not be taken for deleted on that
  // account.
  EXPECT_TRUE(cache->GetFile(digests.GetSHA256()));
  EXPECT_EQ(cache->AllIndexedFiles().size(), 2u);
  // The next pass sees it in the directory.
  cache->Synchronize(never_);
  EXPECT_EQ(cache->AllIndexedFiles().size(), 2u);
}

TEST_F(DownloadCacheTest, IndexFileLeavesTheIndexAloneOnStopOrError) {
  TestSupport::NamedLogRecorder log;
  auto cache = MakeCache();
  // Drops the message about creating the database, so that later checks see only what IndexFile
  // logs.
  log.Take("debug");
  TestSupport::WriteFileBytes(InCache("f"), "content");
  std::filesystem::create_directories(InCache("d"));
  stop_.SetEvent();
  cache->IndexFile(FileItem(Loc(InCache("f"))), stop_);
  EXPECT_TRUE(cache->AllIndexedFiles().empty());
  // Being stopped is not an error and logs nothing.
  EXPECT_TRUE(log.Take("debug").empty());
  stop_.ResetEvent();
  // A directory cannot be read as a file. The error ends in one debug line and is not thrown to
  // the caller.
  cache->IndexFile(FileItem(Loc(InCache("d"))), stop_);
  EXPECT_TRUE(cache->AllIndexedFiles().empty());
  const std::vector<std::string> debug = log.Take("debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("DownloadCache: Failed to index file " + InCache("d") + ": ", 0), 0u) << debug[0];
  cache->IndexFile(FileItem(Loc(InCache("f"))), stop_);
  EXPECT_EQ(cache->AllIndexedFiles().at(0).sha256.AsHexString(), Sha256Sum(InCache("f")));
}

TEST_F(DownloadCacheTest, StopDuringTheHashOfALargeFileEndsItAtOnce) {
  auto cache = MakeCache();
  const std::string big = InCache("big");
  ASSERT_EQ(std::system(("truncate -s 1G " + Quoted(big)).c_str()), 0);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, big.c_str(), IN_OPEN), 0);
  // Zero stands for "the open was never seen" and is checked before the time is used.
  std::atomic<int64_t> stoppedAt{0};
  std::thread stopper([&] {
    std::array<char, 4096> events{};
    if (read(watch, events.data(), events.size()) > 0) {
      // The time is taken before the event is set, so the measured span covers the whole reaction
      // to it.
      stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
      stop_.SetEvent();
    }
  });
  cache->IndexFile(FileItem(Loc(big)), stop_);
  const int64_t returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  stopper.join();
  close(watch);
  ASSERT_NE(stoppedAt.load(), 0);
  // A hash that was cut short must not leave an entry with a partial digest.
  EXPECT_TRUE(cache->AllIndexedFiles().empty());
  EXPECT_LT(std::chrono::steady_clock::duration(returnedAt - stoppedAt.load()), std::chrono::seconds(1));
}

TEST_F(DownloadCacheTest, CleanupDeletesLeastRecentlyServedOldFilesDownToTheLimit) {
  GatherOptionsManager options;
  RelayDownloadSettings settings(options);
  const unsigned long long limit = settings.CacheLimitBytes();
  ASSERT_EQ(limit, 1048576u);
  const Instant now = Instant::Now();
  const TimeInterval day = 24 * 60 * 60 * TimeInterval::Second();
  struct File {
    const char* name;
    unsigned long long size;
    Instant accessed;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> left;
  };
  // "One byte over" holds limit - 10 + 6 + 5 = limit + 1 bytes; deleting c, the oldest, leaves
  // limit - 4. In the third case 3 * 524288 + 1 = 1572865 bytes: without d it is still over,
  // without c it is exactly 1048576, and that is within the limit. In the last two a file accessed
  // too recently ends the cleanup although the total is still over.
  const std::vector<Case> cases{
      {"at the limit", {{"a", limit - 10, now - 5 * day}, {"b", 10, now - 4 * day}}, {"a", "b"}},
      {"one byte over",
       {{"a", limit - 10, now - 5 * day}, {"b", 6, now - 4 * day}, {"c", 5, now - 6 * day}},
       {"a", "b"}},
      {"over until the oldest two are gone",
       {{"a", limit / 2, now - 3 * day},
        {"b", limit / 2, now - 2 * day},
        {"c", limit / 2, now - 4 * day},
        {"d", 1, now - 9 * day}},
       {"a", "b"}},
      {"the oldest is too young",
       {{"a", limit, now - day + 60 * TimeInterval::Second()}, {"b", limit, now}},
       {"a", "b"}},
      {"young files stop it half way",
       {{"a", limit, now - 2 * day}, {"b", limit, now - TimeInterval::Second()}, {"c", limit, now}},
       {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cacheDir_);
    std::filesystem::create_directories(cacheDir_);
    // The cases rely on the minimum age from the settings: an access one minute short of a day ago
    // protects a file, one two days ago does not.
    auto cache = std::make_unique<DownloadCache>(Loc(cacheDir_), Loc(db_), limit, settings.CacheMinAge());
    // The database outlives each round, so entries written by the cache before are loaded here and
    // have to go before the case adds its own.
    for (const auto& f : cache->AllIndexedFiles())
      cache->DeleteFromIndex(f.location);
    uint32_t n = 0;
    for (const File& f : c.files) {
      // The sizes counted are the index's, not the files'.
      TestSupport::WriteFileBytes(InCache(f.name), f.name);
      cache->AddToIndex(Loc(InCache(f.name)), Sha1Of(n), Sha256Of(n), f.size, f.accessed, f.accessed);
      ++n;
    }
    cache->GarbageCollect(never_);
    EXPECT_EQ(TestSupport::Entries(cacheDir_), c.left);
    std::vector<std::string> indexed;
    for (const std::string& name : c.left)
      indexed.push_back(InCache(name));
    EXPECT_EQ(Paths(cache->AllIndexedFiles()), indexed);
  }
}

TEST_F(DownloadCacheTest, FailedCommitKeepsTheOldRowsAndTheNextOneWritesThem) {
  auto cache = MakeCache();
  cache->AddToIndex(Loc(InCache("one")), Sha1Of(1), Sha256Of(1), 1, Instant(1), Instant(2));
  cache->CommitToDatabase(never_);
  cache->AddToIndex(Loc(InCache("two")), Sha1Of(2), Sha256Of(2), 1, Instant(1), Instant(2));
  // The second row's insert fails after the table was cleared.
  ASSERT_EQ(Sql("create trigger refuse before insert on FILES when new.Path like '%two' begin select "
                "raise(abort, 'refused'); end; select 'ok';"),
            "ok");
  // The error reaches the caller and the clearing of the table is rolled back with it, so the row
  // "one" is still there.
  EXPECT_THROW(cache->CommitToDatabase(never_), SQLite::Error);
  EXPECT_EQ(Sql("select group_concat(Path, ',') from FILES"), InCache("one"));
  ASSERT_EQ(Sql("drop trigger refuse; select 'ok';"), "ok");
  // The index in memory was not touched by the failure, so the same call now writes both rows.
  cache->CommitToDatabase(never_);
  EXPECT_EQ(Sql("select group_concat(Path, ',') from FILES"), InCache("one") + "," + InCache("two"));
  cache->AddToIndex(Loc(InCache("three")), Sha1Of(3), Sha256Of(3), 1, Instant(1), Instant(2));
  // No commit follows the third entry; the destructor writes it.
  cache.reset();
  EXPECT_EQ(Sql("select count(*) from FILES"), "3");
}

TEST_F(DownloadCacheTest, TasksRunOnARealSchedulerWithTheirSettingsReadAtEachReschedule) {
  // Due at once for the two minute-based tasks, then a minute after their run (the settings are read
  // again); the synchronise every second.
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CacheSynchronizeIntervalSeconds"), U8("1")));
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CacheCleanupIntervalMinutes"), U8("0")));
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CacheCommitIntervalMinutes"), U8("0")));
  // With a limit of 1 byte and no minimum age, the 101 bytes indexed are over. Deleting "old",
  // accessed first, leaves 1 byte, which is within the limit, so "kept" stays.
  auto cache = MakeCache(1, TimeInterval::Zero());
  TestSupport::WriteFileBytes(InCache("old"), "to be cleaned up");
  TestSupport::WriteFileBytes(InCache("kept"), "k");
  cache->AddToIndex(Loc(InCache("old")), Sha1Of(1), Sha256Of(1), 100, Instant(1), Instant(1));
  cache->AddToIndex(Loc(InCache("kept")), Sha1Of(2), Sha256Of(2), 1, Instant(2), Instant(2));
  TestSupport::NamedLogRecorder log;
  TaskScheduler scheduler;
  cache->ScheduleTasks(scheduler);
  // Set after scheduling, so the first runs are due at once and the next a minute later. A cleanup
  // repeated at once could find "copied" in the cache, be over the limit again and delete more
  // files.
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CacheCleanupIntervalMinutes"), U8("1")));
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CacheCommitIntervalMinutes"), U8("1")));
  TestSupport::WriteFileBytes(dir_ / "tmp", "copied in later");
  const std::string sha1 = Sha1Sum(dir_ / "tmp");
  scheduler.Start();
  // Each task's own effect is waited for, never a time.
  while (TestSupport::Exists(InCache("old")))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (Sql("select count(*) from FILES where Path = '" + InCache("kept") + "'") != "1")
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Written elsewhere and renamed in, so a pass running at that moment finds either the whole file
  // or none.
  std::filesystem::rename(dir_ / "tmp", InCache("copied"));
  // Nothing but a synchronise pass can index this file, so finding its digest shows that the task
  // ran.
  while (!cache->HasFile(Hex(sha1, "sha1")))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  scheduler.Stop();
  EXPECT_FALSE(cache->LastIndexed(Loc(InCache("old"))));
  EXPECT_TRUE(log.Take("critical").empty());
}

TEST_F(DownloadCacheTest, HundredThousandSmallFilesAreIndexedAndCommittedInBoundedMemory) {
  // Each file holds its own number as text, so all contents and digests differ, and the names are
  // padded to seven digits.
  const std::string script = "import os,sys\nd=sys.argv[1]\nfor i in range(100000):\n"
                             "  open(os.path.join(d,'%07d' % i),'w').write(str(i))\n";
  ASSERT_EQ(std::system(("python3 -c \"" + script + "\" " + Quoted(cacheDir_)).c_str()), 0);
  auto cache = MakeCache();
  const std::size_t before = AllocatedBytes();
  cache->Synchronize(never_);
  // Taken before the commit, so the figure covers what the pass left allocated and nothing of the
  // database write.
  const std::size_t after = AllocatedBytes();
  cache->CommitToDatabase(never_);
  EXPECT_EQ(cache->AllIndexedFiles().size(), 100000u);
  // 64 MiB over 100000 files is about 671 bytes for each.
  EXPECT_LT(after - before, std::size_t{64} << 20) << after - before;
  RecordProperty("index_bytes", std::to_string(after - before));
  EXPECT_EQ(Sql("select count(*) from FILES"), "100000");
  EXPECT_EQ(Str(cache->GetFile(Hex(Sha1Sum(InCache("0099999")), "sha1"))->PathRef()), InCache("0099999"));
  std::filesystem::remove_all(cacheDir_);
}

} // namespace
