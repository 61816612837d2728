#include "downloads/DownloadState.h"

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "core/Checksum.h"
#include "core/Hex.h"
#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "downloads/DownloadStateSchema.h"
#include "downloads/DownloadTargetText.h"
#include "log/RequirementFailure.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"

namespace {

constexpr const char* kKindCondition = "target.IsURLRequest() || target.IsIndexed() || target.IsDynamic()";
constexpr TimeInterval kRecentWindow(604800LL * 1000000);

using Stmt = sqlite3_stmt*;

void RequireKind(const DownloadRequestTarget& target) {
  if (!target.IsURLRequest() && !target.IsIndexed() && !target.IsDynamic())
    ShowRequirementFailure(__FILE__, __LINE__, kKindCondition);
}

// A state of 7 or more was written by nobody this code knows; it is treated as a failure.
DownloadStatus::State Known(DownloadStatus::State state) {
  return state > DownloadStatus::SUSPENDED ? DownloadStatus::FAILED : state;
}

void BindUInt32(Stmt stmt, int index, uint32_t value) {
  SQLite::bind(stmt, index, value);
}

void BindURL(Stmt stmt, int index, const NullOr<URL>& url) {
  if (url)
    SQLite::bind(stmt, index, url->UTextWithFragment());
  else
    SQLite::bind_null(stmt, index);
}

// HashValue is the lower-case hex text bound as a BLOB, in writes and in where clauses alike.
void BindHash(Stmt stmt, int index, const OpenSSLHashValue& hash) {
  const AutoUString<UTF8> name = hash.GetAlgorithmName();
  SQLite::bind(stmt, index, name.Ref());
  const AutoUString<UTF8> hex = hash.AsHexUString();
  SQLite::bind_blob(stmt, index + 1, TextView::Bytes(hex.Ref()), SQLITE_TRANSIENT);
}

void BindOptionalHash(Stmt stmt, int index, const NullOr<OpenSSLHashValue>& hash) {
  if (hash) {
    BindHash(stmt, index, *hash);
  } else {
    SQLite::bind_null(stmt, index);
    SQLite::bind_null(stmt, index + 1);
  }
}

NullOr<OpenSSLHashValue> FirstHash(const DownloadRequestTarget& target) {
  if (target.Hashes().empty())
    return {};
  return target.Hashes().front();
}

URL ColumnURL(Stmt stmt, int index) {
  // A NULL reads as no text: the empty URL either way.
  const UStringRef<UTF8> text = SQLite::column<UStringRef<UTF8>>(stmt, index);
  return text.IsEmpty() ? URL() : URL(text);
}

NullOr<unsigned long long> ColumnSize(Stmt stmt, int index) {
  return SQLite::column<NullOr<unsigned long long>>(stmt, index);
}

NullOr<DownloadError> ColumnError(Stmt stmt, int codeIndex) {
  if (SQLite::column_type(stmt, codeIndex) == SQLITE_NULL ||
      SQLite::column_type(stmt, codeIndex + 1) == SQLITE_NULL)
    return {};
  const uint32_t code = SQLite::column<uint32_t>(stmt, codeIndex);
  return DownloadError(static_cast<DownloadError::DownloadErrorCode>(code),
                       SQLite::column<UStringRef<UTF8>>(stmt, codeIndex + 1));
}

// Steps a statement that returns no rows.
void Run(Stmt stmt) {
  SQLite::Stepper(stmt).step();
}

void RunWithAction(sqlite3* db, const char* sql, ActionID action) {
  const SQLite::AutoStmt stmt = SQLite::prepare(db, sql);
  BindUInt32(stmt.get(), 1, action.Value());
  Run(stmt.get());
}

// The statement on one row of INDEXED_DOWNLOADS (the SQL ends "where ActionID = ? and DownloadIndex = ?"),
// its action and index bound from the parameter given on.
SQLite::AutoStmt IndexedRowStatement(sqlite3* db, const std::string& sql, int at, ActionID action,
                                     uint32_t index) {
  SQLite::AutoStmt stmt = SQLite::prepare(db, sql.c_str());
  BindUInt32(stmt.get(), at, action.Value());
  BindUInt32(stmt.get(), at + 1, index);
  return stmt;
}

constexpr const char* kIndexedRow = " from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?";

void SetIndexedNumber(sqlite3* db, const char* column, ActionID action, uint32_t index,
                      unsigned long long value) {
  const SQLite::AutoStmt stmt = IndexedRowStatement(db,
                                                    std::string("update INDEXED_DOWNLOADS set ") + column +
                                                        " = ? where ActionID = ? and DownloadIndex = ?",
                                                    2, action, index);
  SQLite::bind(stmt.get(), 1, value);
  Run(stmt.get());
}

NullOr<unsigned long long> IndexedNumber(sqlite3* db, const char* column, ActionID action, uint32_t index) {
  const SQLite::AutoStmt stmt =
      IndexedRowStatement(db, std::string("select ") + column + kIndexedRow, 1, action, index);
  SQLite::Stepper stepper(stmt.get());
  if (stepper.step() != SQLITE_ROW)
    return {};
  return ColumnSize(stmt.get(), 0);
}

// A stored digest: the whole digest in hex digits, nothing else.
OpenSSLHashValue StoredHash(ConstData hex, const UStringRef<UTF8>& name) {
  return MakeOpenSSLHashValueFromHex(hex, name);
}

NullOr<OpenSSLHashValue> ColumnHash(Stmt stmt, int index) {
  if (SQLite::column_type(stmt, index) == SQLITE_NULL || SQLite::column_type(stmt, index + 1) == SQLITE_NULL)
    return {};
  return StoredHash(SQLite::column_blob(stmt, index + 1), SQLite::column<UStringRef<UTF8>>(stmt, index));
}

// The rows of one query nearly always name one algorithm: the last name read and its number are kept, so
// that a row costs a byte comparison instead of a name look-up. An unknown name is never kept.
class RowAlgorithms {
public:
  long operator()(const UStringRef<UTF8>& name) {
    const std::string_view text = TextView::StdView(name);
    if (!known_ || text != last_) {
      known_ = false;
      nid_ = OpenSSLHashValue::GetAlgorithmByName(name);
      last_.assign(text);
      known_ = true;
    }
    return nid_;
  }

private:
  std::string last_;
  long nid_ = 0;
  bool known_ = false;
};

// The first hash of a row as a list: none when either column is NULL. The values are read first and the
// types asked only when a value reads as nothing (an empty digest is no NULL, and fails).
std::vector<OpenSSLHashValue> ColumnHashes(Stmt stmt, int index, RowAlgorithms& algorithms) {
  std::vector<OpenSSLHashValue> hashes;
  const unsigned char* name = SQLite::column_text(stmt, index);
  if (name == nullptr && SQLite::column_type(stmt, index) == SQLITE_NULL)
    return hashes;
  const ConstData hex = SQLite::column_blob(stmt, index + 1);
  if (hex.IsEmpty() && SQLite::column_type(stmt, index + 1) == SQLITE_NULL)
    return hashes;
  const long nid = algorithms(SQLite::column<UStringRef<UTF8>>(stmt, index));
  hashes.push_back(MakeOpenSSLHashValueFromHex(hex, nid));
  return hashes;
}

// ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from the column first on.
DownloadRequestTarget IndexedRow(Stmt stmt, int first, RowAlgorithms& algorithms) {
  return DownloadRequestTarget(
      ActionID(SQLite::column<uint32_t>(stmt, first)), SQLite::column<uint32_t>(stmt, first + 1),
      ColumnHashes(stmt, first + 3, algorithms), ColumnSize(stmt, first + 5), ColumnURL(stmt, first + 2));
}

// ActionID, HashAlgorithm, HashValue, Size, URL.
DownloadRequestTarget DynamicRow(Stmt stmt, RowAlgorithms& algorithms) {
  return DownloadRequestTarget(
      ActionID(SQLite::column<uint32_t>(stmt, 0)), {}, ColumnHashes(stmt, 1, algorithms),
      static_cast<unsigned long long>(SQLite::column_int64(stmt, 3)), ColumnURL(stmt, 4));
}

AutoUString<UTF8> StateText(DownloadStatus::State state) {
  return DownloadStatusToText(Known(state));
}

} // namespace

