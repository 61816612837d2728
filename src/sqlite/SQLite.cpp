/*
 * Turns SQLite's C calls into owning handles and exceptions. Open yields a connection, prepare a
 * statement on it, the Binder specialisations fill parameters and read columns, and Stepper runs
 * the statement row by row. Failed calls go through ThrowError, which builds an Error from the
 * connection's current message. Transaction sends its begin, commit and rollback through exec and
 * tracks in active_ whether a rollback is still owed. The process-wide state is a replaceable
 * sleep function and a one-time library setting.
 */
#include "sqlite/SQLite.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/StringPL.h"
#include "text/NativeText.h"

namespace SQLite {

namespace {

// The low byte of an extended code is the primary code and the bits above it the detail: 2067 is 8
// * 256 + 19 and prints as "8-19".
std::string ErrorText(int code, const char* sqliteMessage) {
  std::string text = sqliteMessage != nullptr ? sqliteMessage : "";
  text += " (SQLite error ";
  text += std::to_string(code >> 8);
  text += "-";
  text += std::to_string(code & 0xFF);
  text += ")";
  return text;
}

[[noreturn]] void ThrowOutOfRange() {
  throw std::out_of_range("SQLite integer value out of range");
}

std::atomic<Transaction::Sleep> gRetrySleep{nullptr};

void Pause(uint32_t milliseconds) {
  if (const Transaction::Sleep sleep = gRetrySleep.load())
    sleep(milliseconds);
  else
    MilliSecondSleep(milliseconds);
}

// The length is checked before the cast because a negative int would make SQLite read up to a NUL
// instead. SQLITE_TRANSIENT has SQLite copy the bytes before returning, so callers may pass
// temporaries.
void BindBytesAsText(sqlite3_stmt* stmt, int index, const unsigned char* begin, std::size_t length) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error(SQLITE_TOOBIG, "string or blob too big");
  // A null pointer would bind NULL: the empty text is "".
  const char* text = begin != nullptr ? reinterpret_cast<const char*>(begin) : "";
  bind_text(stmt, index, text, static_cast<int>(length), SQLITE_TRANSIENT);
}

AutoDatabase Open(const char* path, int flags) {
  // Memory statistics put every allocation of every connection behind one process-wide mutex, which
  // serialises request threads that each work on a connection of their own; nothing here reads them. Only
  // possible before the library initialises itself (the first open); later it is refused, harmlessly.
  static const bool statisticsOff = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)statisticsOff;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path, &raw, flags, nullptr);
  AutoDatabase db(raw); // closes a half-opened handle when the checks below throw
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask for a message, so the text comes from the
    // code alone.
    if (raw == nullptr)
      throw Error(rc, sqlite3_errstr(rc));
    ThrowError(rc, raw);
  }
  // Until this is on, calls on the connection return primary codes only and the first number in an
  // Error's text would be 0.
  ThrowError(sqlite3_extended_result_codes(raw, 1), raw);
  return db;
}

} // namespace

Error::Error(int code, const char* sqliteMessage)
    : ExceptionPL(ErrorText(code, sqliteMessage)), code_(code) {}

AutoDatabase& AutoDatabase::operator=(AutoDatabase&& other) noexcept {
  // Without this test a self-move would close the handle and then keep it.
  if (&other != this) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

AutoDatabase::~AutoDatabase() {
  sqlite3_close_v2(db_);
}

void AutoDatabase::Close() {
  if (db_ == nullptr)
    return;
  // Unlike sqlite3_close_v2, this refuses while statements are open and leaves the connection
  // usable. db_ is therefore cleared only after success, and the destructor still closes it
  // otherwise.
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK)
    ThrowError(rc, db_);
  db_ = nullptr;
}

// sqlite3_errmsg describes the connection's latest call, so this must run before anything else
// uses the connection. Error copies the text, which may then change or vanish with the handle.
void ThrowError(int code, sqlite3* db) {
  if (code == SQLITE_OK)
    return;
  throw Error(code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

void ThrowError(int code, sqlite3_stmt* stmt) {
  ThrowError(code, sqlite3_db_handle(stmt));
}

AutoDatabase open_db(const char* path) {
  return Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

AutoDatabase open_read_only(const char* path) {
  return Open(path, SQLITE_OPEN_READONLY);
}

void busy_timeout(sqlite3* db, int milliseconds) {
  ThrowError(sqlite3_busy_timeout(db, milliseconds), db);
}

// No error-text pointer is passed, so there is nothing to free and the message is read from the
// connection. A callback that returns non-zero stops the run and surfaces as an Error.
void exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument) {
  ThrowError(sqlite3_exec(db, sql, callback, argument, nullptr), db);
}

// Text holding no statement, such as a lone comment, succeeds and gives an empty AutoStmt.
AutoStmt prepare(sqlite3* db, const char* sql, int length) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, length, &stmt, nullptr);
  AutoStmt owned(stmt);
  ThrowError(rc, db);
  return owned;
}

