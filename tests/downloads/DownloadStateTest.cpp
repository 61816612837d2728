/*
 * Tests the SQLite file that records download states: its schema and start-up repair, the allowed
 * state changes, retry counts, stored hashes, the selection queries and concurrent writers. The
 * fixture puts the storage into a scratch directory, lets InitializeDownloadState create the file
 * and remembers its path. Changes are then made through DownloadState and read back with the
 * sqlite3 command-line tool, so the checks see the stored rows and not only the class's own view
 * of them. Other tests go the opposite way: they alter rows with SQL and watch how the class or
 * the start-up code reacts. The last ones count commits by the change counter in the file header.
 */
#include "downloads/DownloadState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/ClientSettings.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/Hex.h"
#include "core/TextView.h"
#include "downloads/DownloadStateSchema.h"
#include "downloads/DownloadTargetText.h"
#include "gather/GatherOptionsManager.h"
#include "log/RequirementFailure.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;
using S = DownloadStatus;

const std::string kSha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

OpenSSLHashValue Hash(const std::string& hex, const char* name) {
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(name));
}
URL Url(const std::string& text) {
  return URL(TextView::Ref(text));
}
// A digest that differs for every n.
OpenSSLHashValue Sha1Of(uint32_t n) {
  // Eight hex digits of n and 32 zeros make the 40 digits of a SHA-1; the array has one more place
  // for the terminator. For n = 100 the text begins with 00000064.
  char hex[41];
  std::snprintf(hex, sizeof hex, "%08x%032x", n, 0);
  return Hash(hex, "sha1");
}

// CRC-32/BZIP2 bit by bit: the reference for the stored CRC column.
uint32_t ReferenceCRC(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char b : bytes) {
    // Bytes enter at the top and the register shifts left, so the highest bit counts first. The
    // common reflected CRC-32, as in zlib, gives other values for the same bytes.
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return ~crc;
}

class DownloadStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Both paths must be written before InitializeDownloadState runs, because the place of the
    // database is derived from the settings.
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(settingsRoot_.Path() + "/storage")));
    ASSERT_TRUE(SetSettingValueString(U8("_QRNRelay_HTTPServer_ServerRootPath"),
                                      Ref(settingsRoot_.Path() + "/root")));
    InitializeDownloadState(settings_, false);
    db_ = Str(settings_.DownloadStateLocation().PathRef());
  }

  // One value (or rows joined by "|" and new lines) read by the sqlite3 command-line tool.
  std::string Sql(const std::string& query) const {
    // The query stands in double quotes for the shell. SQL strings therefore use single quotes,
    // and a double quote inside a query has to be escaped for the shell, as the schema test does
    // around notnull.
    return TestSupport::TrimmedCommandOutput("sqlite3 -batch '" + db_ + "' \"" + query + "\"");
  }
  // The closing select shows that the tool got through all the statements: an error message, or
  // output without the ok, fails the comparison. The assertion returns from this helper only, not
  // from the test.
  void Exec(const std::string& statements) const { ASSERT_EQ(Sql(statements + "; select 'ok';"), "ok"); }

  TestSupport::SettingsRoot settingsRoot_;
  GatherOptionsManager options_;
  // Constructed from options_, so it has to be declared after it.
  RelayDownloadSettings settings_{options_};
  std::string db_;
};

TEST_F(DownloadStateTest, SettingsComeFromTheGatherOptions) {
  const std::string content = settingsRoot_.Path() + "/root/kvmirror/downloads";
  EXPECT_EQ(db_, settingsRoot_.Path() + "/storage/Mirror Server/config/DownloadState.db");
  EXPECT_TRUE(TestSupport::Exists(db_));
  EXPECT_TRUE(TestSupport::Exists(content));
  // Removed so that the directory check below can succeed only if asking for a progress file
  // location creates the directories again.
  std::filesystem::remove_all(content);
  EXPECT_EQ(Str(settings_.ProgressFileLocation(T::Indexed(ActionID(42), 3, Url("u"), {}, {})).PathRef()),
            content + "/ActiveDownloads/indexed_42_3");
  EXPECT_TRUE(std::filesystem::is_directory(content + "/ActiveDownloads"));
  EXPECT_EQ(Str(settings_.URLRequestURLPath(ActionID(42)).Text()), "/kvmirror/downloads/ActionURLs/dl_42");
  EXPECT_EQ(Str(settings_.HashURLPath(Hash(kSha256Hex, "sha256")).Text()),
            "/kvmirror/downloads/sha256/" + kSha256Hex);
  // The default is 1 GiB: 1024 * 1024 * 1024 bytes.
  EXPECT_EQ(settings_.CacheLimitBytes(), 1073741824u);
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_RetryMinutes"), U8("3")));
  // Three minutes are 180 seconds, or 180000000 microseconds.
  EXPECT_EQ(settings_.RetryInterval().Microseconds(), 180000000);
}

TEST_F(DownloadStateTest, SchemaOfAFreshFile) {
  EXPECT_EQ(Sql("select NAME, IVALUE from DBINFO"), "VERSION|7");
  EXPECT_EQ(Sql("select group_concat(Status || '=' || String, ',') from DOWNLOAD_STRING order by Status"),
            "0=NEW,1=REQUEST_SUBMITTED,2=DOWNLOADING,3=COMPLETED,4=FAILED,5=QUEUED,6=SUSPENDED");
  const std::vector<std::pair<std::string, std::string>> keys{{"URL_REQUESTS", "ActionID"},
                                                              {"INDEXED_DOWNLOADS", "ActionID,DownloadIndex"},
                                                              {"DYNAMIC_DOWNLOADS", "ActionID,HashValue,URL"},
                                                              {"DBINFO", "NAME"},
                                                              {"DOWNLOAD_STRING", "Status"}};
  for (const auto& [table, key] : keys)
    EXPECT_EQ(Sql("select group_concat(name, ',') from (select name from pragma_table_info('" + table +
                  "') where pk > 0 order by pk)"),
              key)
        << table;
  EXPECT_EQ(
      Sql("select group_concat(name || ':' || type || ':' || \\\"notnull\\\", ',') from "
          "pragma_table_info('INDEXED_DOWNLOADS')"),
      "ActionID:INTEGER:1,DownloadIndex:INTEGER:1,URL:TEXT:1,HashAlgorithm:TEXT:0,HashValue:TEXT:0,"
      "Size:INTEGER:0,ContentLength:INTEGER:0,Status:INTEGER:1,LastUpdate:INTEGER:1,RetryCount:INTEGER:1,"
      "ErrorCode:INTEGER:0,ErrorString:TEXT:0");
  // No table exists beyond the five whose keys are checked above.
  EXPECT_EQ(Sql("select count(*) from sqlite_master where type = 'table'"), "5");
}