InvalidDownloadStateChange::InvalidDownloadStateChange(DownloadStatus::State current,
                                                       DownloadStatus::State next)
    : ExceptionPL([&] {
        AutoUString<UTF8> text = MakeUString(U8("Invalid download state change ("));
        text += StateText(current).Ref();
        text += U8(" -> ");
        text += StateText(next).Ref();
        text += U8(")");
        return text;
      }()
                      .Ref()) {}

void InitializeDownloadState(const DownloadSettingsProvider& settings, bool unused) {
  // Served: the folders in the document root are readable by all.
  CreateReadableDirectoryTree(settings.DownloadContentLocation());
  CreateDirectoryTree(settings.DownloadStateLocation().Parent());
  DownloadState state(settings);
  state.Initialize(unused);
}

DownloadState::DownloadState(const DownloadSettingsProvider& settings)
    : settings_(settings), db_(OpenSQLiteDatabase(settings.DownloadStateLocation(), TimeInterval::NoLimit(),
                                                  ConnectionReadWrite)) {}

DownloadState::DownloadState(const DownloadSettingsProvider& settings, const TimeInterval& busyWait)
    : settings_(settings),
      db_(OpenSQLiteDatabase(settings.DownloadStateLocation(), busyWait, ConnectionReadWrite)) {}

