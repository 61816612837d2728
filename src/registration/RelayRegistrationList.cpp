/*
 * Keeps the registrations of the computers below this relay in a map and, behind it, in an SQLite
 * table, and answers from the map who is registered and which first hop leads to a computer.
 * InitializeRelayRegistrationDatabase has to bring the file to schema version 3 before a list is
 * built on it, since the load selects that version's columns. The constructor loads the table;
 * Register changes memory only and leaves a copy in pending_, which CommitUpdatedRegistrations
 * writes later. mutex_ guards all_, pending_ and the cursor found_, and is not held during
 * database work.
 */
#include "registration/RelayRegistrationList.h"

#include <optional>
#include <string>

#include "config/ConfigurationString.h"
#include "core/Prefetch.h"
#include "core/Time.h"
#include "log/NamedLog.h"
#include "log/RequirementFailure.h"
#include "net/MACAddress.h"
#include "platform/FileOperationsWithRetry.h"
#include "relay/ClientRegisterConfiguration.h"
#include "sqlite/SQLite.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

// InitializeRelayRegistrationDatabase compares the stored schema with these texts as whole
// strings. Even one blank changed here would make existing tables match no version, and their file
// would be moved aside.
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

// Versions 2 and 3 share their columns up to RelayVersion and their end; 3 adds the persistent pair between.
#define QRN_REGISTRATIONS_FROM_2                                                                             \
  "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,"                          \
  "     ParentID             INTEGER NOT NULL,"                                                              \
  "     IsRelay              INTEGER NOT NULL,"                                                              \
  "     IsProxyDevice        INTEGER NOT NULL,"                                                              \
  "     IsWakeOnLANForwarder INTEGER NOT NULL,"                                                              \
  "     IPAddress            TEXT    NOT NULL,"                                                              \
  "     Subnet               TEXT,"                                                                          \
  "     MACAddress           TEXT,"                                                                          \
  "     ClientVersion        TEXT,"                                                                          \
  "     RelayVersion         TEXT,"
#define QRN_REGISTRATIONS_END                                                                                \
  "     RegistrationTime     INTEGER NOT NULL,"                                                              \
  "     PRIMARY KEY ( ComputerID ));"

// The macros are plain string literals, which the compiler joins into one text.
const char RelayRegistrationList::schemaVersion2[] = QRN_REGISTRATIONS_FROM_2 QRN_REGISTRATIONS_END;

const char RelayRegistrationList::schemaVersion3[] =
    QRN_REGISTRATIONS_FROM_2 "     PersistentIPAddress  TEXT,"
                             "     PersistentSubnet     TEXT," QRN_REGISTRATIONS_END;

#undef QRN_REGISTRATIONS_FROM_2
#undef QRN_REGISTRATIONS_END