void bind_int(sqlite3_stmt* stmt, int index, int value) {
  ThrowError(sqlite3_bind_int(stmt, index, value), stmt);
}

void bind_int64(sqlite3_stmt* stmt, int index, sqlite3_int64 value) {
  ThrowError(sqlite3_bind_int64(stmt, index, value), stmt);
}

void bind_double(sqlite3_stmt* stmt, int index, double value) {
  ThrowError(sqlite3_bind_double(stmt, index, value), stmt);
}

void bind_null(sqlite3_stmt* stmt, int index) {
  ThrowError(sqlite3_bind_null(stmt, index), stmt);
}

void bind_text(sqlite3_stmt* stmt, int index, const char* text, int length, void (*destructor)(void*)) {
  ThrowError(sqlite3_bind_text(stmt, index, text, length, destructor), stmt);
}

void bind_blob(sqlite3_stmt* stmt, int index, ConstData bytes, void (*destructor)(void*)) {
  const std::size_t length = bytes.Length();
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error(SQLITE_TOOBIG, "string or blob too big");
  // sqlite3_bind_blob turns a null pointer into NULL, and an empty range may have one; the
  // zero-length blob keeps "empty" distinct from "absent".
  if (length == 0) {
    ThrowError(sqlite3_bind_zeroblob(stmt, index, 0), stmt);
    return;
  }
  ThrowError(sqlite3_bind_blob(stmt, index, bytes.begin(), static_cast<int>(length), destructor), stmt);
}

AutoUString<UTF8> column_name(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  if (name == nullptr)
    throw Error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  const auto* begin = reinterpret_cast<const unsigned char*>(name);
  return MakeUString(UStringRef<UTF8>(begin, begin + std::strlen(name)));
}

// NULL and a zero-length blob both come back as the empty range; a caller that must tell them
// apart needs column_type.
ConstData column_blob(sqlite3_stmt* stmt, int index) {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, index));
  const int length = sqlite3_column_bytes(stmt, index);
  if (bytes == nullptr || length <= 0)
    return ConstData();
  return ConstData(bytes, bytes + length);
}

int32_t Binder<int32_t>::Column(sqlite3_stmt* stmt, int index) {
  // Read as 64 bits because sqlite3_column_int would silently keep the low 32: 4294967297 would
  // come back as 1 instead of throwing.
  const sqlite3_int64 value = column_int64(stmt, index);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    ThrowOutOfRange();
  return static_cast<int32_t>(value);
}

uint32_t Binder<uint32_t>::Column(sqlite3_stmt* stmt, int index) {
  const sqlite3_int64 value = column_int64(stmt, index);
  if (value < 0 || value > static_cast<sqlite3_int64>(std::numeric_limits<uint32_t>::max()))
    ThrowOutOfRange();
  return static_cast<uint32_t>(value);
}

void Binder<NullOr<unsigned long long>>::Bind(sqlite3_stmt* stmt, int index,
                                              const NullOr<unsigned long long>& value) {
  if (value.IsNull())
    bind_null(stmt, index);
  else
    Binder<unsigned long long>::Bind(stmt, index, value.Value());
}

NullOr<unsigned long long> Binder<NullOr<unsigned long long>>::Column(sqlite3_stmt* stmt, int index) {
  // The type is tested first because SQLite reads NULL as the integer 0, which would look like a
  // stored 0.
  if (column_type(stmt, index) == SQLITE_NULL)
    return NullOr<unsigned long long>();
  return Binder<unsigned long long>::Column(stmt, index);
}

void Binder<Instant>::Bind(sqlite3_stmt* stmt, int index, const Instant& value) {
  // The fraction is lost for good: 1,999,999 microseconds are stored as 1 and read back as exactly
  // one second.
  bind_int64(stmt, index, value.Microseconds() / 1000000);
}

Instant Binder<Instant>::Column(sqlite3_stmt* stmt, int index) {
  return Instant::FromSeconds(column_int64(stmt, index));
}

void Binder<UStringRef<UTF8>>::Bind(sqlite3_stmt* stmt, int index, const UStringRef<UTF8>& value) {
  BindBytesAsText(stmt, index, value.begin(), value.IsEmpty() ? 0 : value.SizeInUnits());
}

UStringRef<UTF8> Binder<UStringRef<UTF8>>::Column(sqlite3_stmt* stmt, int index) {
  // The text must be fetched before its length, since fetching may convert the value to UTF-8 and
  // so change the byte count.
  const unsigned char* text = column_text(stmt, index);
  const int length = sqlite3_column_bytes(stmt, index);
  if (text == nullptr || length <= 0)
    return UStringRef<UTF8>();
  return UStringRef<UTF8>(text, text + length);
}

void Binder<std::string>::Bind(sqlite3_stmt* stmt, int index, const std::string& value) {
  const AutoUString<UTF8> text = UnixPlatform::ToUTF8(EncodingCast<UStringRef<Local8Bit>>(value));
  Binder<UStringRef<UTF8>>::Bind(stmt, index, text.Ref());
}