void DownloadState::Initialize(bool /*unused*/) {
  InitializeDownloadState(db_.Get());
  UpdateAbandonedStates();
}

bool DownloadState::ValidStateChange(DownloadStatus::State current, DownloadStatus::State next) const {
  using S = DownloadStatus;
  // Rows: the current state; bit n: the change to state n is allowed.
  constexpr std::array<uint32_t, 7> kAllowed{
      1u << S::REQUEST_SUBMITTED | 1u << S::FAILED | 1u << S::QUEUED,                   // NEW
      1u << S::REQUEST_SUBMITTED | 1u << S::FAILED | 1u << S::QUEUED,                   // REQUEST_SUBMITTED
      1u << S::DOWNLOADING | 1u << S::COMPLETED | 1u << S::FAILED | 1u << S::SUSPENDED, // DOWNLOADING
      1u << S::REQUEST_SUBMITTED | 1u << S::FAILED | 1u << S::QUEUED,                   // COMPLETED
      1u << S::REQUEST_SUBMITTED | 1u << S::FAILED | 1u << S::QUEUED,                   // FAILED
      1u << S::DOWNLOADING | 1u << S::COMPLETED | 1u << S::FAILED | 1u << S::SUSPENDED, // QUEUED
      1u << S::FAILED | 1u << S::QUEUED,                                                // SUSPENDED
  };
  if (next > S::SUSPENDED)
    return false;
  return (kAllowed[Known(current)] & (1u << next)) != 0;
}

NullOr<DownloadStatus> DownloadState::GetStatus(const DownloadRequestTarget& target) const {
  RequireKind(target);
  SQLite::AutoStmt stmt;
  if (target.IsURLRequest()) {
    stmt = SQLite::prepare(db_,
                           "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from URL_REQUESTS "
                           "where ActionID = ?");
    BindUInt32(stmt.get(), 1, target.Action()->Value());
  } else if (target.IsIndexed()) {
    stmt = SQLite::prepare(db_, "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from "
                                "INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?");
    BindUInt32(stmt.get(), 1, target.Action()->Value());
    BindUInt32(stmt.get(), 2, *target.Index());
  } else {
    stmt = SQLite::prepare(db_,
                           "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from "
                           "DYNAMIC_DOWNLOADS where ActionID = ? and HashAlgorithm = ? and HashValue = ? and "
                           "URL = ?");
    BindUInt32(stmt.get(), 1, target.Action()->Value());
    BindHash(stmt.get(), 2, target.Hashes().front());
    BindURL(stmt.get(), 4, target.Url());
  }
  SQLite::Stepper stepper(stmt.get());
  if (stepper.step() != SQLITE_ROW)
    return {};
  Stmt s = stmt.get();
  return DownloadStatus(static_cast<DownloadStatus::State>(SQLite::column<uint32_t>(s, 0)),
                        SQLite::column<Instant>(s, 1), SQLite::column<uint32_t>(s, 4), ColumnError(s, 2));
}