namespace {

// The old table gives up its name first, so that the next version's table can be created under it
// and filled from the renamed one.
const char kRenameToOld[] = "alter table COMPUTER_REGISTRATIONS rename to COMPUTER_REGISTRATIONS_OLD";
const char kDropOld[] = "drop table COMPUTER_REGISTRATIONS_OLD";

// IsViaRelay is dropped. ClientVersion and RelayVersion are not listed and so become NULL, which
// ReadRow takes as "leave the field at its default".
const char kCopy1To2[] =
    "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, "
    "IPAddress, Subnet, MACAddress, RegistrationTime )select ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, RegistrationTime from COMPUTER_REGISTRATIONS_OLD";
// The persistent address and subnet are not listed, so they are NULL until the computer registers
// again.
const char kCopy2To3[] = "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
                         "IsWakeOnLANForwarder, "
                         "IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, RegistrationTime "
                         ")select ComputerID, ParentID, "
                         "IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, "
                         "ClientVersion, RelayVersion, "
                         "RegistrationTime from COMPUTER_REGISTRATIONS_OLD";

// Called by Upgrade inside the open transaction, between the rename and the creation of the new
// table; null means no call.
RegistrationDatabaseTesting::AfterRename afterRename = nullptr;

// Waits for another connection's lock without limit, unlike the scheduled tasks, which give up
// after kTaskBusyTimeout.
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

// "registrations.db" becomes "registrations.db.bad" in the same directory.
FileLocation BadRegistrationDatabaseLocation(const FileLocation& database) {
  AutoUString<UTF8> name = MakeUString(database.Name().NameURef());
  name += U8(".bad");
  return database.Sibling(FileName(name.Ref()));
}

// Brings the file to version 3 whatever it holds. The steps follow one another instead of
// excluding each other: a version 1 table passes through both upgrades, a version 2 table through
// the second only, and a version 3 table reaches the end unchanged.
void InitializeRelayRegistrationDatabase(const FileLocation& database) {
  SQLite::AutoDatabase db = Open(database);
  std::string schema = SQLite::DatabaseSchema(db);
  // No schema text means that no table exists yet, so there is nothing to migrate.
  if (schema.empty()) {
    LogLine(U8("debug"), "Initializing empty computer registration database");
    SQLite::exec(db, RelayRegistrationList::schemaVersion3);
    db.Close();
    return;
  }
  if (schema == RelayRegistrationList::schemaVersion1) {
    LogLine(U8("debug"), "Migrating computer registation database from version 1 -> 2");
    Upgrade(db, 1, RelayRegistrationList::schemaVersion2, kCopy1To2);
    // Read again from the database rather than assumed, so the next test sees what the upgrade
    // really left there.
    schema = SQLite::DatabaseSchema(db);
  }
  if (schema == RelayRegistrationList::schemaVersion2) {
    LogLine(U8("debug"), "Migrating computer registation database from version 2 -> 3");
    Upgrade(db, 2, RelayRegistrationList::schemaVersion3, kCopy2To3);
    schema = SQLite::DatabaseSchema(db);
  }
  // Reached with a foreign schema, and also if an upgrade did not end in exactly the expected
  // text.
  if (schema != RelayRegistrationList::schemaVersion3) {
    LogLine(U8("critical"), "Bad computer registration schema:" + schema);
    LogLine(U8("critical"), "Deleting and re-initializing computer registration database");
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

// The hook is a plain global without a lock, so it has to be set before an initialization runs,
// and null takes it away again.
void RegistrationDatabaseTesting::SetAfterRename(AfterRename hook) noexcept {
  afterRename = hook;
}

// ---------------------------------------------------------------------------------------------------------
// The list.

namespace {

// ReadRow takes the columns by position, counted from 0, so this order and its indexes have to
// change together.
const char kLoad[] =
    "select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, "
    "Subnet, MACAddress, ClientVersion, RelayVersion, PersistentIPAddress, PersistentSubnet, "
    "RegistrationTime\nfrom COMPUTER_REGISTRATIONS";
// "insert or replace" works on the primary key: a computer that registers again overwrites its
// row. CommitUpdatedRegistrations binds by position, counted from 1.
const char kWrite[] =
    "insert or replace into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, PersistentIPAddress, "
    "PersistentSubnet, RegistrationTime ) values (          ?,        ?,       ?,             ?,          "
    "          ?,         ?,      ?,          ?,             ?,            ?,                   ?,           "
    "     ?,                ? )";
const char kInvalidate[] = "delete from COMPUTER_REGISTRATIONS where ComputerID = ?\n";
const char kPermanentExpiration[] = "delete from COMPUTER_REGISTRATIONS where RegistrationTime < ?";

constexpr int64_t kMicrosecondsPerDay = 86400000000LL;
// The tasks' wait for another connection's lock: a run then fails and its work waits for the next one.
constexpr TimeInterval kTaskBusyTimeout(30 * 1000000LL);

const char kApplication[] = "Razedaredu Riraro";
const char kSection[] = "ClientRegister";

// The column's bytes whatever its storage class; none for NULL.
std::optional<ConstData> ColumnBytes(sqlite3_stmt* stmt, int index) {
  // The type is asked before the value is fetched, because SQLite may convert the value on
  // fetching and its type is undefined after that.
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL)
    return std::nullopt;
  const void* data = sqlite3_column_blob(stmt, index);
  const int size = sqlite3_column_bytes(stmt, index);
  // The bytes belong to the statement and last only until its next step or reset, so they must be
  // parsed before that. An empty text is a value of length 0, not none.
  return ConstData(static_cast<const unsigned char*>(data), static_cast<uint32_t>(size));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes. Callers pass texts made on the spot, which are
// gone by the time the statement runs.
void BindText(sqlite3_stmt* stmt, int index, ConstData text) {
  SQLite::bind_text(stmt, index, reinterpret_cast<const char*>(text.Start()), static_cast<int>(text.Length()),
                    SQLITE_TRANSIENT);
}

// A default version is stored as NULL and comes back as an untouched field. Others are bound as a
// blob, which SQLite keeps as a blob even in a TEXT column; ColumnBytes reads both kinds.
void BindVersion(sqlite3_stmt* stmt, int index, const WinVersion& version) {
  if (version == WinVersion()) {
    SQLite::bind_null(stmt, index);
    return;
  }
  const std::string text = version.AsString();
  SQLite::bind_blob(
      stmt, index,
      ConstData(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size())),
      SQLITE_TRANSIENT);
}

// The texts the table keeps for addresses, subnets and MAC addresses.
auto AsText(const IPAddressUnified& address) {
  return IPAddressToText(address);
}
auto AsText(const IPSubnetUnified& subnet) {
  return IPSubnetToText(subnet);
}
auto AsText(MACAddress address) {
  return MACAddressToText(address);
}

// NULL for a null value, else its text.
template <class Value>
void BindTextOrNull(sqlite3_stmt* stmt, int index, const NullOr<Value>& value) {
  if (value.IsNull())
    SQLite::bind_null(stmt, index);
  else
    BindText(stmt, index, AsText(value.Value()).AsConstData());
}

// A NULL column leaves the field as it is; any other goes through parse.
template <class Field, class Value>
void ReadColumn(sqlite3_stmt* stmt, int index, Field& field, Value (*parse)(ConstData)) {
  if (const auto bytes = ColumnBytes(stmt, index))
    field = parse(*bytes);
}

// Builds a record from the current row of kLoad. A text that its parser refuses by throwing ends
// the whole row, which Init then logs and skips.
ClientRegistration ReadRow(sqlite3_stmt* stmt) {
  ClientRegistration r;
  // IDs are unsigned while SQLite integers are signed, so the upper half is stored as negative
  // numbers: 18446744073709551615 is kept as -1 and the cast turns it back.
  r.ComputerID = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  r.ParentID = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
  r.IsRelay = sqlite3_column_int64(stmt, 2) != 0;
  r.IsProxyDevice = sqlite3_column_int64(stmt, 3) != 0;
  r.IsWakeOnLANForwarder = sqlite3_column_int64(stmt, 4) != 0;
  ReadColumn(stmt, 5, r.IPAddress, TextToIPAddress);
  ReadColumn(stmt, 6, r.Subnet, TextToIPSubnet);
  ReadColumn(stmt, 7, r.MACAddress, TextToMACAddress);
  ReadColumn(stmt, 8, r.ClientVersion, WinVersionFromString);
  ReadColumn(stmt, 9, r.RelayVersion, WinVersionFromString);
  ReadColumn(stmt, 10, r.PersistentIPAddress, TextToIPAddress);
  ReadColumn(stmt, 11, r.PersistentSubnet, TextToIPSubnet);
  // The table holds whole seconds. The multiplication saturates, so an absurdly large number in a
  // row gives the farthest time instead of a signed overflow.
  r.RegistrationTime =
      Instant::FromSeconds(0) +
      TimeInterval(TimeArithmetic::SaturatingMultiply(sqlite3_column_int64(stmt, 12), 1000000));
  return r;
}

std::string Diagnostic() {
  return EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
}

} // namespace

RelayRegistrationList::RelayRegistrationList(const FileLocation& database,
                                             const TimeInterval& expirationPeriod)
    : ClientRegistrationList(expirationPeriod), database_(database) {
  Init();
}

// Takes the expiration period from the configuration and leaves the rest to the other constructor.
RelayRegistrationList::RelayRegistrationList(const FileLocation& database)
    : RelayRegistrationList(database, ClientRegisterConfiguration().ExpirationPeriod()) {}

RelayRegistrationList::~RelayRegistrationList() {
  try {
    // The last chance to write what was registered since the last run of the task. An exception
    // must not leave a destructor, so a failure is only logged and those changes are lost.
    CommitUpdatedRegistrations();
  } catch (...) {
    LogLine(U8("critical"), "Failed to commit pending registrations: " + Diagnostic());
  }
}

// Loads the table into all_. It runs in the constructor, before any other thread can know the
// object, and so takes no lock for the load.
void RelayRegistrationList::Init() {
  ConfigurationNumber days(ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"),
                           U8("PermanentExpirationPeriodDays"), 0);
  // 0, the default, means that registrations are never removed for their age: neither the cleanup
  // below nor its task then runs.
  permanentDays_ = days.Value();
  {
    SQLite::AutoDatabase db = Open(database_);
    SQLite::AutoStmt stmt = SQLite::prepare(db, kLoad);
    {
      // The stepper resets the statement as it goes, so it goes before the statement.
      SQLite::Stepper stepper(stmt.get());
      while (stepper.step() == SQLITE_ROW) {
        // The try stands inside the loop, so a throwing row costs only itself and the next step
        // goes on with the following row.
        try {
          ClientRegistration r = ReadRow(stmt.get());
          const uint64_t id = r.ComputerID;
          all_.insert_or_assign(id, std::move(r));
        } catch (...) {
          // One bad row must not keep the relay from starting.
          LogLine(U8("critical"),
                  "Skipping unreadable registration of computer " +
                      std::to_string(static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0))) + ": " +
                      Diagnostic());
        }
      }
    }
    stmt.reset();
    db.Close();
  }
  // Comes after the connection is closed, since the cleanup opens its own.
  if (permanentDays_ != 0)
    RemoveExpiredRegistrations();
}