TEST_F(DownloadStateTest, OlderVersionIsDroppedNewerRefused) {
  {
    // The block ends this object before the schema work below opens a connection of its own.
    DownloadState state(settings_);
    state.MarkQueued(T::URLRequest(ActionID(1)));
  }
  // The result tells whether the old tables were dropped and made anew: false for a file of the
  // current version, true for an older one.
  const auto initialize = [&] {
    const SQLite::AutoDatabase db =
        OpenSQLiteDatabase(settings_.DownloadStateLocation(), TimeInterval::NoLimit(), ConnectionReadWrite);
    return InitializeDownloadState(db.Get());
  };
  // The same version: rows kept, the legend rewritten.
  Exec("update DOWNLOAD_STRING set String = 'x'");
  EXPECT_FALSE(initialize());
  EXPECT_EQ(Sql("select count(*) from URL_REQUESTS"), "1");
  EXPECT_EQ(Sql("select String from DOWNLOAD_STRING where Status = 5"), "QUEUED");

  // The extra table stands for something the current schema does not have. It must go together
  // with the rows, which shows that the whole old content is dropped and not just the known
  // tables.
  Exec("update DBINFO set IVALUE = 5; create table HASH_MAPPINGS (SHA1 TEXT, SHA256 TEXT)");
  EXPECT_TRUE(initialize());
  EXPECT_EQ(Sql("select IVALUE from DBINFO where NAME = 'VERSION'"), "7");
  EXPECT_EQ(Sql("select count(*) from URL_REQUESTS"), "0");
  EXPECT_EQ(Sql("select count(*) from sqlite_master where name = 'HASH_MAPPINGS'"), "0");
  EXPECT_EQ(Sql("select count(*) from DOWNLOAD_STRING"), "7");

  // The legend table is removed as well, so that any write by the refused start-up would show:
  // version, row and missing table must all be found unchanged afterwards.
  Exec("insert into URL_REQUESTS values (9, 3, 0, 0, null, null); update DBINFO set IVALUE = 8; "
       "drop table DOWNLOAD_STRING");
  try {
    initialize();
    ADD_FAILURE() << "a newer schema was taken";
  } catch (const RequirementFailure& e) {
    EXPECT_NE(Str(e.uwhat()).find("(schemaVersion < SCHEMA_VERSION)"), std::string::npos) << Str(e.uwhat());
  }
  EXPECT_EQ(Sql("select IVALUE from DBINFO"), "8");
  EXPECT_EQ(Sql("select count(*) from URL_REQUESTS"), "1");
  EXPECT_EQ(Sql("select count(*) from sqlite_master where name = 'DOWNLOAD_STRING'"), "0");
}

TEST_F(DownloadStateTest, TransitionTable) {
  // Rows: current state (7: a state nobody knows, taken as FAILED); columns: the new state.
  const char* table[8] = {".y..yy.", ".y..yy.", "..yyy.y", ".y..yy.",
                          ".y..yy.", "..yyy.y", "....yy.", ".y..yy."};
  DownloadState state(settings_);
  for (uint32_t current = 0; current < 8; ++current)
    for (uint32_t next = 0; next < 7; ++next) {
      // Gives each pair its own row, since next stays below 10: 7 -> 6 uses action 76.
      const uint32_t id = current * 10 + next;
      SCOPED_TRACE(std::to_string(current) + " -> " + std::to_string(next));
      const T target = T::URLRequest(ActionID(id));
      // Inserted by SQL because a row in any state is needed here, even in state 7, which the
      // class has no name for. The time 100 differs from the 200 of the change, so an untouched
      // row can be told from an updated one.
      Exec("insert into URL_REQUESTS values (" + std::to_string(id) + ", " + std::to_string(current) +
           ", 100, 0, null, null)");
      const S wanted(static_cast<S::State>(next), Instant::FromSeconds(200), 0, {});
      // Row 0 is ".y..yy.", so NEW may go to 1, 4 and 5 (REQUEST_SUBMITTED, FAILED, QUEUED) and
      // nowhere else. Rows 4 and 7 are equal, which is what taking an unknown state as FAILED
      // means.
      const bool allowed = table[current][next] == 'y';
      // The predicate and the actual write are both checked against the table, so they cannot
      // drift apart unnoticed.
      EXPECT_EQ(state.ValidStateChange(static_cast<S::State>(current), static_cast<S::State>(next)), allowed);
      if (allowed) {
        EXPECT_NO_THROW(state.UpdateStatus(target, wanted));
      } else {
        EXPECT_THROW(state.UpdateStatus(target, wanted), InvalidDownloadStateChange);
      }
      EXPECT_EQ(
          Sql("select Status || ',' || LastUpdate from URL_REQUESTS where ActionID = " + std::to_string(id)),
          allowed ? std::to_string(next) + ",200" : std::to_string(current) + ",100");
    }
}