SQLite::AutoStmt DownloadState::PrepareStatusUpdate(const DownloadRequestTarget& target, int* statusParameter,
                                                    bool insert) const {
  RequireKind(target);
  const uint32_t action = target.Action()->Value();
  SQLite::AutoStmt stmt;
  if (target.IsURLRequest()) {
    if (insert) {
      stmt = SQLite::prepare(db_,
                             "insert into URL_REQUESTS (ActionID, Status, LastUpdate, RetryCount, ErrorCode, "
                             "ErrorString) values (?, ?, ?, 0, ?, ?)");
      BindUInt32(stmt.get(), 1, action);
      *statusParameter = 2;
    } else {
      stmt = SQLite::prepare(db_,
                             "update URL_REQUESTS set Status = ?, LastUpdate = ?, ErrorCode = ?, ErrorString "
                             "= ? where ActionID = ?");
      BindUInt32(stmt.get(), 5, action);
      *statusParameter = 1;
    }
  } else if (target.IsIndexed()) {
    if (insert) {
      stmt = SQLite::prepare(
          db_, "insert into INDEXED_DOWNLOADS (ActionID, DownloadIndex, URL, HashAlgorithm, "
               "HashValue, Size, Status, LastUpdate, RetryCount, ErrorCode, ErrorString) values "
               "(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)");
      BindUInt32(stmt.get(), 1, action);
      BindUInt32(stmt.get(), 2, *target.Index());
      BindURL(stmt.get(), 3, target.Url());
      BindOptionalHash(stmt.get(), 4, FirstHash(target));
      SQLite::bind(stmt.get(), 6, target.Size());
      *statusParameter = 7;
    } else {
      stmt = SQLite::prepare(db_, "update INDEXED_DOWNLOADS set Status = ?, LastUpdate = ?, ErrorCode = ?, "
                                  "ErrorString = ? where ActionID = ? and DownloadIndex = ?");
      BindUInt32(stmt.get(), 5, action);
      BindUInt32(stmt.get(), 6, *target.Index());
      *statusParameter = 1;
    }
  } else {
    const OpenSSLHashValue& hash = target.Hashes().front();
    if (insert) {
      stmt = SQLite::prepare(db_,
                             "insert into DYNAMIC_DOWNLOADS (ActionID, HashAlgorithm, HashValue, URL, Size, "
                             "CRC, Status, LastUpdate, RetryCount, ErrorCode, ErrorString) values (?, ?, ?, "
                             "?, ?, ?, ?, ?, 0, ?, ?)");
      BindUInt32(stmt.get(), 1, action);
      BindHash(stmt.get(), 2, hash);
      BindURL(stmt.get(), 4, target.Url());
      SQLite::bind(stmt.get(), 5, *target.Size());
      BindUInt32(stmt.get(), 6, HashCRC(hash));
      *statusParameter = 7;
    } else {
      stmt = SQLite::prepare(db_,
                             "update DYNAMIC_DOWNLOADS set Status = ?, LastUpdate = ?, ErrorCode = ?, "
                             "ErrorString = ?where ActionID = ? and HashAlgorithm = ? and HashValue = ? and "
                             "URL = ?");
      BindUInt32(stmt.get(), 5, action);
      BindHash(stmt.get(), 6, hash);
      BindURL(stmt.get(), 8, target.Url());
      *statusParameter = 1;
    }
  }
  return stmt;
}

