#pragma once

// The relay's log file. LogFileStatusUpdater owns the file: it stamps and appends lines, counts the bytes
// and, at the size limit, renames the file to a numbered rotation file ("<path>_0" ...) and starts a new
// one; with no file it writes to standard error. LogFileStatusUpdaterLogWriter is the log writer over it:
// two settings decide which log names reach the file.
//
// Limits: lines are flushed to disk once per batch, so a crash can lose the lines of the last second; a
// line that cannot be written is lost without notice (logging must never fail the code that logs).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "log/LogManager.h"
#include "platform/FileLocation.h"
#include "platform/FileWriter.h"
#include "platform/Mutex.h"

// The defaults of the relay's log file.
namespace LogFileDefaults {
// "/var/log/QRNRelay.log" below the system root.
FileLocation Location();
inline constexpr uint64_t cSizeLimit = 52428800; // 50 MiB
inline constexpr uint32_t cRotationLimit = 10;
} // namespace LogFileDefaults

// Progress and status reports of a long operation.
class StatusUpdater {
public:
  virtual ~StatusUpdater();
  virtual void LogMessage(const UStringRef<UTF8>& text) = 0;
  virtual void SetStatus(const UStringRef<UTF8>& text) = 0;
  virtual void SetProgress(int) {}
  virtual void SetProgressRange(int, int) {}
  virtual void SetProgressStep(int) {}
  virtual void StepProgress() {}
  virtual bool AbortRequested() { return false; }
  virtual bool PauseRequested() { return false; }
  virtual bool ContinueAfterPause() { return true; }
};

class LogFileStatusUpdater : public StatusUpdater {
public:
  // An empty path writes to standard error. A rotation limit of 0 counts as 1.
  LogFileStatusUpdater(const UStringRef<UTF8>& path, uint64_t sizeLimit, uint32_t rotationLimit);
  ~LogFileStatusUpdater() override;
  LogFileStatusUpdater(const LogFileStatusUpdater&) = delete;
  LogFileStatusUpdater& operator=(const LogFileStatusUpdater&) = delete;

  // Replaces the path (empty: none) and reopens.
  void SetLogFilePath(const UStringRef<UTF8>& path);
  // 0 turns rotation off.
  void SetLogFileSizeLimit(uint64_t limit);
  // 0 is ignored.
  void SetLogFileRotationLimit(uint32_t limit);
  // Closes the file and opens the path again, appending; clears the abort flag. Never throws.
  void Reset();

  // "<time> - <text>\n", appended (in the file when this returns); never throws. The file goes to disk at
  // most once a second, after the write that finds the last sync a second old, and when it is closed: a
  // burst of lines (a start) costs one sync, not one per line.
  void LogMessage(const UStringRef<UTF8>& text) override;
  // "STATUS:<time> - <text>\n" the same way.
  void SetStatus(const UStringRef<UTF8>& text) override;
  // The lines of a batch in order, each as LogMessage writes it.
  void LogMessages(const std::vector<CopiedUString<UTF8>>& lines);

  void RequestAbort();
  bool AbortRequested() override;

  // The bytes counted in the open file (0 when none is open).
  uint64_t CurrentSize();

private:
  void ReloadFWP();
  void Rotate();
  void AppendLines(const UStringRef<UTF8>& prefix, const CopiedUString<UTF8>* lines, std::size_t count);
  void WriteChunk(std::string& chunk);
  // fsync of the open file when anything written is not on disk yet (always: when forced).
  void Sync(bool force);
  const std::string& Stamp();

  AccessLock lock_;
  bool abort_ = false;
  CopiedUString<UTF8> path_;
  std::unique_ptr<FileWritingPath> file_;
  FileWriter writer_;
  uint64_t sizeLimit_;
  uint64_t currentSize_ = 0;
  uint32_t rotationLimit_;
  uint64_t rotations_ = 0;
  Instant stampInstant_ = Instant::Earliest();
  bool unsynced_ = false;
  std::chrono::steady_clock::time_point lastSync_{};
  std::string stamp_;
};

class LogFileStatusUpdaterLogWriter : public LogWriter {
public:
  // allLogs writes every name but "audit" whatever the settings; the last flag is not used.
  LogFileStatusUpdaterLogWriter(LogFileStatusUpdater& updater, bool allLogs, bool unused);

  // "audit" never, "critical" always; otherwise as the settings "Verbose" and "EnabledLogs" say, read
  // afresh on every call.
  bool IsWriting(const UStringRef<UTF8>& name) override;
  // "<thread name> - <text>".
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override;
  // For "audit": "<ver>|<time>|<prio>|<user>|<source>|<label>|<type>|<address>|<thread name> - <text>";
  // any other name as the plain Format.
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, AuditMessageVersion version,
                           AuditMessagePriority priority, const UStringRef<UTF8>& user,
                           AuditEventSource source, AuditEventLabel label, AuditEventType type,
                           const UStringRef<UTF8>& address, const UStringRef<UTF8>& text) override;
  void Write(const std::vector<CopiedUString<UTF8>>& lines) override;

  void ReadRegistry();

private:
  LogFileStatusUpdater& updater_;
  CopiedUString<UTF8> enabledLogs_;
  bool verbose_ = false;
  bool allLogs_;
};

// A new writer over the updater, owned by the caller, writing what the settings say.
template <class Writer, class Updater>
std::unique_ptr<Writer> Create(Updater& updater) {
  return std::make_unique<Writer>(updater, false, false);
}