uint64_t RelayRegistrationList::Register(RegisterMeRequest& request, const IPAddressUnified& address) {
  // Cut to whole seconds, the precision of the table, so a record has the same time in memory as
  // after a restart.
  const Instant now = Instant::FromSeconds(Instant::Now().Microseconds() / 1000000);
  ClientRegistration record(request, address, now);
  // Both copies are made before the lock: every request thread and the notifier's questions wait on it.
  ClientRegistration written = record;
  const uint64_t id = record.ComputerID;
  std::scoped_lock lock(mutex_);
  // The new record is visible to queries at once, but reaches the table only with the next commit;
  // a crash before that loses it.
  all_.insert_or_assign(id, std::move(record));
  // Keyed by computer, so several registrations between two commits leave one row to write, the
  // latest.
  pending_.insert_or_assign(id, std::move(written));
  return request.ComputerID;
}

// Removes a computer from the table first and from memory after. If the database throws, memory
// stays as it was and the computer remains registered.
void RelayRegistrationList::Invalidate(uint64_t computerID) {
  {
    SQLite::AutoDatabase db = Open(database_);
    SQLite::AutoStmt stmt = SQLite::prepare(db, kInvalidate);
    SQLite::bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(computerID));
    SQLite::Stepper(stmt.get()).step();
    stmt.reset();
    db.Close();
  }
  std::scoped_lock lock(mutex_);
  // The cursor may point to the entry about to be erased, and Live would then follow a dangling
  // iterator.
  found_ = all_.end();
  all_.erase(computerID);
  // Else the next write would bring the row back.
  pending_.erase(computerID);
}