DownloadStatus DownloadState::UpdateStatus(const DownloadRequestTarget& target,
                                           const DownloadStatus& status) {
  RequireKind(target);
  // Inside a write group the group's transaction holds the lock already: a savepoint keeps a refused
  // change from undoing the group's other writes.
  if (sqlite3_get_autocommit(db_) == 0) {
    SQLite::exec(db_, "savepoint UpdateStatus");
    NullOr<DownloadStatus> current;
    try {
      current = WriteStatus(target, status);
    } catch (...) {
      try {
        SQLite::exec(db_, "rollback to UpdateStatus");
        SQLite::exec(db_, "release UpdateStatus");
      } catch (...) {
        // The group's commit ends the savepoint.
      }
      throw;
    }
    SQLite::exec(db_, "release UpdateStatus");
    LogStatusChange(target, current, status);
    return status;
  }
  SQLite::Transaction transaction(db_, SQLite::Transaction::Immediate);
  const NullOr<DownloadStatus> current = WriteStatus(target, status);
  transaction.Commit();
  LogStatusChange(target, current, status);
  return status;
}

NullOr<DownloadStatus> DownloadState::WriteStatus(const DownloadRequestTarget& target,
                                                  const DownloadStatus& status) {
  const NullOr<DownloadStatus> current = GetStatus(target);
  if (current && !ValidStateChange(current->state, status.state))
    throw InvalidDownloadStateChange(current->state, status.state);
  int n = 0;
  const SQLite::AutoStmt stmt = PrepareStatusUpdate(target, &n, !current);
  BindUInt32(stmt.get(), n, status.state);
  SQLite::bind(stmt.get(), n + 1, status.timestamp);
  if (status.error) {
    BindUInt32(stmt.get(), n + 2, status.error->Code());
    SQLite::bind(stmt.get(), n + 3, status.error->Text());
  }
  Run(stmt.get());
  return current;
}

void DownloadState::LogStatusChange(const DownloadRequestTarget& target,
                                    const NullOr<DownloadStatus>& current, const DownloadStatus& status) {
  if (IsNamedLogLineWanted(U8("debug"))) {
    AutoUString<UTF8> line = MakeUString(U8("DownloadState: download {"));
    line += DownloadRequestTargetToLogText(target).Ref();
    line += U8("} changed from ");
    if (current)
      line += StateText(current->state).Ref();
    else
      line += U8("no state");
    line += U8(" to ");
    line += StateText(status.state).Ref();
    WriteNamedLogLine(U8("debug"), line.Ref());
  }
}

void DownloadState::Mark(const DownloadRequestTarget& target, DownloadStatus::State state,
                         const NullOr<DownloadError>& error) {
  UpdateStatus(target, DownloadStatus(state, Instant::Now(), 0, error));
}

void DownloadState::MarkNew(const DownloadRequestTarget& target) {
  Mark(target, DownloadStatus::NEW, {});
}
void DownloadState::MarkRequestSubmitted(const DownloadRequestTarget& target) {
  Mark(target, DownloadStatus::REQUEST_SUBMITTED, {});
}
void DownloadState::MarkQueued(const DownloadRequestTarget& target) {
  Mark(target, DownloadStatus::QUEUED, {});
}
void DownloadState::MarkDownloading(const DownloadRequestTarget& target) {
  Mark(target, DownloadStatus::DOWNLOADING, {});
}
void DownloadState::MarkCompleted(const DownloadRequestTarget& target) {
  Mark(target, DownloadStatus::COMPLETED, {});
}
void DownloadState::MarkSuspended(const DownloadRequestTarget& target) {
  Mark(target, DownloadStatus::SUSPENDED, {});
}

void DownloadState::MarkFailed(const DownloadRequestTarget& target, const DownloadError& error) {
  Mark(target, DownloadStatus::FAILED, error);
  if (IsNamedLogLineWanted(U8("debug"))) {
    AutoUString<UTF8> line = MakeUString(U8("Download failed: "));
    line += DownloadRequestTargetToLogText(target).Ref();
    line += U8(" \nReason: ");
    line += error.Text();
    WriteNamedLogLine(U8("debug"), line.Ref());
  }
}