TEST_F(DownloadStateTest, FirstStatusRefusalsAndRetryCount) {
  DownloadState state(settings_);
  const T indexed = T::Indexed(ActionID(4), 1, Url("http://h/f"), Hash(kSha1Hex, "sha1"), 10ull);
  // A target without a record may start in DOWNLOADING, although NEW -> DOWNLOADING is refused
  // below: the transition rules apply only once a state is stored.
  state.MarkDownloading(indexed);
  EXPECT_EQ(Sql("select Status, RetryCount, ContentLength is null from INDEXED_DOWNLOADS"), "2|0|1");
  const T fresh = T::URLRequest(ActionID(8));
  state.MarkNew(fresh);
  try {
    state.MarkDownloading(fresh);
    ADD_FAILURE() << "NEW -> DOWNLOADING taken";
  } catch (const InvalidDownloadStateChange& e) {
    EXPECT_EQ(Str(e.uwhat()), "Invalid download state change (NEW -> DOWNLOADING)");
  }
  // The refused change left the stored state as it was, so the path through QUEUED is still open.
  EXPECT_EQ(state.GetStatus(fresh)->state, S::NEW);
  state.MarkQueued(fresh);
  state.MarkDownloading(fresh);
  state.MarkCompleted(fresh);
  try {
    state.MarkCompleted(fresh);
    ADD_FAILURE() << "a second COMPLETED taken";
  } catch (const InvalidDownloadStateChange& e) {
    EXPECT_EQ(Str(e.uwhat()), "Invalid download state change (COMPLETED -> COMPLETED)");
  }
  state.IncrementRetryCount(fresh);
  state.IncrementRetryCount(fresh);
  // Queuing a completed target again is allowed and keeps its count of 2.
  state.MarkQueued(fresh);
  EXPECT_EQ(state.GetStatus(fresh)->retryCount, 2u);
  EXPECT_EQ(Sql("select Status, RetryCount from URL_REQUESTS where ActionID = 8"), "5|2");
  // The count stays within 32 bits, so the record stays readable.
  state.SetMaxRetryCount(fresh);
  // The stored maximum is 4294967295, that is 2^32 - 1, and one more increment leaves it there.
  state.IncrementRetryCount(fresh);
  EXPECT_EQ(state.GetStatus(fresh)->retryCount, 4294967295u);
}

TEST_F(DownloadStateTest, TimesAndErrorsAsStored) {
  DownloadState state(settings_);
  const T a = T::URLRequest(ActionID(1));
  // Times are stored in whole seconds, so 2500000 microseconds become 2. The empty error text must
  // stay an empty string and not turn into null; quote() in the query makes the difference
  // visible.
  state.UpdateStatus(a, S(S::FAILED, Instant(2500000), 0, DownloadError(DownloadError::Generic, U8(""))));
  EXPECT_EQ(Sql("select LastUpdate, ErrorCode, quote(ErrorString) from URL_REQUESTS"), "2|2|''");
  const NullOr<S> read = state.GetStatus(a);
  EXPECT_EQ(read->timestamp.Microseconds(), 2000000);
  ASSERT_TRUE(read->error);
  EXPECT_EQ(Str(read->error->Text()), "");
  EXPECT_EQ(read->error->Code(), DownloadError::Generic);
  // The fraction is cut towards zero: -2.5 seconds are stored as -2, not -3.
  state.UpdateStatus(
      a, S(S::FAILED, Instant(-2500000), 0, DownloadError(DownloadError::RemovedFromCache, U8("gone"))));
  EXPECT_EQ(Sql("select LastUpdate, ErrorCode, ErrorString from URL_REQUESTS"), "-2|1|gone");
  // Leaving FAILED clears both error columns, so an old reason does not stay with a queued target.
  state.MarkQueued(a);
  EXPECT_EQ(Sql("select ErrorCode is null, ErrorString is null from URL_REQUESTS"), "1|1");
  EXPECT_TRUE(state.GetStatus(a)->error.IsNull());

  Exec("update URL_REQUESTS set RetryCount = -1");
  try {
    state.GetStatus(a);
    ADD_FAILURE() << "a negative count was read";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SQLite integer value out of range");
  }
  // 4294967296 is 2^32. Cut to 32 bits it would read as 0, a valid NEW, so the range has to be
  // checked before the value is narrowed.
  Exec("update URL_REQUESTS set RetryCount = 0, Status = 4294967296");
  EXPECT_THROW(state.GetStatus(a), std::out_of_range);
}

