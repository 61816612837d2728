#pragma once

// The one way the relay's databases (registration list, mailboxes, download state and cache) reach SQLite:
// owning handles that close themselves, one exception type for every failed call, typed binders and
// readers, a statement stepper, scoped transactions whose commit retries, and the schema text that tells an
// out-of-date database. The layer holds no state; SQLite itself must be built thread-safe.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"

// 1 opens read-only; any other value read-write.
enum ConnectionType : uint32_t { ConnectionReadWrite = 0, ConnectionReadOnly = 1 };

namespace SQLite {

// SQLite's error text followed by " (SQLite error <extended part>-<primary code>)", e.g. "database is
// locked (SQLite error 0-5)".
class Error : public ExceptionPL {
public:
  Error(int code, const char* sqliteMessage);
  int Code() const noexcept { return code_; }

private:
  int code_;
};

// Sole owner of a connection. Destroying it closes the connection once its last statement is finalised
// (sqlite3_close_v2), so a destructor never throws; Close() reports a failed close.
class AutoDatabase {
public:
  AutoDatabase() noexcept = default;
  explicit AutoDatabase(sqlite3* db) noexcept : db_(db) {}
  AutoDatabase(AutoDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  AutoDatabase& operator=(AutoDatabase&& other) noexcept;
  AutoDatabase(const AutoDatabase&) = delete;
  AutoDatabase& operator=(const AutoDatabase&) = delete;
  ~AutoDatabase();

  sqlite3* Get() const noexcept { return db_; }
  operator sqlite3*() const noexcept { return db_; } // NOLINT: a handle, used like one
  sqlite3* Release() noexcept { return std::exchange(db_, nullptr); }
  // sqlite3_close; a failure (a statement still open) throws and leaves the handle owned.
  void Close();

private:
  sqlite3* db_ = nullptr;
};

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
// Sole owner of a prepared statement; destroying it finalises the statement, ignoring the result.
using AutoStmt = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Nothing for 0; any other result, 100 and 101 included, throws Error with the connection's message.
void ThrowError(int code, sqlite3* db);
void ThrowError(int code, sqlite3_stmt* stmt);

// Read-write, creating a missing file; extended result codes on.
AutoDatabase open_db(const char* path);
AutoDatabase open_read_only(const char* path);

// Checked wrappers: each throws Error when SQLite fails.
void busy_timeout(sqlite3* db, int milliseconds);
void exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**) = nullptr,
          void* argument = nullptr);
// length -1 for a NUL-terminated text; what follows the first statement is ignored.
AutoStmt prepare(sqlite3* db, const char* sql, int length = -1);
void bind_int(sqlite3_stmt* stmt, int index, int value);
void bind_int64(sqlite3_stmt* stmt, int index, sqlite3_int64 value);
void bind_double(sqlite3_stmt* stmt, int index, double value);
void bind_null(sqlite3_stmt* stmt, int index);
void bind_text(sqlite3_stmt* stmt, int index, const char* text, int length, void (*destructor)(void*));
// An empty range binds a zero-length blob.
void bind_blob(sqlite3_stmt* stmt, int index, ConstData bytes, void (*destructor)(void*));
// A null name (out of memory, no such column) throws with code 7.
AutoUString<UTF8> column_name(sqlite3_stmt* stmt, int index);

// Unchecked readers.
inline int column_count(sqlite3_stmt* stmt) {
  return sqlite3_column_count(stmt);
}
inline int column_int(sqlite3_stmt* stmt, int index) {
  return sqlite3_column_int(stmt, index);
}
inline sqlite3_int64 column_int64(sqlite3_stmt* stmt, int index) {
  return sqlite3_column_int64(stmt, index);
}
inline double column_double(sqlite3_stmt* stmt, int index) {
  return sqlite3_column_double(stmt, index);
}
inline const unsigned char* column_text(sqlite3_stmt* stmt, int index) {
  return sqlite3_column_text(stmt, index);
}
inline int column_type(sqlite3_stmt* stmt, int index) {
  return sqlite3_column_type(stmt, index);
}
// The blob's bytes, valid until the statement moves on.
ConstData column_blob(sqlite3_stmt* stmt, int index);
inline int changes(sqlite3* db) {
  return sqlite3_changes(db);
}
inline sqlite3_int64 last_insert_rowid(sqlite3* db) {
  return sqlite3_last_insert_rowid(db);
}

// Typed binding and reading: parameter indexes count from 1, columns from 0. Components specialise Binder
// for their own types. int32_t and uint32_t are the 32-bit values of the stored formats: reading one
// outside its range throws std::out_of_range("SQLite integer value out of range").
template <class T>
struct Binder;

template <class T>
void bind(sqlite3_stmt* stmt, int index, const T& value) {
  Binder<T>::Bind(stmt, index, value);
}
template <class T>
T column(sqlite3_stmt* stmt, int index) {
  return Binder<T>::Column(stmt, index);
}