namespace {

// Targets per write group: a group's writes take a few milliseconds and one sync.
constexpr uint32_t kWriteGroupSteps = 64;

} // namespace

DownloadState::WriteGroup::~WriteGroup() {
  Commit();
}

void DownloadState::WriteGroup::Step() {
  if (open_ && steps_ >= kWriteGroupSteps)
    Commit();
  if (!open_) {
    // Not within another transaction on this connection: that one holds the writes already.
    if (sqlite3_get_autocommit(db_) == 0)
      return;
    open_.emplace(db_, SQLite::Transaction::Immediate);
    steps_ = 0;
  }
  ++steps_;
}

void DownloadState::WriteGroup::Commit() noexcept {
  if (!open_)
    return;
  try {
    open_->Commit();
  } catch (...) {
    // Rolled back below: as after a failed write.
  }
  open_.reset();
}

void DownloadState::UpdateAbandonedStates() {
  for (const char* table : {"URL_REQUESTS", "INDEXED_DOWNLOADS", "DYNAMIC_DOWNLOADS"}) {
    const std::string sql = std::string("update ") + table +
                            " set Status = ?, ErrorCode = ?, ErrorString = ? where Status = ? or Status = ?";
    const SQLite::AutoStmt stmt = SQLite::prepare(db_, sql.c_str());
    BindUInt32(stmt.get(), 1, DownloadStatus::NEW);
    BindUInt32(stmt.get(), 4, DownloadStatus::DOWNLOADING);
    BindUInt32(stmt.get(), 5, DownloadStatus::QUEUED);
    Run(stmt.get());
  }
}

void DownloadState::Clear() {
  SQLite::exec(db_, "delete from DYNAMIC_DOWNLOADS");
  SQLite::exec(db_, "delete from INDEXED_DOWNLOADS");
  SQLite::exec(db_, "delete from URL_REQUESTS");
}

void DownloadState::SetHash(ActionID action, uint32_t index, const OpenSSLHashValue& hash) {
  const SQLite::AutoStmt stmt = IndexedRowStatement(db_,
                                                    "update INDEXED_DOWNLOADS set HashAlgorithm = ?, "
                                                    "HashValue = ? where ActionID = ? and DownloadIndex = ?",
                                                    3, action, index);
  BindHash(stmt.get(), 1, hash);
  Run(stmt.get());
}

NullOr<OpenSSLHashValue> DownloadState::GetHash(ActionID action, uint32_t index) const {
  const SQLite::AutoStmt stmt = IndexedRowStatement(
      db_, std::string("select HashAlgorithm, HashValue") + kIndexedRow, 1, action, index);
  SQLite::Stepper stepper(stmt.get());
  if (stepper.step() != SQLITE_ROW)
    return {};
  return ColumnHash(stmt.get(), 0);
}

void DownloadState::SetSize(ActionID action, uint32_t index, unsigned long long size) {
  SetIndexedNumber(db_, "Size", action, index, size);
}

NullOr<unsigned long long> DownloadState::GetSize(ActionID action, uint32_t index) const {
  return IndexedNumber(db_, "Size", action, index);
}

void DownloadState::SetContentLength(ActionID action, uint32_t index, unsigned long long length) {
  SetIndexedNumber(db_, "ContentLength", action, index, length);
}

NullOr<unsigned long long> DownloadState::GetContentLength(ActionID action, uint32_t index) const {
  return IndexedNumber(db_, "ContentLength", action, index);
}

std::vector<DownloadRequestTarget> DownloadState::GetIndexedDownloads(ActionID action) const {
  const SQLite::AutoStmt stmt = SQLite::prepare(
      db_, "select ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where "
           "ActionID = ?");
  BindUInt32(stmt.get(), 1, action.Value());
  std::vector<DownloadRequestTarget> targets;
  RowAlgorithms algorithms;
  SQLite::Stepper stepper(stmt.get());
  while (stepper.step() == SQLITE_ROW)
    targets.push_back(IndexedRow(stmt.get(), 0, algorithms));
  return targets;
}