TEST_F(DownloadStateTest, HashesAreBlobsAndFindTheirRows) {
  DownloadState state(settings_);
  const OpenSSLHashValue sha256 = Hash(kSha256Hex, "sha256");
  const T dynamic = T::Dynamic(ActionID(3), sha256, 77, Url("http://h/d"));
  const T otherAction = T::Dynamic(ActionID(4), sha256, 77, Url("http://h/d"));
  const T indexed = T::Indexed(ActionID(3), 1, Url("http://h/i"), sha256, {});
  state.MarkQueued(dynamic);
  state.MarkQueued(otherAction);
  state.MarkQueued(indexed);
  state.MarkDownloading(dynamic); // found by its hash: an update, not a second insert
  EXPECT_EQ(Sql("select count(*), group_concat(typeof(HashValue)) from DYNAMIC_DOWNLOADS"), "2|blob,blob");
  EXPECT_EQ(Sql("select typeof(HashValue), HashValue, HashAlgorithm from INDEXED_DOWNLOADS"),
            "blob|" + kSha256Hex + "|sha256");
  // SQLite never treats a blob as equal to a text, so a query has to cast the digits to a blob
  // before it finds these rows. A lookup that binds the digest as text would miss every record.
  EXPECT_EQ(Sql("select count(*) from DYNAMIC_DOWNLOADS where HashValue = '" + kSha256Hex + "'"), "0");
  EXPECT_EQ(
      Sql("select count(*) from DYNAMIC_DOWNLOADS where HashValue = cast('" + kSha256Hex + "' as blob)"),
      "2");
  // Another reader of the file sees the same: python3's sqlite3 reads the digest back as bytes.
  EXPECT_EQ(
      TestSupport::TrimmedCommandOutput(
          "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
          "print(*c.execute('select typeof(HashValue), HashValue from INDEXED_DOWNLOADS').fetchone())\" '" +
          db_ + "'"),
      "blob b'" + kSha256Hex + "'");
  EXPECT_EQ(state.GetStatus(dynamic)->state, S::DOWNLOADING);
  EXPECT_EQ(state.GetStatus(otherAction)->state, S::QUEUED);

  // The CRC is taken over the 32 raw bytes of the digest, not over the 64 hex digits that the
  // column holds.
  const std::string digest(reinterpret_cast<const char*>(static_cast<ConstData>(sha256).begin()), 32);
  const uint32_t crc = ReferenceCRC(digest);
  EXPECT_EQ(DownloadState::HashCRC(sha256), crc);
  EXPECT_EQ(Sql("select distinct CRC from DYNAMIC_DOWNLOADS"), std::to_string(crc));
  EXPECT_EQ(state.GetRecentDynamicDownloads(crc).size(), 2u);
  EXPECT_EQ(state.GetRecentDynamicDownloads(crc + 1).size(), 0u);
  const std::vector<T> byHash = state.GetRecentDynamicDownloads(sha256);
  // Compared as sets because the test does not fix an order for these rows.
  EXPECT_EQ(std::set<T>(byHash.begin(), byHash.end()), (std::set<T>{dynamic, otherAction}));
  ASSERT_TRUE(state.GetHash(ActionID(3), 1));
  EXPECT_TRUE(*state.GetHash(ActionID(3), 1) == sha256);

  // The columns of an indexed download; a missing record reads as none and is no error to write.
  EXPECT_TRUE(state.GetSize(ActionID(3), 1).IsNull());
  EXPECT_TRUE(state.GetContentLength(ActionID(3), 1).IsNull());
  // Both sizes are above 4294967295, so a 32-bit step on the way in or out would show.
  state.SetSize(ActionID(3), 1, 5000000000ull);
  state.SetContentLength(ActionID(3), 1, 6000000000ull);
  // Replaces algorithm and digest together: the record held a sha256 until now.
  state.SetHash(ActionID(3), 1, Hash(kSha1Hex, "sha1"));
  EXPECT_EQ(*state.GetSize(ActionID(3), 1), 5000000000ull);
  EXPECT_EQ(*state.GetContentLength(ActionID(3), 1), 6000000000ull);
  EXPECT_EQ(state.GetHash(ActionID(3), 1)->AsHexString(), kSha1Hex);
  // There is no record with index 2. Writing to it neither throws nor creates one, as the next
  // line shows.
  EXPECT_NO_THROW(state.SetSize(ActionID(3), 2, 1));
  EXPECT_TRUE(state.GetSize(ActionID(3), 2).IsNull());
  EXPECT_TRUE(state.GetHash(ActionID(9), 9).IsNull());
  // Action 3 has a dynamic and an indexed record but counts once, beside action 4.
  EXPECT_EQ(state.GetAllActionIDs().size(), 2u);

  // A stored digest must be the whole digest in hex digits, of a known algorithm.
  const std::string sha1Hex = kSha1Hex;
  // Each entry pairs an assignment with the read that has to react to it. The digests are two
  // digits short (38), two digits long (42), or have an x in the first place.
  const std::vector<std::pair<std::string, std::function<void()>>> spoilt{
      {"HashValue = cast('" + sha1Hex.substr(2) + "' as blob)",
       [&] { EXPECT_THROW(state.GetHash(ActionID(3), 1), InvalidHexDigit); }},
      {"HashValue = cast('" + sha1Hex + "00' as blob)",
       [&] { EXPECT_THROW(state.GetHash(ActionID(3), 1), InvalidHexDigit); }},
      {"HashValue = cast('x" + sha1Hex.substr(1) + "' as blob)",
       [&] { EXPECT_THROW(state.GetHash(ActionID(3), 1), InvalidHexDigit); }},
      {"HashAlgorithm = 'sha2'",
       [&] { EXPECT_THROW(state.GetHash(ActionID(3), 1), OpenSSLBadHashValueAlgorithm); }},
      {"HashValue = cast('" + sha1Hex + "' as blob), HashAlgorithm = 'SHA-1'",
       [&] {
         // SHA-1 is another accepted spelling of sha1, so this record must read normally.
         EXPECT_EQ(state.GetIndexedDownloads(ActionID(3)).at(0).Hashes().at(0).AsHexString(), sha1Hex);
       }},
  };
  for (const auto& [set, check] : spoilt) {
    SCOPED_TRACE(set);
    // When a column is assigned twice in one update, SQLite uses the rightmost value, so an
    // entry's own HashAlgorithm wins over the sha1 put in front. In the sha2 case the digest with
    // the x is still in the row, so the algorithm is examined before the digits.
    Exec("update INDEXED_DOWNLOADS set HashAlgorithm = 'sha1', " + set);
    check();
  }
}