// This list has no server ID to give, and neither child counts nor replication servers: calling
// one of these four is a failed requirement, not an empty answer.
uint32_t RelayRegistrationList::LocalServerID() const {
  ShowRequirementFailure("RelayRegistrationList", __LINE__, "false");
}
uint32_t RelayRegistrationList::ChildCount(uint64_t) const {
  ShowRequirementFailure("RelayRegistrationList", __LINE__, "false");
}
uint32_t RelayRegistrationList::ChildRelayCount(uint64_t) const {
  ShowRequirementFailure("RelayRegistrationList", __LINE__, "false");
}
void RelayRegistrationList::GetReplicationServerList(ReplicationServerList&) const {
  ShowRequirementFailure("RelayRegistrationList", __LINE__, "false");
}
// No URL is known here; false is an ordinary answer and the output stays untouched.
bool RelayRegistrationList::TryServerURL(uint8_t, URL&) const {
  return false;
}

// A registration exactly as old as the period is still valid. With a period of 3600 seconds and
// the time 10000, the limit is 6400: 6400 is kept and 6399 has expired.
bool RelayRegistrationList::IsExpired(Instant registrationTime) const {
  const int64_t periodSeconds = ExpirationPeriod().Microseconds() / 1000000;
  const Instant limit =
      Instant::Now() - TimeInterval(TimeArithmetic::SaturatingMultiply(periodSeconds, 1000000));
  return registrationTime < limit;
}

