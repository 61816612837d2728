#pragma once

// The switchboard between the code that logs and the sinks that store lines. Code that logs runs on every
// thread and must never wait for a disk, so lines are formatted on the calling thread, collected in memory
// per sink and handed to the sinks in batches by one "Logging" thread, which wakes for the first line of a
// burst and writes the burst a moment later: a line is in its sink well within a tenth of a second, and a
// process that logs nothing does not wake for it. A "critical" line is written by the thread that logs it,
// before it goes on. Which sinks serve which log name is cached per name; the use that finds the routing a
// second old, or the first use after a second without any, makes it afresh, so a disabled name costs one
// lookup and no thread wakes to keep the routing current.
//
// Lock order: the manager's mutex, then whatever a sink takes inside its operations (the log file's lock,
// then the settings lock). Sinks run with the manager's mutex held and must not call the manager from inside
// their operations; a log name asked for from there is answered "not logging" and a line queued from there
// is dropped, so the mutex is never taken twice by one thread (it is a plain one).

#include <locale.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "log/AuditFields.h"
#include "platform/Callable.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "platform/Thread.h"

// A sink of formatted lines. Its operations run with the manager's mutex held: they must not log.
class LogWriter {
public:
  virtual ~LogWriter();
  // Whether lines of this name are wanted now; asked once per known name at every recomputation.
  virtual bool IsWriting(const UStringRef<UTF8>& name) = 0;
  // The line as this writer stores it, made on the thread that logs.
  virtual AutoUString<UTF8> Format(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) = 0;
  // The audit form; address is the client address as text, empty when there is none. The base gives
  // "Not implemented ... ".
  virtual AutoUString<UTF8> Format(const UStringRef<UTF8>& name, AuditMessageVersion version,
                                   AuditMessagePriority priority, const UStringRef<UTF8>& user,
                                   AuditEventSource source, AuditEventLabel label, AuditEventType type,
                                   const UStringRef<UTF8>& address, const UStringRef<UTF8>& text);
  // One batch, in queue order.
  virtual void Write(const std::vector<CopiedUString<UTF8>>& lines) = 0;
};

// The same for lines that carry a folder name; each line comes with its folder.
class FolderLogWriter {
public:
  using Line = std::pair<FileName, CopiedUString<UTF8>>;

  virtual ~FolderLogWriter();
  virtual bool IsWriting(const UStringRef<UTF8>& name) = 0;
  virtual AutoUString<UTF8> Format(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) = 0;
  virtual AutoUString<UTF8> Format(const UStringRef<UTF8>& name, AuditMessageVersion version,
                                   AuditMessagePriority priority, const UStringRef<UTF8>& user,
                                   AuditEventSource source, AuditEventLabel label, AuditEventType type,
                                   const UStringRef<UTF8>& address, const UStringRef<UTF8>& text);
  virtual void Write(const std::vector<Line>& lines) = 0;
};

class LogManager : public Callable<void()> {
public:
  // The process's manager, made on first use.
  static LogManager& The();

  // Not running until CreateThread. Tests make managers of their own; the process uses The().
  LogManager();
  // Stops a thread still running.
  ~LogManager() override;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Writers are not owned; a removed writer's pending lines are written before RemoveWriter returns (an
  // exception from that Write is dropped), after which its owner may destroy it. Null does nothing.
  void AddWriter(LogWriter* writer);
  void RemoveWriter(LogWriter* writer);
  void AddFolderWriter(FolderLogWriter* writer);
  void RemoveFolderWriter(FolderLogWriter* writer);

  // False while the thread is not running; otherwise whether an ordinary or a folder writer serves the
  // name. A name asked for the first time makes the routing be recomputed.
  bool HasWriter(const UStringRef<UTF8>& name);

