/*
 * Brings a database to the current schema in one pass: it makes sure the version table exists,
 * reads the stored version, drops the tables of an older one, then writes whatever is not yet
 * right. The order matters, since the version cannot be read before its table exists and the
 * creates must follow the drops. A legend table pairs each state number with its name; for a
 * database already at the current version it is compared first, so a correct one costs only a
 * read.
 */
#include "downloads/DownloadStateSchema.h"

#include <array>
#include <string_view>

#include "core/Holders.h"
#include "core/TextView.h"
#include "downloads/DownloadStatus.h"
#include "downloads/DownloadTargetText.h"
#include "log/RequirementFailure.h"
#include "sqlite/SQLite.h"

namespace {

constexpr const char* kCreateInfo = "create table if not exists DBINFO (    NAME              VARCHAR(80),   "
                                    "  IVALUE            INTEGER,     "
                                    "PRIMARY KEY (NAME) )";
// NAME is the primary key, so the replace leaves a single VERSION row however often it runs.
constexpr const char* kWriteVersion =
    "replace into DBINFO ( NAME, IVALUE ) values              (    ?,      ? ) ";
constexpr const char* kReadVersion = "select IVALUE from DBINFO where NAME = ?";
constexpr const char* kCreateLegend =
    "create table if not exists DOWNLOAD_STRING ( Status INTEGER NOT NULL, String TEXT NOT NULL, PRIMARY KEY "
    "(Status) )";
constexpr const char* kWriteLegend =
    "replace into DOWNLOAD_STRING ( Status, String ) values                       (      ?,      ? ) ";
constexpr const char* kReadLegend = "select Status, String from DOWNLOAD_STRING";
// The URL is part of the key: one action with one digest and two URLs has two rows. The hash
// algorithm is not part of it.
constexpr const char* kCreateDynamic =
    "create table if not exists DYNAMIC_DOWNLOADS ( ActionID INTEGER NOT NULL, HashAlgorithm TEXT NOT NULL, "
    "HashValue TEXT NOT NULL, URL TEXT NOT NULL, Size INTEGER NOT NULL, CRC INTEGER NOT NULL, Status INTEGER "
    "NOT NULL, LastUpdate INTEGER NOT NULL, RetryCount INTEGER NOT NULL, ErrorCode INTEGER, ErrorString "
    "TEXT, "
    "PRIMARY KEY (ActionID, HashValue, URL) )";
// One row per index of an action. Hash, size and content length may be null, because a record can
// exist before they are known.
constexpr const char* kCreateIndexed =
    "create table if not exists INDEXED_DOWNLOADS ( ActionID INTEGER NOT NULL, DownloadIndex INTEGER NOT "
    "NULL, "
    "URL TEXT NOT NULL, HashAlgorithm TEXT, HashValue TEXT, Size INTEGER, ContentLength INTEGER, Status "
    "INTEGER NOT NULL, LastUpdate INTEGER NOT NULL, RetryCount INTEGER NOT NULL, ErrorCode INTEGER, "
    "ErrorString TEXT, PRIMARY KEY (ActionID, DownloadIndex) )";
constexpr const char* kCreateURLRequests =
    "create table if not exists URL_REQUESTS ( ActionID INTEGER NOT NULL, Status INTEGER NOT NULL, "
    "LastUpdate "
    "INTEGER NOT NULL, RetryCount INTEGER NOT NULL, ErrorCode INTEGER, ErrorString TEXT, PRIMARY KEY "
    "(ActionID) )";
// Older schemas had more tables; every one of them goes.
constexpr std::array<const char*, 7> kDropOld{
    "drop table DOWNLOAD_STATUS",   "drop table DOWNLOAD_STRING",   "drop table DOWNLOAD_ACTIONID_HSP",
    "drop table INDEXED_DOWNLOADS", "drop table DYNAMIC_DOWNLOADS", "drop table URL_REQUESTS",
    "drop table HASH_MAPPINGS"};

// Empty when there is no VERSION row or its value is null; the caller then writes the version but
// drops nothing.
NullOr<int64_t> StoredVersion(sqlite3* db) {
  const SQLite::AutoStmt stmt = SQLite::prepare(db, kReadVersion);
  SQLite::bind(stmt.get(), 1, UStringRef<UTF8>(U8("VERSION")));
  SQLite::Stepper stepper(stmt.get());
  if (stepper.step() != SQLITE_ROW || SQLite::column_type(stmt.get(), 0) == SQLITE_NULL)
    return {};
  return static_cast<int64_t>(SQLite::column_int64(stmt.get(), 0));
}

// True when every legend row holds its state's text.
bool LegendCurrent(sqlite3* db) {
  const SQLite::AutoStmt stmt = SQLite::prepare(db, kReadLegend);
  uint32_t found = 0;
  SQLite::Stepper stepper(stmt.get());
  while (stepper.step() == SQLITE_ROW) {
    const int64_t state = SQLite::column_int64(stmt.get(), 0);
    // Numbers outside 0 to 6 are passed over, because DownloadStatusToText throws for them; such
    // rows neither count nor spoil the result.
    if (state < DownloadStatus::NEW || state > DownloadStatus::SUSPENDED)
      continue;
    const AutoUString<UTF8> name = DownloadStatusToText(static_cast<DownloadStatus::State>(state));
    const auto* text = SQLite::column_text(stmt.get(), 1);
    const int length = sqlite3_column_bytes(stmt.get(), 1);
    if (SQLite::column_type(stmt.get(), 1) != SQLITE_TEXT || text == nullptr ||
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) !=
            TextView::StdView(name.Ref()))
      return false;
    ++found;
  }
  // Status is the primary key, so no state is counted twice: 6 - 0 + 1 = 7 matches mean that none
  // is missing.
  return found == DownloadStatus::SUSPENDED - DownloadStatus::NEW + 1;
}

} // namespace