// Finds the unexpired registration of a computer, or null. The caller must hold mutex_,
// exclusively even for a query, since found_ is moved here. The returned pointer is good only
// while the lock is held.
const ClientRegistration* RelayRegistrationList::Live(uint64_t computerID) const {
  Map::const_iterator it = all_.end();
  if (found_ != all_.end()) {
    // Tries the last entry found and the one after it before searching. With 5, 8 and 13
    // registered and asked for in that order, only 5 may need the search.
    if (found_->first == computerID) {
      it = found_;
    } else if (const auto next = std::next(found_); next != all_.end() && next->first == computerID) {
      it = next;
    }
  }
  if (it == all_.end())
    it = all_.find(computerID);
  if (it == all_.end())
    return nullptr;
  // Set before the expiration test, so a run of questions in map order keeps its place across
  // expired entries too.
  found_ = it;
  // The notifier asks next for the entries after this one; its system calls between two questions push
  // them out of the caches. The entry after the next one starts loading now (the next one did at the
  // previous question).
  if (auto ahead = std::next(it); ahead != all_.end() && ++ahead != all_.end()) {
    // Both are only hints to the processor: leaving them out changes the speed, not the result.
    PrefetchNodeEntry(&*ahead);
    PrefetchSuccessorLinks(ahead);
  }
  if (IsExpired(it->second.RegistrationTime))
    return nullptr;
  return &it->second;
}

// This question and the next two look at the map only, so a registration that has expired but has
// not been removed still counts.
bool RelayRegistrationList::Exists(uint64_t computerID) const {
  std::scoped_lock lock(mutex_);
  return all_.count(computerID) != 0;
}

bool RelayRegistrationList::IsRelay(uint64_t computerID) const {
  std::scoped_lock lock(mutex_);
  const auto it = all_.find(computerID);
  return it != all_.end() && it->second.IsRelay;
}

bool RelayRegistrationList::IsDirectChildOf(uint64_t computerID, uint64_t parentID) const {
  std::scoped_lock lock(mutex_);
  const auto it = all_.find(computerID);
  return it != all_.end() && it->second.ParentID == parentID;
}

// Unlike Exists, it is false for an expired registration.
bool RelayRegistrationList::IsDescendant(uint64_t computerID) const {
  std::scoped_lock lock(mutex_);
  return Live(computerID) != nullptr;
}

// Calls pick for each unexpired entry while the lock is held, so pick must not call a method of
// the list that locks again. The items are values and stay valid after the lock is gone.
template <class Item, class Pick>
std::vector<Item> RelayRegistrationList::CollectUnexpired(const Pick& pick) const {
  std::scoped_lock lock(mutex_);
  std::vector<Item> items;
  for (const auto& [id, r] : all_)
    if (!IsExpired(r.RegistrationTime))
      items.push_back(pick(id, r));
  return items;
}

std::vector<uint64_t> RelayRegistrationList::AllDescendants() const {
  return CollectUnexpired<uint64_t>([](uint64_t id, const ClientRegistration&) { return id; });
}