TEST_F(DownloadStateTest, StartUpResetsAbandonedStatesOnly) {
  {
    DownloadState state(settings_);
    const S::State states[] = {S::NEW,    S::REQUEST_SUBMITTED, S::DOWNLOADING, S::COMPLETED, S::FAILED,
                               S::QUEUED, S::SUSPENDED};
    for (const S::State s : states) {
      // The state number serves as the action and is added to the time, so each row found after
      // the restart still tells which state it came from: QUEUED is action 5 with time 1005.
      state.UpdateStatus(T::URLRequest(ActionID(s)), S(s, Instant::FromSeconds(1000 + s), 0,
                                                       DownloadError(DownloadError::Generic, U8("e"))));
      state.UpdateStatus(T::Indexed(ActionID(s), 1, Url("u"), {}, {}),
                         S(s, Instant::FromSeconds(1000 + s), 0, {}));
      state.UpdateStatus(T::Dynamic(ActionID(s), Sha1Of(s), 1, Url("u")),
                         S(s, Instant::FromSeconds(1000 + s), 0, {}));
    }
    Exec("update URL_REQUESTS set RetryCount = 3; update DYNAMIC_DOWNLOADS set RetryCount = 3");
  }
  InitializeDownloadState(settings_, false);
  // Rows 2 and 5, once DOWNLOADING and QUEUED, are back at 0 (NEW) and have no error text, but
  // keep their time and their count of 3. The other five rows are unchanged.
  EXPECT_EQ(
      Sql("select group_concat(ActionID || ':' || Status || ':' || LastUpdate || ':' || RetryCount || ':' || "
          "ifnull(ErrorString, '-'), ' ') from URL_REQUESTS"),
      "0:0:1000:3:e 1:1:1001:3:e 2:0:1002:3:- 3:3:1003:3:e 4:4:1004:3:e 5:0:1005:3:- 6:6:1006:3:e");
  // One digit for each former state 0 to 6: the zeros in the third and sixth places are the reset
  // ones.
  EXPECT_EQ(Sql("select group_concat(Status, '') from INDEXED_DOWNLOADS"), "0103406");
  // Each pair is the status followed by the retry count, so 03 is a NEW record with its three
  // retries kept.
  EXPECT_EQ(Sql("select group_concat(Status || RetryCount, ' ') from DYNAMIC_DOWNLOADS"),
            "03 13 03 33 43 03 63");
}

TEST_F(DownloadStateTest, RetryableSelection) {
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_RetryLimit"), U8("3")));
  ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_RetryMinutes"), U8("10")));
  DownloadState state(settings_);
  struct Case {
    S::State state;
    uint32_t retries;
    int64_t secondsAgo;
    bool retryable;
  };
  // The limits above are 3 retries and 10 minutes, that is 600 seconds. A FAILED record is taken
  // with 2 retries after 660 seconds but not after 540, and not with 3 retries; exactly 600
  // seconds is enough. NEW is taken whatever its count and age. A time in the future also counts
  // as due, since otherwise a clock set back would hold the target up.
  const Case cases[] = {
      {S::FAILED, 2, 660, true},      {S::FAILED, 2, 540, false},
      {S::FAILED, 3, 660, false},     {S::NEW, 3, 0, true},
      {S::FAILED, 0, 600, true},      {S::FAILED, 0, -3600, true}, // clock set back
      {S::COMPLETED, 0, 9999, false}, {S::SUSPENDED, 0, 9999, false},
      {S::QUEUED, 0, 9999, false},
  };
  std::vector<T> expected;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const T target = T::Indexed(ActionID(1), i + 1, Url("u"), {}, {});
    // The age is turned into a time stamp by subtracting it from now, in microseconds; a negative
    // age lies in the future.
    state.UpdateStatus(target, S(c.state, Instant::Now() - TimeInterval(c.secondsAgo * 1000000), 0, {}));
    Exec("update INDEXED_DOWNLOADS set RetryCount = " + std::to_string(c.retries) +
         " where DownloadIndex = " + std::to_string(i + 1));
    if (c.retryable)
      expected.push_back(target);
  }
  // One of each kind, to see the order of kinds.
  const T dynamic = T::Dynamic(ActionID(2), Sha1Of(1), 5, Url("d"));
  const T request = T::URLRequest(ActionID(3));
  state.MarkNew(dynamic);
  state.MarkNew(request);
  // The expected order is URL requests, then indexed, then dynamic downloads, whatever the order
  // in which they were recorded.
  expected.insert(expected.begin(), request);
  expected.push_back(dynamic);
  EXPECT_EQ(state.GetRetryableDownloads(), expected);
}

TEST_F(DownloadStateTest, RecentDynamicDownloadsAndObsoleteRecords) {
  DownloadState state(settings_);
  for (uint32_t i = 0; i < 25; ++i)
    state.MarkQueued(T::Dynamic(ActionID(5), Sha1Of(i), i, Url("u")));
  const T old = T::Dynamic(ActionID(6), Sha1Of(100), 1, Url("u"));
  const T sixDays = T::Dynamic(ActionID(6), Sha1Of(101), 1, Url("u"));
  // Eight and six days lie on either side of the age limit for recent downloads. The LL keeps the
  // product in 64 bits: eight days are 691200000000 microseconds.
  state.UpdateStatus(old, S(S::QUEUED, Instant::Now() - TimeInterval(8LL * 86400 * 1000000), 0, {}));
  state.UpdateStatus(sixDays, S(S::QUEUED, Instant::Now() - TimeInterval(6LL * 86400 * 1000000), 0, {}));
  EXPECT_EQ(state.GetLast20DynamicDownloads(ActionID(5)).size(), 20u);
  EXPECT_EQ(state.GetLast20DynamicDownloads(ActionID(6)), std::vector<T>{sixDays});
  EXPECT_TRUE(state.GetRecentDynamicDownloads(Sha1Of(100)).empty());
  // The old record was only left out of the answers above; both rows are still stored.
  EXPECT_EQ(Sql("select count(*) from DYNAMIC_DOWNLOADS where ActionID = 6"), "2");

  state.UpdateStatus(T::URLRequest(ActionID(7)), S(S::FAILED, Instant::FromSeconds(5000), 0, {}));
  state.UpdateStatus(T::URLRequest(ActionID(8)), S(S::FAILED, Instant::FromSeconds(4999), 0, {}));
  state.UpdateStatus(T::Indexed(ActionID(8), 1, Url("u"), {}, {}),
                     S(S::COMPLETED, Instant::FromSeconds(4999), 0, {}));
  // The cut-off is reduced to whole seconds, here 5000, before it is compared. Records of second
  // 4999 go, in URL_REQUESTS as well as INDEXED_DOWNLOADS and whether FAILED or COMPLETED.
  state.DeleteObsoleteDownloads(Instant(5000999999));
  EXPECT_EQ(Sql("select group_concat(ActionID) from URL_REQUESTS"), "7"); // equal to the cut-off: kept
  EXPECT_EQ(Sql("select count(*) from INDEXED_DOWNLOADS"), "0");
  // The 25 records of action 5 and the two of action 6 are all later than the cut-off.
  EXPECT_EQ(Sql("select count(*) from DYNAMIC_DOWNLOADS"), "27");
}