  // Formats the text for every writer serving the name and queues it; writes nothing. An exception from a
  // writer's Format passes to the caller. Nothing from inside a writer's operation.
  void QueueMessage(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text);
  void QueueMessage(const UStringRef<UTF8>& name, AuditMessageVersion version, AuditMessagePriority priority,
                    const UStringRef<UTF8>& user, AuditEventSource source, AuditEventLabel label,
                    AuditEventType type, const UStringRef<UTF8>& address, const UStringRef<UTF8>& text);
  void QueueFolderMessage(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text,
                          const UStringRef<UTF8>& folder);
  void QueueFolderMessage(const UStringRef<UTF8>& name, AuditMessageVersion version,
                          AuditMessagePriority priority, const UStringRef<UTF8>& user,
                          AuditEventSource source, AuditEventLabel label, AuditEventType type,
                          const UStringRef<UTF8>& address, const UStringRef<UTF8>& text,
                          const UStringRef<UTF8>& folder);

  // Hands every writer its pending lines; a writer whose Write throws loses that batch only.
  void FlushMessages();
  // Asks every writer about every known name. An exception from IsWriting keeps the old routing and
  // passes to the caller.
  void UpdateActiveWriters();

  // Starts the "Logging" thread; nothing when it runs already. The thread works in a copy of the caller's
  // locale, taken here: the process sets its locale and text encodings up while the thread already runs,
  // and the thread must not read that state while it is being written.
  void CreateThread();
  // Stops the thread; returns after its last flush. Nothing when it is not running.
  void JoinThread();
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }

  // The thread body: writes each burst of lines as it comes until stopped, then flushes once more.
  void operator()() override;
  // Whether nothing was logged or asked for a second: the next use makes the routing afresh.
  bool Resting() const;

private:
  using Names = std::map<std::string, std::vector<LogWriter*>, std::less<>>;
  using FolderNames = std::map<std::string, std::vector<FolderLogWriter*>, std::less<>>;

  void Recompute();
  // With the mutex held.
  void Flush();
  // With the mutex held, after a line was queued for the name: wakes the thread, or writes a critical line.
  void Queued(const UStringRef<UTF8>& name);
  // With the mutex held, before the routing is used: makes it afresh when it is a second old or unused as
  // long.
  void Used();

  mutable std::mutex mutex_;
  std::set<LogWriter*> writers_;
  Names activeWriters_;
  std::map<LogWriter*, std::vector<CopiedUString<UTF8>>> pending_;
  std::set<FolderLogWriter*> folderWriters_;
  FolderNames activeFolderWriters_;
  std::map<FolderLogWriter*, std::vector<FolderLogWriter::Line>> pendingFolder_;
  std::set<std::string, std::less<>> knownNames_;

  const TimeInterval flushInterval_ = TimeInterval::Second();
  AutoThread thread_;
  UnixPlatform::Event stop_;
  // Set when the thread has lines to write (linesQueued_, under the mutex).
  UnixPlatform::Event work_;
  // Under the mutex: the last use of the routing and its last recomputation.
  std::chrono::steady_clock::time_point lastUse_{};
  std::chrono::steady_clock::time_point lastRecompute_{};
  // Lines wait for the thread (the work event is set).
  bool linesQueued_ = false;
  // Mirrors the stop event, so that HasWriter tests it without a wait object.
  std::atomic<bool> running_{false};
  // Handed from CreateThread to the thread, which frees it when it ends.
  locale_t threadLocale_ = static_cast<locale_t>(nullptr);
};

// Runs the process's "Logging" thread for its scope. While it lives, lines that the lower libraries write
// through WriteNamedLogLine go to the named logs; before and after, to standard error.
class LogWriterThread {
public:
  LogWriterThread();
  ~LogWriterThread();
  LogWriterThread(const LogWriterThread&) = delete;
  LogWriterThread& operator=(const LogWriterThread&) = delete;
};

// Owns a writer and keeps it registered for its scope; on destruction the writer's pending lines are
// written, then it is deleted.
class LogWriterLink {
public:
  explicit LogWriterLink(std::unique_ptr<LogWriter> writer, LogManager& manager = LogManager::The());
  ~LogWriterLink();
  LogWriterLink(const LogWriterLink&) = delete;
  LogWriterLink& operator=(const LogWriterLink&) = delete;

  LogWriter& Writer() const { return *writer_; }

private:
  std::unique_ptr<LogWriter> writer_;
  LogManager& manager_;
};