// The set drops repeated IDs of the input.
std::set<uint64_t> RelayRegistrationList::SelectDescendants(const std::vector<uint64_t>& computers) const {
  std::scoped_lock lock(mutex_);
  std::set<uint64_t> ids;
  for (uint64_t id : computers)
    if (Live(id) != nullptr)
      ids.insert(id);
  return ids;
}

std::vector<uint64_t>
RelayRegistrationList::SelectNonDescendants(const std::vector<uint64_t>& computers) const {
  // Tests presence only, so an expired computer still in the map is neither here nor among
  // SelectDescendants. The input's order and repetitions are kept.
  std::scoped_lock lock(mutex_);
  std::vector<uint64_t> ids;
  for (uint64_t id : computers)
    if (all_.count(id) == 0)
      ids.push_back(id);
  return ids;
}

// Climbs the ParentID links from the target to the computer that registered directly here. With
// local ID 10 and the parents 40 to 30, 30 to 20 and 20 to 10, the target 40 gives the record of
// 20. The caller must hold mutex_, as the result points into all_. Expiration is not looked at.
const ClientRegistration* RelayRegistrationList::NearestAncestor(uint64_t target, uint64_t localID) const {
  auto it = all_.find(target);
  if (it == all_.end())
    return nullptr;
  const ClientRegistration* current = &it->second;
  std::set<uint64_t> visited;
  for (;;) {
    const uint64_t p = current->ParentID;
    // Parent 0 counts as this relay, so a record without a parent is a direct child.
    if (p == 0 || p == localID)
      return current;
    // A parent met twice means a loop, for example two computers naming each other; without this
    // test the climb would never end.
    if (!visited.insert(p).second)
      return nullptr;
    it = all_.find(p);
    // The chain breaks off at a computer that is not registered here, so no route is known.
    if (it == all_.end())
      return nullptr;
    current = &it->second;
  }
}

// Turns the nearest ancestor into a way to send. The order of the tests matters: a relay that is
// itself the target is still reached as ViaRelay, and a proxy device is recognized before it could
// pass for a direct client.
ClientRoute RelayRegistrationList::FirstHopTo(uint64_t computerID) const {
  const uint64_t localID = LocalComputerID();
  if (computerID == localID)
    return {ClientRoute::Direct, computerID};
  std::scoped_lock lock(mutex_);
  const ClientRegistration* a = NearestAncestor(computerID, localID);
  if (a == nullptr)
    return {ClientRoute::NoRoute, 0};
  if (a->IsRelay)
    return {ClientRoute::ViaRelay, a->ComputerID};
  // The ID is 0, so that all devices behind the proxy share one equal route.
  if (a->IsProxyDevice)
    return {ClientRoute::ViaProxy, 0};
  if (a->ComputerID == computerID)
    return {ClientRoute::Direct, computerID};
  // An ancestor other than the target passes messages on, so it is treated as a relay even without
  // the relay mark.
  return {ClientRoute::ViaRelay, a->ComputerID};
}

// Sorts the unexpired direct children into clients and routes. With local ID 10, the relay 20
// under 10 and the computer 30 under 20, the result is client 10 and route 20; 30 is left to its
// relay.
ClientRoutes RelayRegistrationList::DirectChildren() const {
  const uint64_t localID = LocalComputerID();
  std::scoped_lock lock(mutex_);
  ClientRoutes routes;
  bool proxy = false;
  for (const auto& [id, r] : all_) {
    if (IsExpired(r.RegistrationTime))
      continue;
    // Tested first, so this computer is a client of itself whatever parent or relay mark its own
    // record has.
    if (id == localID)
      routes.Clients.push_back(id);
    else if (r.ParentID != 0 && r.ParentID != localID)
      continue;
    else if (r.IsRelay)
      routes.Routes.push_back({ClientRoute::ViaRelay, id});
    else if (r.IsProxyDevice)
      proxy = true;
    else
      routes.Clients.push_back(id);
  }
  // Any number of proxy devices gives one route, added once after the loop.
  if (proxy)
    routes.Routes.push_back({ClientRoute::ViaProxy, 0});
  return routes;
}