bool InitializeDownloadState(sqlite3* db) {
  // One transaction: a start writes nothing (and syncs nothing) when the rows are already right.
  SQLite::Transaction transaction(db, SQLite::Transaction::Immediate);
  SQLite::exec(db, kCreateInfo);
  const NullOr<int64_t> version = StoredVersion(db);
  bool dropped = false;
  // A stored 5 has its tables dropped and ends as 7; a stored 7 skips this block. A column changed
  // in a create statement reaches existing databases only if the version constant is raised too,
  // since the creates leave an existing table alone.
  if (version && *version != kDownloadStateSchemaVersion) {
    if (*version > kDownloadStateSchemaVersion)
      ShowRequirementFailure(__FILE__, __LINE__, "schemaVersion < SCHEMA_VERSION");
    for (const char* drop : kDropOld) {
      try {
        SQLite::exec(db, drop);
      } catch (const SQLite::Error&) {
        // A table this version never had.
      }
    }
    dropped = true;
  }
  // True only for a stored version equal to the constant; a database without a version and one
  // just dropped both get the row written.
  const bool versionCurrent = !dropped && version;
  if (!versionCurrent) {
    const SQLite::AutoStmt stmt = SQLite::prepare(db, kWriteVersion);
    SQLite::bind(stmt.get(), 1, UStringRef<UTF8>(U8("VERSION")));
    SQLite::bind(stmt.get(), 2, static_cast<int32_t>(kDownloadStateSchemaVersion));
    SQLite::Stepper(stmt.get()).step();
  }
  SQLite::exec(db, kCreateLegend);
  // The comparison is skipped when the version was just written: the legend is then written whole,
  // replacing rows by their state number.
  if (!versionCurrent || !LegendCurrent(db)) {
    const SQLite::AutoStmt stmt = SQLite::prepare(db, kWriteLegend);
    for (uint32_t state = DownloadStatus::NEW; state <= DownloadStatus::SUSPENDED; ++state) {
      SQLite::bind(stmt.get(), 1, state);
      const AutoUString<UTF8> name = DownloadStatusToText(static_cast<DownloadStatus::State>(state));
      SQLite::bind(stmt.get(), 2, name.Ref());
      SQLite::Stepper(stmt.get()).step();
    }
  }
  SQLite::exec(db, kCreateDynamic);
  SQLite::exec(db, kCreateIndexed);
  SQLite::exec(db, kCreateURLRequests);
  transaction.Commit();
  return dropped;
}
