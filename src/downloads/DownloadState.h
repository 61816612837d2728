#pragma once

// The record of every download the relay was asked for, in "DownloadState.db": one table per target kind,
// one connection per object. Every component (and every thread) opens its own object on the same file;
// SQLite's file locks with an unlimited busy wait serialise them, so a statement waits for another
// connection's lock instead of failing.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/Holders.h"
#include "core/Identifiers.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadStatus.h"
#include "sqlite/SQLite.h"
#include "text/Exceptions.h"

// "Invalid download state change ({curr} -> {next})".
class InvalidDownloadStateChange : public ExceptionPL {
public:
  InvalidDownloadStateChange(DownloadStatus::State current, DownloadStatus::State next);
};

// The start-up step: makes the content directory and the database's directory, brings the schema up to
// date and turns abandoned DOWNLOADING and QUEUED records into NEW. The flag has no effect.
void InitializeDownloadState(const DownloadSettingsProvider& settings, bool unused);

class DownloadState {
public:
  // Opens (creating) DownloadStateLocation(); SQLite::Error when it cannot.
  explicit DownloadState(const DownloadSettingsProvider& settings);
  // The same with a bounded wait for another connection's lock: SQLite::Error "database is locked" after it.
  DownloadState(const DownloadSettingsProvider& settings, const TimeInterval& busyWait);
  DownloadState(const DownloadState&) = delete;
  DownloadState& operator=(const DownloadState&) = delete;

  // The schema, then the reset of abandoned states. The flag has no effect.
  void Initialize(bool unused);

  // The transition table. A stored state of 7 or more counts as FAILED: the record can be tried again.
  bool ValidStateChange(DownloadStatus::State current, DownloadStatus::State next) const;
  // Reads and writes in one immediate transaction, so two connections recording the first status of one
  // target make one record. InvalidDownloadStateChange (nothing written) for a refused change. The stored
  // retry count is kept; the given one is not written.
  DownloadStatus UpdateStatus(const DownloadRequestTarget& target, const DownloadStatus& status);
  void MarkNew(const DownloadRequestTarget& target);
  void MarkRequestSubmitted(const DownloadRequestTarget& target);
  void MarkQueued(const DownloadRequestTarget& target);
  void MarkDownloading(const DownloadRequestTarget& target);
  void MarkCompleted(const DownloadRequestTarget& target);
  void MarkSuspended(const DownloadRequestTarget& target);
  void MarkFailed(const DownloadRequestTarget& target, const DownloadError& error);
  NullOr<DownloadStatus> GetStatus(const DownloadRequestTarget& target) const;

  // DOWNLOADING and QUEUED become NEW without an error; time and retry count stay.
  void UpdateAbandonedStates();
  void Clear();

  // Columns of an indexed download; a missing record changes nothing and reads as none.
  void SetHash(ActionID action, uint32_t index, const OpenSSLHashValue& hash);
  NullOr<OpenSSLHashValue> GetHash(ActionID action, uint32_t index) const;
  void SetSize(ActionID action, uint32_t index, unsigned long long size);
  NullOr<unsigned long long> GetSize(ActionID action, uint32_t index) const;
  void SetContentLength(ActionID action, uint32_t index, unsigned long long length);
  NullOr<unsigned long long> GetContentLength(ActionID action, uint32_t index) const;

  std::vector<DownloadRequestTarget> GetIndexedDownloads(ActionID action) const;
  // Replaces the action's indexed records by NEW ones; the URL request record stays.
  void SetIndexedDownloads(ActionID action, const std::vector<DownloadRequestTarget>& targets);
  // The URL request record and the indexed records of the action.
  void DeleteIndexedDownloads(ActionID action);

  // Dynamic records updated within the last seven days.
  std::vector<DownloadRequestTarget> GetLast20DynamicDownloads(ActionID action) const;
  std::vector<DownloadRequestTarget> GetRecentDynamicDownloads(uint32_t crc) const;
  std::vector<DownloadRequestTarget> GetRecentDynamicDownloads(const OpenSSLHashValue& hash) const;
  // Actions with indexed or dynamic records.
  std::vector<ActionID> GetAllActionIDs() const;

  // URL requests, then indexed, then dynamic downloads.
  std::vector<DownloadRequestTarget> GetSuspendedDownloads() const;
  // NEW records, and FAILED ones with fewer than RetryLimit() retries whose failure is RetryInterval() old
  // (or lies in the future: the clock was set back).
  std::vector<DownloadRequestTarget> GetRetryableDownloads() const;

  // A dynamic target chooses every dynamic record with its first hash, of any action and url.
  void ClearRetryCount(const DownloadRequestTarget& target);
  void IncrementRetryCount(const DownloadRequestTarget& target);
  void SetMaxRetryCount(const DownloadRequestTarget& target);
  // Records of every kind and state last updated before the cut-off (whole seconds).
  void DeleteObsoleteDownloads(const Instant& cutoff);

  // Groups the writes of a pass over many targets into transactions of a few dozen targets each: one sync
  // per group instead of one per write, and the lock is free between groups, so a bounded wait of another
  // connection (the mirror's) is never outlasted. Call Step() before each target; the end commits.
  class WriteGroup {
  public:
    explicit WriteGroup(DownloadState& state) noexcept : db_(state.db_.Get()) {}
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;
    ~WriteGroup();
    void Step();

  private:
    void Commit() noexcept;

    sqlite3* db_;
    std::optional<SQLite::Transaction> open_;
    uint32_t steps_ = 0;
  };

  // The 32-bit CRC by which pings find a dynamic record: CRC-32/BZIP2 of the raw digest bytes.
  static uint32_t HashCRC(const OpenSSLHashValue& hash);

private:
  SQLite::AutoStmt PrepareStatusUpdate(const DownloadRequestTarget& target, int* statusParameter,
                                       bool insert) const;
  // The checked change of UpdateStatus, in the caller's transaction; the status it replaced.
  NullOr<DownloadStatus> WriteStatus(const DownloadRequestTarget& target, const DownloadStatus& status);
  static void LogStatusChange(const DownloadRequestTarget& target, const NullOr<DownloadStatus>& current,
                              const DownloadStatus& status);
  void Mark(const DownloadRequestTarget& target, DownloadStatus::State state,
            const NullOr<DownloadError>& error);
  // Sets RetryCount by the assignment given (SQL after "set") on the target's row; a "?" in it is bound to
  // the largest count when bindMaximum says so.
  void RetryCountUpdate(const DownloadRequestTarget& target, const char* assignment, bool bindMaximum);
  void AddSuspendedOrRetryable(std::vector<DownloadRequestTarget>& targets, bool retryable) const;
  std::vector<DownloadRequestTarget>
  DynamicRows(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, std::size_t limit) const;

  const DownloadSettingsProvider& settings_;
  SQLite::AutoDatabase db_;
};