// Gives the unexpired forwarders of the subnet at any depth below, not just the direct children. A
// record without a subnet never matches.
std::vector<uint64_t> RelayRegistrationList::WakeOnLANForwarders(const IPSubnetUnified& subnet) const {
  std::scoped_lock lock(mutex_);
  std::vector<uint64_t> ids;
  const NullOr<IPSubnetUnified> wanted(subnet);
  for (const auto& [id, r] : all_)
    if (!IsExpired(r.RegistrationTime) && r.IsWakeOnLANForwarder && r.Subnet && SameSubnet(r.Subnet, wanted))
      ids.push_back(id);
  return ids;
}

ClientRoutes RelayRegistrationList::RouteWakeOnLAN(const IPSubnetUnified& subnet) const {
  ClientRoutes routes;
  // The lock is free between the two calls, each of which takes it for itself. A forwarder
  // invalidated in between gets NoRoute and is left out.
  for (uint64_t id : WakeOnLANForwarders(subnet)) {
    const ClientRoute r = FirstHopTo(id);
    if (r.Type == ClientRoute::Direct)
      routes.Clients.push_back(r.ComputerID);
    else if (r.Type != ClientRoute::NoRoute)
      routes.Routes.push_back(r);
  }
  return routes;
}

// Versions with an equal route are gathered under one key, so those behind the same relay stay
// together. Computers without a route are dropped silently.
MailboxRoutes RelayRegistrationList::RouteMailboxes(const std::vector<MailboxVersion>& versions) const {
  MailboxRoutes routes;
  for (const MailboxVersion& v : versions) {
    const ClientRoute r = FirstHopTo(v.ComputerID);
    if (r.Type == ClientRoute::Direct)
      routes.Clients.push_back(v);
    else if (r.Type != ClientRoute::NoRoute)
      routes.ByRoute[r].push_back(v);
  }
  return routes;
}

std::vector<ClientRegistration> RelayRegistrationList::AllRegistrations() const {
  return CollectUnexpired<ClientRegistration>([](uint64_t, const ClientRegistration& r) { return r; });
}

// Returns a copy even of an expired registration, unlike TryIPAddress, which goes through Live. On
// false the output is unchanged.
bool RelayRegistrationList::TryRegistration(uint64_t computerID, ClientRegistration& out) const {
  std::scoped_lock lock(mutex_);
  const auto it = all_.find(computerID);
  if (it == all_.end())
    return false;
  out = it->second;
  return true;
}

bool RelayRegistrationList::TryIPAddress(uint64_t computerID, IPAddressUnified& out) const {
  WinVersion unused;
  return TryIPAddressAndRelayVersion(computerID, out, unused);
}

bool RelayRegistrationList::TryIPAddressAndRelayVersion(uint64_t computerID, IPAddressUnified& out,
                                                        WinVersion& version) const {
  std::scoped_lock lock(mutex_);
  const ClientRegistration* r = Live(computerID);
  if (r == nullptr)
    return false;
  out = r->IPAddress;
  version = r->RelayVersion;
  return true;
}

