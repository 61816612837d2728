#include "registration/RelayRegistrationList.h"

#include <string>

#include "core/Time.h"
#include "log/NamedLog.h"
#include "platform/FileOperationsWithRetry.h"
#include "sqlite/SQLite.h"

const char RelayRegistrationList::schemaVersion1[] =
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER     NOT NULL,"
    "     ParentID             INTEGER     NOT NULL,"
    "     IsRelay              INTEGER     NOT NULL,"
    "     IsViaRelay           INTEGER     NOT NULL,"
    "     IsProxyDevice        INTEGER     NOT NULL,"
    "     IsWakeOnLANForwarder INTEGER     NOT NULL,"
    "     IPAddress            VARCHAR(39) NOT NULL,"
    "     Subnet               VARCHAR(43),"
    "     MACAddress           VARCHAR(17),"
    "     RegistrationTime     INTEGER     NOT NULL,"
    "     PRIMARY KEY ( ComputerID ));";

const char RelayRegistrationList::schemaVersion2[] =
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,"
    "     ParentID             INTEGER NOT NULL,"
    "     IsRelay              INTEGER NOT NULL,"
    "     IsProxyDevice        INTEGER NOT NULL,"
    "     IsWakeOnLANForwarder INTEGER NOT NULL,"
    "     IPAddress            TEXT    NOT NULL,"
    "     Subnet               TEXT,"
    "     MACAddress           TEXT,"
    "     ClientVersion        TEXT,"
    "     RelayVersion         TEXT,"
    "     RegistrationTime     INTEGER NOT NULL,"
    "     PRIMARY KEY ( ComputerID ));";

const char RelayRegistrationList::schemaVersion3[] =
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,"
    "     ParentID             INTEGER NOT NULL,"
    "     IsRelay              INTEGER NOT NULL,"
    "     IsProxyDevice        INTEGER NOT NULL,"
    "     IsWakeOnLANForwarder INTEGER NOT NULL,"
    "     IPAddress            TEXT    NOT NULL,"
    "     Subnet               TEXT,"
    "     MACAddress           TEXT,"
    "     ClientVersion        TEXT,"
    "     RelayVersion         TEXT,"
    "     PersistentIPAddress  TEXT,"
    "     PersistentSubnet     TEXT,"
    "     RegistrationTime     INTEGER NOT NULL,"
    "     PRIMARY KEY ( ComputerID ));";

namespace {

const char kRenameToOld[] = "alter table COMPUTER_REGISTRATIONS rename to COMPUTER_REGISTRATIONS_OLD";
const char kDropOld[] = "drop table COMPUTER_REGISTRATIONS_OLD";

const char kCopy1To2[] =
    "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, "
    "IPAddress, Subnet, MACAddress, RegistrationTime )select ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, RegistrationTime from COMPUTER_REGISTRATIONS_OLD";
const char kCopy2To3[] = "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
                         "IsWakeOnLANForwarder, "
                         "IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, RegistrationTime "
                         ")select ComputerID, ParentID, "
                         "IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, "
                         "ClientVersion, RelayVersion, "
                         "RegistrationTime from COMPUTER_REGISTRATIONS_OLD";

RegistrationDatabaseTesting::AfterRename afterRename = nullptr;

void Log(const UStringRef<UTF8>& name, const std::string& line) {
  if (IsLogging(name))
    LogStreamHandler(name, U8("")) << line;
}

SQLite::AutoDatabase Open(const FileLocation& database) {
  return OpenSQLiteDatabase(database, TimeInterval::NoLimit(), ConnectionReadWrite);
}

// One upgrade step as one transaction: SQLite runs schema changes inside a transaction, so an error, or a
// crash before the commit, leaves the older table as it was instead of a renamed table beside a new one.
void Upgrade(sqlite3* db, uint32_t fromVersion, const char* createNext, const char* copy) {
  SQLite::Transaction transaction(db);
  SQLite::exec(db, kRenameToOld);
  if (afterRename != nullptr)
    afterRename(fromVersion);
  SQLite::exec(db, createNext);
  SQLite::exec(db, copy);
  SQLite::exec(db, kDropOld);
  transaction.Commit();
}

} // namespace

FileLocation BadRegistrationDatabaseLocation(const FileLocation& database) {
  AutoUString<UTF8> name = MakeUString(database.Name().NameURef());
  name += U8(".bad");
  return database.Sibling(FileName(name.Ref()));
}

void InitializeRelayRegistrationDatabase(const FileLocation& database) {
  SQLite::AutoDatabase db = Open(database);
  std::string schema = SQLite::DatabaseSchema(db);
  if (schema.empty()) {
    Log(U8("debug"), "Initializing empty computer registration database");
    SQLite::exec(db, RelayRegistrationList::schemaVersion3);
    db.Close();
    return;
  }
  if (schema == RelayRegistrationList::schemaVersion1) {
    Log(U8("debug"), "Migrating computer registation database from version 1 -> 2");
    Upgrade(db, 1, RelayRegistrationList::schemaVersion2, kCopy1To2);
    schema = SQLite::DatabaseSchema(db);
  }
  if (schema == RelayRegistrationList::schemaVersion2) {
    Log(U8("debug"), "Migrating computer registation database from version 2 -> 3");
    Upgrade(db, 2, RelayRegistrationList::schemaVersion3, kCopy2To3);
    schema = SQLite::DatabaseSchema(db);
  }
  if (schema != RelayRegistrationList::schemaVersion3) {
    Log(U8("critical"), "Bad computer registration schema:" + schema);
    Log(U8("critical"), "Deleting and re-initializing computer registration database");
    // Closed first, so that no journal of the old file is left to be played into the new one.
    db.Close();
    // Kept aside rather than deleted: what matched no version may be an operator's index or the remains of
    // an older relay's interrupted upgrade, and its rows can still be recovered by hand.
    ForceMoveFile(database, BadRegistrationDatabaseLocation(database));
    db = Open(database);
    SQLite::exec(db, RelayRegistrationList::schemaVersion3);
  }
  db.Close();
}

void RegistrationDatabaseTesting::SetAfterRename(AfterRename hook) noexcept {
  afterRename = hook;
}