// Stored as text, while the vector binder stores a blob. SQLite never treats a text and a blob as
// equal, so the same bytes written through the two do not match.
void Binder<ConstData>::Bind(sqlite3_stmt* stmt, int index, const ConstData& value) {
  BindBytesAsText(stmt, index, value.begin(), value.Length());
}

void Binder<std::vector<unsigned char>>::Bind(sqlite3_stmt* stmt, int index,
                                              const std::vector<unsigned char>& value) {
  bind_blob(stmt, index, ConstData(value.data(), value.data() + value.size()), SQLITE_TRANSIENT);
}

std::vector<unsigned char> Binder<std::vector<unsigned char>>::Column(sqlite3_stmt* stmt, int index) {
  const ConstData bytes = column_blob(stmt, index);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// The statement must outlive the stepper. The reset result is ignored because it only repeats a
// failure that step() has already thrown.
Stepper::~Stepper() {
  sqlite3_reset(stmt_);
}

int Stepper::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    ThrowError(rc, stmt_);
  result_ = rc;
  return rc;
}

void Stepper::reset() {
  // SQLite reports the last step's failure again here, so after a failed step this throws without
  // running the statement anew.
  ThrowError(sqlite3_reset(stmt_), stmt_);
  step();
}

Transaction::Transaction(sqlite3* db, Mode mode) : db_(db) {
  static const char* const kBegin[] = {"begin deferred transaction", "begin immediate transaction",
                                       "begin exclusive transaction"};
  // If begin fails the constructor throws and the destructor never runs, so no rollback is sent
  // for a transaction that did not start.
  exec(db_, kBegin[mode == Immediate ? 1 : mode == Exclusive ? 2 : 0]);
}

Transaction::~Transaction() {
  if (!active_)
    return;
  // The destructor may run while another exception unwinds, so nothing may escape. Rollback can
  // fail harmlessly when SQLite has already ended the transaction itself after an error.
  try {
    Rollback();
  } catch (...) {
  }
}

void Transaction::Commit() {
  exec(db_, "commit transaction");
  active_ = false;
}

// Eight pauses separate the nine attempts, from 40 ms up to 5,120 ms. A transaction already
// committed or rolled back returns at once. Each attempt may also wait for the connection's busy
// time-out, which adds to the total.
void Transaction::CommitWithRetry() {
  uint32_t pause = 40;
  for (int attempt = 1;; ++attempt) {
    if (!active_)
      return;
    try {
      Commit();
      return;
    } catch (...) {
      if (attempt >= 9)
        throw;
    }
    Pause(pause);
    pause *= 2;
  }
}

void Transaction::Rollback() {
  exec(db_, "rollback transaction");
  active_ = false;
}

void Transaction::SetRetrySleepForTesting(Sleep sleep) noexcept {
  gRetrySleep.store(sleep);
}

// Sorting by name makes the result independent of creation order. Indexes that SQLite creates
// itself for UNIQUE or PRIMARY KEY have no SQL and are left out. The text is compared as stored,
// so even a change of spacing inside a definition yields a different schema.
std::string DatabaseSchema(sqlite3* db) {
  std::string schema;
  for (const char* sql :
       {"select sql from sqlite_master where sql is not null and type = 'table' order by name",
        "select sql from sqlite_master where sql is not null and type = 'index' order by name"}) {
    AutoStmt stmt = prepare(db, sql);
    Stepper rows(stmt.get());
    for (rows.step(); rows.HasRow(); rows.step()) {
      // This view dies at the next step, so it is appended before the loop advances.
      const UStringRef<UTF8> text = column<UStringRef<UTF8>>(stmt.get(), 0);
      if (!text.IsEmpty())
        schema.append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
      schema += ';';
    }
  }
  return schema;
}

} // namespace SQLite

SQLite::AutoDatabase OpenSQLiteDatabase(const FileLocation& location, const TimeInterval& busyTimeout,
                                        ConnectionType type) {
  // Components share handles across threads and rely on SQLite's own locking.
  if (sqlite3_threadsafe() == 0)
    throw SQLite::Error(SQLITE_MISUSE, "the SQLite library was built without thread safety");
  const AutoNullTerminated<Local8Bit> path = location.LibPath();
  SQLite::AutoDatabase db =
      type == ConnectionReadOnly ? SQLite::open_read_only(path.CString()) : SQLite::open_db(path.CString());
  // Division drops part milliseconds: 2,500 microseconds become 2, and anything under 1,000
  // becomes 0, which turns waiting off. The clamp keeps long intervals from wrapping in the int:
  // 30 days are 2,592,000,000 ms and become 2,147,483,647.
  const int64_t ms =
      busyTimeout.IsNoLimit() ? std::numeric_limits<int32_t>::max() : busyTimeout.Microseconds() / 1000;
  SQLite::busy_timeout(db, static_cast<int>(std::clamp<int64_t>(ms, std::numeric_limits<int>::min(),
                                                                std::numeric_limits<int>::max())));
  return db;
}