TEST_F(DownloadStateTest, RetryCountsOfADynamicTargetFollowItsHash) {
  DownloadState state(settings_);
  // The first two targets share a digest but differ in action and URL; the third shares action and
  // URL with the first but has another digest.
  const T a = T::Dynamic(ActionID(1), Sha1Of(1), 5, Url("a"));
  const T b = T::Dynamic(ActionID(2), Sha1Of(1), 5, Url("b"));
  const T other = T::Dynamic(ActionID(1), Sha1Of(2), 5, Url("a"));
  for (const T& t : {a, b, other})
    state.MarkQueued(t);
  // Each call raises the count in every row with that digest, so one call through a and one
  // through b leave both rows at 2 and the third at 0.
  state.IncrementRetryCount(a);
  state.IncrementRetryCount(b);
  EXPECT_EQ(
      Sql("select group_concat(ActionID || URL || RetryCount, ' ') from DYNAMIC_DOWNLOADS order by rowid"),
      "1a2 2b2 1a0");
  state.SetMaxRetryCount(other);
  // Clearing through b also clears the row of a, while the maximum set for the other digest stays.
  state.ClearRetryCount(b);
  EXPECT_EQ(Sql("select group_concat(RetryCount, ' ') from DYNAMIC_DOWNLOADS order by rowid"),
            "0 0 4294967295");
}

// The rows of one query may name different algorithms, each spelt its own way; each row keeps its own, and
// an unknown name fails even after known ones.
TEST_F(DownloadStateTest, RowsOfOneQueryKeepTheirOwnAlgorithms) {
  DownloadState state(settings_);
  const struct {
    uint32_t index;
    const char* stored; // as written into HashAlgorithm
    const std::string* hex;
    const char* algorithm; // as read back
  } rows[] = {
      {1, "sha1", &kSha1Hex, "sha1"}, {2, "sha256", &kSha256Hex, "sha256"},  {3, "SHA-1", &kSha1Hex, "sha1"},
      {4, "sha1", &kSha1Hex, "sha1"}, {5, "sha-256", &kSha256Hex, "sha256"},
  };
  for (const auto& row : rows)
    state.MarkNew(T::Indexed(ActionID(7), row.index, Url("http://h/" + std::to_string(row.index)),
                             Hash(*row.hex, row.algorithm), {}));
  // The names are put in by SQL after the records were made, so that the column holds exactly the
  // spelling under test.
  for (const auto& row : rows)
    Exec("update INDEXED_DOWNLOADS set HashAlgorithm = '" + std::string(row.stored) +
         "' where DownloadIndex = " + std::to_string(row.index));
  std::vector<T> read = state.GetIndexedDownloads(ActionID(7));
  ASSERT_EQ(read.size(), std::size(rows));
  // Sorted by index so that each record can be compared with its entry in rows, whatever order the
  // query returned.
  std::sort(read.begin(), read.end(), [](const T& a, const T& b) { return *a.Index() < *b.Index(); });
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(rows[i].index);
    ASSERT_EQ(read[i].Hashes().size(), 1u);
    EXPECT_TRUE(read[i].Hashes()[0] == Hash(*rows[i].hex, rows[i].algorithm));
  }
  // A single unknown name among five rows makes the whole query fail; no partial list is returned.
  Exec("update INDEXED_DOWNLOADS set HashAlgorithm = 'sha2' where DownloadIndex = 5");
  EXPECT_THROW(state.GetIndexedDownloads(ActionID(7)), OpenSSLBadHashValueAlgorithm);
}

TEST_F(DownloadStateTest, SuspendedOrderAndIndexedLists) {
  DownloadState state(settings_);
  const T dynamic = T::Dynamic(ActionID(1), Sha1Of(1), 5, Url("d"));
  const T indexed = T::Indexed(ActionID(1), 1, Url("i"), {}, 3ull);
  const T request = T::URLRequest(ActionID(1));
  // Recorded in the reverse of the expected order, so the result below can only come from ordering
  // by kind.
  for (const T& t : {dynamic, indexed, request}) {
    state.MarkQueued(t);
    state.MarkSuspended(t);
  }
  EXPECT_EQ(state.GetSuspendedDownloads(), (std::vector<T>{request, indexed, dynamic}));

  const T first = T::Indexed(ActionID(1), 2, Url("x"), Hash(kSha256Hex, "sha256"), 10ull);
  const T again = T::Indexed(ActionID(1), 2, Url("y"), {}, {});
  try {
    // The call first clears the action's indexed records, then adds the given ones as NEW. The
    // second target has index 2 again, so it meets a record that is already NEW, and NEW -> NEW is
    // refused.
    state.SetIndexedDownloads(ActionID(1), {first, again});
    ADD_FAILURE() << "a repeated index was taken";
  } catch (const InvalidDownloadStateChange& e) {
    EXPECT_EQ(Str(e.uwhat()), "Invalid download state change (NEW -> NEW)");
  }
  // The target added before the refusal stays, and the earlier record with index 1 is gone: the
  // replacement is not undone as a whole.
  EXPECT_EQ(state.GetIndexedDownloads(ActionID(1)), std::vector<T>{first});
  EXPECT_EQ(Sql("select Status, URL from INDEXED_DOWNLOADS"), "0|x");
  state.SetIndexedDownloads(ActionID(1), {});
  EXPECT_TRUE(state.GetIndexedDownloads(ActionID(1)).empty());
  // An empty list removed the indexed records but left the URL request of the same action alone.
  EXPECT_EQ(Sql("select count(*) from URL_REQUESTS"), "1");
  state.SetIndexedDownloads(ActionID(1), {indexed});
  // Unlike setting an empty list, this also removes the action's URL request, so both counts are
  // 0.
  state.DeleteIndexedDownloads(ActionID(1));
  EXPECT_EQ(Sql("select count(*) from URL_REQUESTS") + Sql("select count(*) from INDEXED_DOWNLOADS"), "00");
  state.Clear();
  // Clearing what is already empty must work too. The rows go but the five tables stay, which
  // gives 0 and 5 in the joined text.
  state.Clear();
  EXPECT_EQ(Sql("select count(*) from DYNAMIC_DOWNLOADS") +
                Sql("select count(*) from sqlite_master where type = 'table'"),
            "05");
}

