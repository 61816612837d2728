#pragma once

// The file of the relay's mailbox store, "Mailboxes.db": the one schema text it must carry, how a file is
// brought to it when the store is built, and the connection every operation opens. The schema is compared
// as text with what SQLite stores, so the statements below are run exactly as written: a file upgraded from
// the previous version (COMPUTERS without SignatureAlgorithm) ends with the same text as a new one, since
// SQLite inserts ", " and the added column's definition after the last column. A file that cannot be brought
// to the text is deleted and made anew; its mailboxes are gathered again from the parent.
//
// The file lies in the served document root (children fetch the mailbox tree as plain files), so the
// relay's server must never hand it, or its journal, out: IsMailboxDatabaseURLPath names those paths.

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "net/URLPath.h"
#include "platform/FileLocation.h"
#include "sqlite/SQLite.h"

// The seven statements, tables by name then indexes by name (the order DatabaseSchema reads them).
inline constexpr std::string_view kMailboxDatabaseSchema =
    "CREATE TABLE ACTIONSITE_EPOCH(    ActionSiteEpoch integer not null);"
    "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    Timestamp   "
    "integer not null,    Signature   blob,    Certificate integer not null, SignatureAlgorithm integer "
    "default 64 not null,    primary key ( ComputerID ));"
    "CREATE TABLE COMPUTER_FILES(    ComputerID integer not null,    FileID integer not null,    "
    "EncryptedData blob,    primary key ( ComputerID, FileID ));"
    "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));"
    "CREATE TABLE FILES(    FileID     integer not null,    SHA1       text not null,    Attributes blob "
    "not null,    primary key ( FileID ));"
    "CREATE INDEX IX_COMPUTER_FILES on COMPUTER_FILES ( FileID );"
    "CREATE INDEX IX_FILE_SHA1 on FILES ( SHA1 );";

// The version the current schema stores in DBINFO.
inline constexpr int32_t kMailboxDatabaseVersion = 4;

// A read-write connection that creates a missing file, waits without limit for locks held by other
// connections and gives extended result codes. Closed when the holder goes.
SQLite::AutoDatabase OpenMailboxDatabase(const FileLocation& location);

// Creates the file's directory, then creates, upgrades or re-creates the file so that it carries the
// current schema, and stores VERSION 4. A file that is not an SQLite database throws SQLite::Error and is
// left as it is.
void InitializeMailboxDatabase(const FileLocation& location);

// The stored VERSION; 0 without the DBINFO table or its VERSION row. A value beyond 32 bits throws
// std::out_of_range.
int32_t ReadDatabaseVersion(sqlite3* db);
void WriteDatabaseVersion(sqlite3* db, int32_t version);

// Whether a request path names the database or a file beside it: its segment under "mailbox" begins with
// "Mailboxes.db" (the journal, a WAL or shared-memory file), both compared ignoring ASCII case after
// percent-decoding, with empty and "." segments passed over as the file server passes them.
bool IsMailboxDatabaseURLPath(const URLPath& path);