void DownloadState::SetIndexedDownloads(ActionID action, const std::vector<DownloadRequestTarget>& targets) {
  RunWithAction(db_, "delete from INDEXED_DOWNLOADS where ActionID = ?", action);
  for (const DownloadRequestTarget& target : targets)
    MarkNew(target);
}

void DownloadState::DeleteIndexedDownloads(ActionID action) {
  RunWithAction(db_, "delete from URL_REQUESTS where ActionID = ?", action);
  RunWithAction(db_, "delete from INDEXED_DOWNLOADS where ActionID = ?", action);
}

std::vector<DownloadRequestTarget> DownloadState::DynamicRows(const char* sql,
                                                              const std::function<void(sqlite3_stmt*)>& bind,
                                                              std::size_t limit) const {
  const SQLite::AutoStmt stmt = SQLite::prepare(db_, sql);
  bind(stmt.get());
  std::vector<DownloadRequestTarget> targets;
  RowAlgorithms algorithms;
  SQLite::Stepper stepper(stmt.get());
  while (targets.size() < limit && stepper.step() == SQLITE_ROW)
    targets.push_back(DynamicRow(stmt.get(), algorithms));
  return targets;
}

std::vector<DownloadRequestTarget> DownloadState::GetLast20DynamicDownloads(ActionID action) const {
  const Instant start = Instant::Now() - kRecentWindow;
  return DynamicRows(
      "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where ActionID "
      "= ? and LastUpdate >= ?",
      [&](Stmt s) {
        BindUInt32(s, 1, action.Value());
        SQLite::bind(s, 2, start);
      },
      20);
}

std::vector<DownloadRequestTarget> DownloadState::GetRecentDynamicDownloads(uint32_t crc) const {
  const Instant start = Instant::Now() - kRecentWindow;
  return DynamicRows(
      "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where CRC = ? "
      "and LastUpdate >= ?",
      [&](Stmt s) {
        BindUInt32(s, 1, crc);
        SQLite::bind(s, 2, start);
      },
      std::numeric_limits<std::size_t>::max());
}

std::vector<DownloadRequestTarget>
DownloadState::GetRecentDynamicDownloads(const OpenSSLHashValue& hash) const {
  const Instant start = Instant::Now() - kRecentWindow;
  return DynamicRows(
      "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where "
      "HashAlgorithm = ? and HashValue = ? and LastUpdate >= ?",
      [&](Stmt s) {
        BindHash(s, 1, hash);
        SQLite::bind(s, 3, start);
      },
      std::numeric_limits<std::size_t>::max());
}

std::vector<ActionID> DownloadState::GetAllActionIDs() const {
  const SQLite::AutoStmt stmt = SQLite::prepare(db_, "select distinct ActionID from INDEXED_DOWNLOADS union "
                                                     "select distinct ActionID from DYNAMIC_DOWNLOADS");
  std::vector<ActionID> actions;
  SQLite::Stepper stepper(stmt.get());
  while (stepper.step() == SQLITE_ROW)
    actions.emplace_back(SQLite::column<uint32_t>(stmt.get(), 0));
  return actions;
}

void DownloadState::AddSuspendedOrRetryable(std::vector<DownloadRequestTarget>& targets,
                                            bool retryable) const {
  static constexpr std::array<const char*, 2> kWhere{
      " where Status = ?",
      " where Status = ? or (Status = ? and RetryCount < ? and (LastUpdate > ? or LastUpdate <= ?))"};
  static constexpr std::array<const char*, 3> kSelect{
      "select ActionID from URL_REQUESTS",
      "select ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS",
      "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS"};
  const uint32_t limit = retryable ? settings_.RetryLimit() : 0;
  const TimeInterval interval = retryable ? settings_.RetryInterval() : TimeInterval::Zero();
  for (int kind = 0; kind < 3; ++kind) {
    const std::string sql = std::string(kSelect[kind]) + kWhere[retryable ? 1 : 0];
    const SQLite::AutoStmt stmt = SQLite::prepare(db_, sql.c_str());
    Stmt s = stmt.get();
    if (retryable) {
      const Instant now = Instant::Now();
      BindUInt32(s, 1, DownloadStatus::NEW);
      BindUInt32(s, 2, DownloadStatus::FAILED);
      BindUInt32(s, 3, limit);
      SQLite::bind(s, 4, now);
      SQLite::bind(s, 5, now - interval);
    } else {
      BindUInt32(s, 1, DownloadStatus::SUSPENDED);
    }
    RowAlgorithms algorithms;
    SQLite::Stepper stepper(s);
    while (stepper.step() == SQLITE_ROW) {
      if (kind == 0)
        targets.push_back(DownloadRequestTarget::URLRequest(ActionID(SQLite::column<uint32_t>(s, 0))));
      else if (kind == 1)
        targets.push_back(IndexedRow(s, 0, algorithms));
      else
        targets.push_back(DynamicRow(s, algorithms));
    }
  }
}