TEST_F(DownloadStateTest, DebugLinesNameTheTargetAndBothStates) {
  // Must exist before the first change, or the lines that change writes would not be recorded.
  TestSupport::NamedLogRecorder recorder;
  DownloadState state(settings_);
  state.MarkRequestSubmitted(T::URLRequest(ActionID(42)));
  state.MarkFailed(T::URLRequest(ActionID(42)), DownloadError(DownloadError::Generic, U8("no route")));
  // A first record is logged as a change from "no state". A failure writes two entries, the change
  // itself and then the reason.
  EXPECT_EQ(
      recorder.Take("debug"),
      (std::vector<std::string>{
          "DownloadState: download {aid=42,index=null,sha1=null,size=null,url=null} changed from no state to "
          "REQUEST_SUBMITTED",
          "DownloadState: download {aid=42,index=null,sha1=null,size=null,url=null} changed from "
          "REQUEST_SUBMITTED to FAILED",
          "Download failed: aid=42,index=null,sha1=null,size=null,url=null \nReason: no route"}));
}

TEST_F(DownloadStateTest, ManyConnectionsRecordingTheSameTargets) {
  constexpr int kThreads = 16;
  constexpr uint32_t kTargets = 1000;
  constexpr uint32_t kShared = 16;
  std::atomic<int> failures{0};
  // Each thread writes only its own element, and the test reads them after the joins, so no lock
  // is needed.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // An exception that left the thread function would end the whole process, so it is turned
      // into a text that the test can report.
      try {
        // Every thread has its own DownloadState, so the writers meet in the database and not in a
        // shared object.
        DownloadState state(settings_);
        // Each target has one owner; the first kShared are recorded by every thread, so their first records
        // race between the connections.
        for (uint32_t id = 0; id < kTargets; ++id)
          if (id < kShared)
            state.MarkRequestSubmitted(T::Indexed(ActionID(id % 10), id, Url("u"), {}, {}));
          else if (id % kThreads == static_cast<uint32_t>(t))
            state.MarkQueued(T::Indexed(ActionID(id % 10), id, Url("u"), {}, {}));
      } catch (const std::exception& e) {
        ++failures;
        errors[t] = e.what();
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& e : errors)
    EXPECT_EQ(e, "");
  EXPECT_EQ(Sql("select count(*), count(distinct DownloadIndex) from INDEXED_DOWNLOADS"), "1000|1000");
  // The 16 shared targets end as REQUEST_SUBMITTED and the other 984 as QUEUED. Sharing works
  // because REQUEST_SUBMITTED may follow itself; QUEUED may not, which is why each of those
  // targets has a single owner.
  EXPECT_EQ(
      Sql("select group_concat(Status || ':' || n) from (select Status, count(*) as n from INDEXED_DOWNLOADS "
          "group by Status order by Status)"),
      "1:16,5:984");
}

TEST_F(DownloadStateTest, ConnectionsRacingForTheFirstRecordMakeOne) {
  constexpr int kThreads = 4;
  constexpr uint32_t kTargets = 150;
  // Brings all four threads to the same id before each round, so that their first inserts really
  // collide.
  std::barrier together(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      DownloadState state(settings_);
      for (uint32_t id = 0; id < kTargets; ++id) {
        together.arrive_and_wait();
        // The try is inside the loop so that a thread whose write failed still comes to the
        // barrier for the next id; if it left, the others would wait there for ever.
        try {
          state.MarkRequestSubmitted(T::URLRequest(ActionID(id)));
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      }
    });
  for (std::thread& t : threads)
    t.join();
  for (const std::string& e : errors)
    EXPECT_EQ(e, "");
  EXPECT_EQ(Sql("select count(*) from URL_REQUESTS"), std::to_string(kTargets));
}