// Writes the waiting registrations as one transaction. Either all rows are stored or the whole
// batch goes back to wait.
void RelayRegistrationList::CommitUpdatedRegistrations() {
  Map batch;
  {
    std::scoped_lock lock(mutex_);
    // The swap empties pending_ in one short step, so requests can go on registering while the
    // disk is busy.
    batch.swap(pending_);
  }
  if (batch.empty())
    return;
  try {
    SQLite::AutoDatabase db = OpenSQLiteDatabase(database_, kTaskBusyTimeout, ConnectionReadWrite);
    SQLite::AutoStmt stmt = SQLite::prepare(db, kWrite);
    SQLite::Transaction transaction(db);
    for (const auto& [id, r] : batch) {
      sqlite3_stmt* s = stmt.get();
      SQLite::bind_int64(s, 1, static_cast<sqlite3_int64>(r.ComputerID));
      SQLite::bind_int64(s, 2, static_cast<sqlite3_int64>(r.ParentID));
      SQLite::bind_int64(s, 3, r.IsRelay ? 1 : 0);
      SQLite::bind_int64(s, 4, r.IsProxyDevice ? 1 : 0);
      SQLite::bind_int64(s, 5, r.IsWakeOnLANForwarder ? 1 : 0);
      BindText(s, 6, AsText(r.IPAddress).AsConstData());
      BindTextOrNull(s, 7, r.Subnet);
      BindTextOrNull(s, 8, r.MACAddress);
      BindVersion(s, 9, r.ClientVersion);
      BindVersion(s, 10, r.RelayVersion);
      BindTextOrNull(s, 11, r.PersistentIPAddress);
      BindTextOrNull(s, 12, r.PersistentSubnet);
      // Seconds, as ReadRow expects them.
      SQLite::bind_int64(s, 13, r.RegistrationTime.Microseconds() / 1000000);
      // Run once; the stepper's end resets the statement for the next row (its own reset would run it
      // again).
      SQLite::Stepper(s).step();
    }
    // Should something throw after this, the rows are queued and written again, which "insert or
    // replace" makes harmless.
    transaction.Commit();
    stmt.reset();
    db.Close();
  } catch (...) {
    // The batch waits for the next run, unless the computer registered again or was invalidated meanwhile.
    std::scoped_lock lock(mutex_);
    // emplace does not overwrite, so a newer registration that arrived meanwhile wins over the one
    // from the batch. An ID no longer in all_ was removed and must not come back.
    for (auto& [id, r] : batch)
      if (all_.count(id) != 0)
        pending_.emplace(id, std::move(r));
    // Passed on, so that the task's run counts as failed; the destructor catches it.
    throw;
  }
}

// Deletes what is older than the permanent period, first in memory and then in the table. It must
// not run with permanentDays_ at 0, as the cutoff would then be now; both callers test for that.
void RelayRegistrationList::RemoveExpiredRegistrations() {
  Instant cutoff;
  {
    std::scoped_lock lock(mutex_);
    if (all_.empty())
      return;
    cutoff = Instant::Now() - TimeInterval(TimeArithmetic::SaturatingMultiply(
                                  static_cast<int64_t>(permanentDays_), kMicrosecondsPerDay));
    // Erasing could leave the cursor on a removed entry, so it is given up first.
    found_ = all_.end();
    for (auto it = all_.begin(); it != all_.end();)
      it = it->second.RegistrationTime < cutoff ? all_.erase(it) : std::next(it);
  }
  // Opened after the lock is released, so waiting up to 30 seconds for the database does not hold
  // up requests.
  SQLite::AutoDatabase db = OpenSQLiteDatabase(database_, kTaskBusyTimeout, ConnectionReadWrite);
  SQLite::AutoStmt stmt = SQLite::prepare(db, kPermanentExpiration);
  SQLite::bind_int64(stmt.get(), 1, cutoff.Microseconds() / 1000000);
  SQLite::Stepper(stmt.get()).step();
  stmt.reset();
  db.Close();
}

// The tasks keep a pointer to this list, so it has to outlive their last run. Registrations are
// written every 10 seconds by default.
void RelayRegistrationList::ScheduleTasks(TaskScheduler& scheduler) {
  scheduler.Every(kApplication, kSection, "RegistrationListWritePeriod")
      .Units(TimeInterval::Second())
      .Default(TimeInterval(10 * 1000000LL))
      .Name("CommitUpdatedRegistrations")
      .Run([this](const UnixPlatform::Event&) { CommitUpdatedRegistrations(); });
  // The setting is counted in minutes; its default of 6 hours is 360 of them.
  if (permanentDays_ != 0)
    scheduler.Every(kApplication, kSection, "ExpiredRegistrationCleanupPeriod")
        .Units(TimeInterval(60 * 1000000LL))
        .Default(TimeInterval(6LL * 3600 * 1000000))
        .Name("RemoveExpiredRegistrations")
        .Run([this](const UnixPlatform::Event&) { RemoveExpiredRegistrations(); });
}