std::vector<DownloadRequestTarget> DownloadState::GetSuspendedDownloads() const {
  std::vector<DownloadRequestTarget> targets;
  AddSuspendedOrRetryable(targets, false);
  return targets;
}

std::vector<DownloadRequestTarget> DownloadState::GetRetryableDownloads() const {
  std::vector<DownloadRequestTarget> targets;
  AddSuspendedOrRetryable(targets, true);
  return targets;
}

void DownloadState::RetryCountUpdate(const DownloadRequestTarget& target, const char* assignment,
                                     bool bindMaximum) {
  RequireKind(target);
  // A dynamic download's count belongs to its digest, whichever action and URL fetch it.
  const char* table = target.IsURLRequest() ? "URL_REQUESTS"
                      : target.IsIndexed()  ? "INDEXED_DOWNLOADS"
                                            : "DYNAMIC_DOWNLOADS";
  const char* row = target.IsURLRequest() ? "ActionID = ?"
                    : target.IsIndexed()  ? "ActionID = ? and DownloadIndex = ?"
                                          : "HashAlgorithm = ? and HashValue = ?";
  const std::string sql = std::string("update ") + table + " set " + assignment + " where " + row;
  const SQLite::AutoStmt stmt = SQLite::prepare(db_, sql.c_str());
  Stmt s = stmt.get();
  int n = 1;
  if (bindMaximum)
    BindUInt32(s, n++, std::numeric_limits<uint32_t>::max());
  if (target.IsURLRequest()) {
    BindUInt32(s, n, target.Action()->Value());
  } else if (target.IsIndexed()) {
    BindUInt32(s, n, target.Action()->Value());
    BindUInt32(s, n + 1, *target.Index());
  } else {
    BindHash(s, n, target.Hashes().front());
  }
  Run(s);
}

void DownloadState::ClearRetryCount(const DownloadRequestTarget& target) {
  RetryCountUpdate(target, "RetryCount = 0", false);
}

void DownloadState::IncrementRetryCount(const DownloadRequestTarget& target) {
  // Capped: a count past 32 bits would make the record unreadable.
  RetryCountUpdate(target, "RetryCount = min(RetryCount + 1, 4294967295)", false);
}

void DownloadState::SetMaxRetryCount(const DownloadRequestTarget& target) {
  RetryCountUpdate(target, "RetryCount = ?", true);
}

void DownloadState::DeleteObsoleteDownloads(const Instant& cutoff) {
  for (const char* sql : {"delete from URL_REQUESTS where LastUpdate < ?",
                          "delete from INDEXED_DOWNLOADS where "
                          "LastUpdate < ?",
                          "delete from DYNAMIC_DOWNLOADS where LastUpdate < ?"}) {
    const SQLite::AutoStmt stmt = SQLite::prepare(db_, sql);
    SQLite::bind(stmt.get(), 1, cutoff);
    Run(stmt.get());
  }
}

uint32_t DownloadState::HashCRC(const OpenSSLHashValue& hash) {
  ChecksumReceiver crc;
  crc.Start();
  crc.Receive(static_cast<ConstData>(hash));
  crc.ReceiveEnd();
  return crc.Checksum();
}