TEST_F(DownloadStateTest, OperationsWaitForAnotherProcessHoldingTheWriteLock) {
  // A python3 process takes the write lock, says so, holds it ten seconds, then commits its own row.
  const std::string script = "import sqlite3,sys,time\n"
                             "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                             "c.execute('begin immediate')\n"
                             "c.execute('insert into URL_REQUESTS values (99,3,0,0,null,null)')\n"
                             "print('locked',flush=True)\n"
                             "time.sleep(10)\n"
                             "c.execute('commit')\n";
  const std::string scriptPath = settingsRoot_.Path() + "/hold.py";
  TestSupport::WriteFileBytes(scriptPath, script);
  FILE* holder = ::popen(("python3 '" + scriptPath + "' '" + db_ + "'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[32] = {};
  // Blocks until the other process reports that it has the lock. The script flushes because output
  // to a pipe is buffered and would otherwise not arrive until the script ends.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  EXPECT_STREQ(line, "locked\n");
  std::string error;
  // The first write starts while the lock is held and has to wait for it instead of failing as
  // busy. The exception is kept as text so that pclose below is reached in any case.
  try {
    DownloadState state(settings_);
    state.MarkQueued(T::URLRequest(ActionID(1)));
    state.MarkQueued(T::Indexed(ActionID(1), 1, Url("u"), {}, {}));
    state.IncrementRetryCount(T::URLRequest(ActionID(1)));
    state.MarkDownloading(T::URLRequest(ActionID(1)));
  } catch (const std::exception& e) {
    error = e.what();
  }
  // pclose waits for the script to end; a result of 0 shows that its own commit went through as
  // well.
  EXPECT_EQ(::pclose(holder), 0);
  EXPECT_EQ(error, "");
  // Action 1 went from QUEUED to DOWNLOADING with one retry counted, and the row of the other
  // process stands beside it, so neither writer lost anything.
  EXPECT_EQ(Sql("select group_concat(ActionID || ':' || Status || ':' || RetryCount, ' ') from URL_REQUESTS "
                "order by "
                "ActionID"),
            "1:2:1 99:3:0");
}

// The file change counter of the database header (bytes 24-27, big-endian): one more per committed write.
uint32_t ChangeCounter(const std::string& db) {
  const std::string bytes = TestSupport::ReadFileBytes(db);
  // A file too short to hold the field gives 0; the start-up test asserts a value above 0 before
  // it compares any counters.
  if (bytes.size() < 28)
    return 0;
  uint32_t counter = 0;
  // The bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast to unsigned keeps a byte of 0x80 or
  // more from being sign-extended into the upper bits.
  for (std::size_t i = 24; i < 28; ++i)
    counter = counter << 8 | static_cast<unsigned char>(bytes[i]);
  // The counter suits this purpose with a rollback journal. In WAL mode SQLite need not raise it
  // for each transaction, so a change of the journal mode would upset the tests that count
  // commits.
  return counter;
}

TEST_F(DownloadStateTest, StartUpWritesTheSchemaRowsOnlyWhenTheyAreNotRight) {
  const auto initialize = [&] {
    const SQLite::AutoDatabase db =
        OpenSQLiteDatabase(settings_.DownloadStateLocation(), TimeInterval::NoLimit(), ConnectionReadWrite);
    return InitializeDownloadState(db.Get());
  };
  const uint32_t before = ChangeCounter(db_);
  ASSERT_GT(before, 0u);
  EXPECT_FALSE(initialize());
  EXPECT_EQ(ChangeCounter(db_), before) << "a current file is left as it is";
  // Cases of rows that are not right: each is mended in one transaction.
  const std::vector<std::string> damages{"delete from DBINFO", "update DOWNLOAD_STRING set String = 'x'",
                                         "delete from DOWNLOAD_STRING where Status = 6",
                                         "update DOWNLOAD_STRING set String = 3 where Status = 3"};
  for (const std::string& damage : damages) {
    Exec(damage);
    // Read after the damage, because the damaging statement is a committed write and raises the
    // counter itself.
    const uint32_t damaged = ChangeCounter(db_);
    // Even a missing version row does not lead to tables being dropped: the result stays false and
    // the rows are only put right.
    EXPECT_FALSE(initialize()) << damage;
    EXPECT_EQ(ChangeCounter(db_), damaged + 1) << damage;
    EXPECT_EQ(Sql("select NAME || '=' || IVALUE from DBINFO"), "VERSION=7") << damage;
    // The inner select sorts the rows before they are joined. typeof is included so that a value
    // of the wrong type would show even where it prints the same.
    EXPECT_EQ(Sql("select group_concat(Status || '=' || String || ':' || typeof(String), ',') from "
                  "(select * from DOWNLOAD_STRING order by Status)"),
              "0=NEW:text,1=REQUEST_SUBMITTED:text,2=DOWNLOADING:text,3=COMPLETED:text,4=FAILED:text,"
              "5=QUEUED:text,6=SUSPENDED:text")
        << damage;
  }
}

TEST_F(DownloadStateTest, AWriteGroupCommitsItsTargetsTogetherAndKeepsThemPastARefusal) {
  DownloadState state(settings_);
  // Gives the refused change inside the group a stored QUEUED state to run into. It is committed
  // before the counter is read, so it is not part of the count.
  state.MarkQueued(T::URLRequest(ActionID(7)));
  const uint32_t before = ChangeCounter(db_);
  constexpr uint32_t kTargets = 130;
  {
    // Commits what is still open when it goes out of scope, so the counter may be read only after
    // this block.
    DownloadState::WriteGroup group(state);
    for (uint32_t n = 0; n < kTargets; ++n) {
      // Called once before each target, so the two changes that follow fall into the same
      // transaction.
      group.Step();
      state.MarkQueued(T::Indexed(ActionID(100 + n), 1, Url("u"), {}, {}));
      state.IncrementRetryCount(T::Indexed(ActionID(100 + n), 1, Url("u"), {}, {}));
      if (n == 5) {
        // QUEUED -> NEW is refused: that change alone is undone.
        EXPECT_THROW(state.MarkNew(T::URLRequest(ActionID(7))), InvalidDownloadStateChange);
      }
    }
  }
  // 64 targets a transaction: three commits, not 260.
  EXPECT_EQ(ChangeCounter(db_), before + 3);
  // All 130 records are there, QUEUED and with one retry each, including those that shared a
  // transaction with the refused change.
  EXPECT_EQ(Sql("select count(*) || ':' || sum(Status = 5) || ':' || sum(RetryCount) from INDEXED_DOWNLOADS"),
            "130:130:130");
  EXPECT_EQ(Sql("select Status from URL_REQUESTS where ActionID = 7"), "5");
  // Outside a group every change is its own transaction, as before.
  state.MarkDownloading(T::URLRequest(ActionID(7)));
  // 130 targets make groups of 64, 64 and 2, which are the three commits counted above; this
  // single change adds the fourth.
  EXPECT_EQ(ChangeCounter(db_), before + 4);
}

} // namespace
