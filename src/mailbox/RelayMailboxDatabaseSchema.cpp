#include "mailbox/RelayMailboxDatabaseSchema.h"

#include <string>

#include "log/NamedLog.h"
#include "net/URLEncoder.h"
#include "platform/FileOperations.h"
#include "text/Exceptions.h"

namespace {

constexpr const char* kCreateDatabaseInfoTable =
    "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));";
constexpr const char* kAddSignatureAlgorithmColumn =
    "alter table COMPUTERS add column SignatureAlgorithm integer default 64 not null ";

void ExecuteCurrentSchema(sqlite3* db) {
  const std::string schema(kMailboxDatabaseSchema);
  SQLite::exec(db, schema.c_str());
}

void CreateDatabaseInfoTable(sqlite3* db) {
  SQLite::exec(db, kCreateDatabaseInfoTable);
  WriteDatabaseVersion(db, 3);
}

void Upgrade(sqlite3* db) {
  if (ReadDatabaseVersion(db) == 0)
    CreateDatabaseInfoTable(db);
  if (ReadDatabaseVersion(db) == 3)
    SQLite::exec(db, kAddSignatureAlgorithmColumn);
}

bool IsCurrentSchema(const std::string& schema) {
  return schema == kMailboxDatabaseSchema;
}

// The version row holds this version as an integer already.
bool IsCurrentVersionRow(sqlite3* db) {
  const SQLite::AutoStmt stmt =
      SQLite::prepare(db, "select 1 from DBINFO where Name = ? and typeof(Value) = 'integer' and Value = ?;");
  SQLite::bind(stmt.get(), 1, UStringRef<UTF8>(U8("VERSION")));
  SQLite::bind(stmt.get(), 2, static_cast<long long>(kMailboxDatabaseVersion));
  return SQLite::Stepper(stmt.get()).step() == SQLITE_ROW;
}

} // namespace

SQLite::AutoDatabase OpenMailboxDatabase(const FileLocation& location) {
  return OpenSQLiteDatabase(location, TimeInterval::NoLimit(), ConnectionReadWrite);
}

int32_t ReadDatabaseVersion(sqlite3* db) {
  {
    const SQLite::AutoStmt table =
        SQLite::prepare(db, "select * from sqlite_master where name = 'DBINFO' and type = 'table';");
    SQLite::Stepper rows(table.get());
    if (rows.step() != SQLITE_ROW)
      return 0;
  }
  // Bound rather than written as a double-quoted word: SQLite reads "VERSION" as a name first, and a build
  // without double-quoted string literals refuses it.
  const SQLite::AutoStmt value = SQLite::prepare(db, "select Value from DBINFO where Name = ?;");
  SQLite::bind(value.get(), 1, UStringRef<UTF8>(U8("VERSION")));
  SQLite::Stepper rows(value.get());
  if (rows.step() != SQLITE_ROW)
    return 0;
  return SQLite::column<int32_t>(value.get(), 0);
}

void WriteDatabaseVersion(sqlite3* db, int32_t version) {
  const SQLite::AutoStmt stmt =
      SQLite::prepare(db, "replace into DBINFO ( Name, Value ) values              (    ?,     ? ) ");
  SQLite::bind(stmt.get(), 1, UStringRef<UTF8>(U8("VERSION")));
  SQLite::bind(stmt.get(), 2, static_cast<long long>(version));
  SQLite::Stepper(stmt.get()).step();
}

void InitializeMailboxDatabase(const FileLocation& location) {
  CreateDirectoryTree(location.Parent());
  SQLite::AutoDatabase db = OpenMailboxDatabase(location);
  std::string schema = SQLite::DatabaseSchema(db);
  if (schema.empty()) {
    if (IsLogging(U8("debug")))
      LogLine(U8("debug"), "Initializing empty mailbox database");
    ExecuteCurrentSchema(db);
  } else if (!IsCurrentSchema(schema)) {
    LogLine(U8("critical"), "Upgrading mailbox database schema");
    try {
      Upgrade(db);
    } catch (...) {
      LogLine(U8("critical"), "Error upgrading mailbox database: " +
                                  EncodingCast<std::string>(MakeDiagnosticMessage().Ref()));
    }
    schema = SQLite::DatabaseSchema(db);
    if (!IsCurrentSchema(schema)) {
      LogLine(U8("critical"), "Bad mailbox database schema: " + schema);
      LogLine(U8("critical"), "Deleting and re-initializing mailbox database");
      db.Close();
      ForceNonexistence(location);
      db = OpenMailboxDatabase(location);
      ExecuteCurrentSchema(db);
    }
  }
  // A current file is left as it is: no write (and no sync) at every start, and the file children fetch
  // keeps its bytes.
  if (!IsCurrentVersionRow(db))
    WriteDatabaseVersion(db, kMailboxDatabaseVersion);
  db.Close();
}

bool IsMailboxDatabaseURLPath(const URLPath& path) {
  // The file server drops empty and "." segments, so "/./mailbox//Mailboxes.db" names the file too.
  unsigned depth = 0;
  for (URLPathLoop loop(path, URLPathLoop::AtStart()); !loop.Finished(); ++loop) {
    const AutoUString<UTF8> name = URLEncodedData(loop.Current().Name()).DecodedUText();
    if (name.Ref().IsEmpty() || name.Ref() == U8("."))
      continue;
    if (depth == 0) {
      if (!EqualIgnoringCase<UTF8>(name.Ref(), U8("mailbox")))
        return false;
      depth = 1;
      continue;
    }
    return StartsWithIgnoringCase<UTF8>(name.Ref(), U8("Mailboxes.db"));
  }
  return false;
}