template <>
struct Binder<bool> {
  static void Bind(sqlite3_stmt* stmt, int index, bool value) { bind_int(stmt, index, value ? 1 : 0); }
  static bool Column(sqlite3_stmt* stmt, int index) { return column_int(stmt, index) != 0; }
};
template <>
struct Binder<int32_t> {
  static void Bind(sqlite3_stmt* stmt, int index, int32_t value) { bind_int64(stmt, index, value); }
  static int32_t Column(sqlite3_stmt* stmt, int index);
};
template <>
struct Binder<uint32_t> {
  static void Bind(sqlite3_stmt* stmt, int index, uint32_t value) { bind_int64(stmt, index, value); }
  static uint32_t Column(sqlite3_stmt* stmt, int index);
};
template <>
struct Binder<long> {
  static void Bind(sqlite3_stmt* stmt, int index, long value) { bind_int64(stmt, index, value); }
  static long Column(sqlite3_stmt* stmt, int index) { return column_int64(stmt, index); }
};
template <>
struct Binder<unsigned long> {
  static void Bind(sqlite3_stmt* stmt, int index, unsigned long value) {
    bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
  }
  static unsigned long Column(sqlite3_stmt* stmt, int index) {
    return static_cast<unsigned long>(column_int64(stmt, index));
  }
};
template <>
struct Binder<long long> {
  static void Bind(sqlite3_stmt* stmt, int index, long long value) { bind_int64(stmt, index, value); }
  static long long Column(sqlite3_stmt* stmt, int index) { return column_int64(stmt, index); }
};
template <>
struct Binder<unsigned long long> {
  static void Bind(sqlite3_stmt* stmt, int index, unsigned long long value) {
    bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
  }
  static unsigned long long Column(sqlite3_stmt* stmt, int index) {
    return static_cast<unsigned long long>(column_int64(stmt, index));
  }
};
// An absent value binds NULL explicitly: a statement reused after reset keeps its old bindings.
template <>
struct Binder<NullOr<unsigned long long>> {
  static void Bind(sqlite3_stmt* stmt, int index, const NullOr<unsigned long long>& value);
  static NullOr<unsigned long long> Column(sqlite3_stmt* stmt, int index);
};
// Whole seconds since 1970 (microseconds truncated).
template <>
struct Binder<Instant> {
  static void Bind(sqlite3_stmt* stmt, int index, const Instant& value);
  static Instant Column(sqlite3_stmt* stmt, int index);
};
// Text copied by SQLite; a view without storage binds the empty text, not NULL. The column view lasts
// until the statement moves on.
template <>
struct Binder<UStringRef<UTF8>> {
  static void Bind(sqlite3_stmt* stmt, int index, const UStringRef<UTF8>& value);
  static UStringRef<UTF8> Column(sqlite3_stmt* stmt, int index);
};
// Local 8-bit text, stored as UTF-8.
template <>
struct Binder<std::string> {
  static void Bind(sqlite3_stmt* stmt, int index, const std::string& value);
};
// The bytes as text, copied; an empty range binds the empty text.
template <>
struct Binder<ConstData> {
  static void Bind(sqlite3_stmt* stmt, int index, const ConstData& value);
};
template <>
struct Binder<std::vector<unsigned char>> {
  static void Bind(sqlite3_stmt* stmt, int index, const std::vector<unsigned char>& value);
  static std::vector<unsigned char> Column(sqlite3_stmt* stmt, int index);
};

// Steps a prepared statement; the first step() runs it. The destructor resets the statement so that it can
// be bound and run again (its bindings stay).
class Stepper {
public:
  explicit Stepper(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;
  ~Stepper();

  // SQLITE_ROW (100) or SQLITE_DONE (101); any other result throws.
  int step();
  // Runs the statement anew: afterwards the stepper holds its first result.
  void reset();
  int result() const noexcept { return result_; }
  bool HasRow() const noexcept { return result_ == SQLITE_ROW; }

private:
  sqlite3_stmt* stmt_;
  int result_ = 0;
};

// A transaction that rolls back unless committed.
class Transaction {
public:
  enum Mode { Deferred = 0, Immediate = 1, Exclusive = 2 };

  // Pauses between commit attempts; tests replace the sleep.
  using Sleep = void (*)(uint32_t milliseconds);

  // A failed begin throws.
  Transaction(sqlite3* db, Mode mode = Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A failed commit throws and leaves the transaction active.
  void Commit();
  // Up to 9 commits, 40 ms apart and doubling (10.2 s in all); every failure is retried. After the ninth
  // the exception passes on and the transaction stays active, so the destructor rolls it back.
  void CommitWithRetry();
  void Rollback();
  bool IsActive() const noexcept { return active_; }

  // Replaces the pause of CommitWithRetry (null restores MilliSecondSleep). For tests.
  static void SetRetrySleepForTesting(Sleep sleep) noexcept;

private:
  sqlite3* db_;
  bool active_ = true;
};

// The SQL of every table by name, then every index by name, each followed by ";".
std::string DatabaseSchema(sqlite3* db);

} // namespace SQLite

// Opens the database file (created when missing, unless read-only) with the busy time-out: the no-limit
// interval waits 2,147,483,647 ms, any other one its whole milliseconds. Refuses an SQLite built without
// thread safety.
SQLite::AutoDatabase OpenSQLiteDatabase(const FileLocation& location, const TimeInterval& busyTimeout,
                                        ConnectionType type);
