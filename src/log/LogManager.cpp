#include "log/LogManager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/TextView.h"
#include "log/NamedLog.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadLocal.h"

namespace {

using TextView::StdView;

// How long the thread lets the lines of one burst gather before it writes them.
const TimeInterval kBatchDelay(20000);

// Set while this thread runs a writer's operation: a line logged from there would re-enter the routing
// the manager is walking.
thread_local uint32_t tInsideWriter = 0;

class InsideWriter {
public:
  InsideWriter() { ++tInsideWriter; }
  ~InsideWriter() { --tInsideWriter; }
  InsideWriter(const InsideWriter&) = delete;
  InsideWriter& operator=(const InsideWriter&) = delete;
};

// The writers of one kind serving each known name.
template <class Writer>
using Routing = std::map<std::string, std::vector<Writer*>, std::less<>>;

template <class Writer>
const std::vector<Writer*>* Serving(const Routing<Writer>& routing, const UStringRef<UTF8>& name) {
  const auto found = routing.find(StdView(name));
  return found == routing.end() ? nullptr : &found->second;
}

// The rest runs with the manager's mutex held; recompute is the manager's Recompute.

template <class Writer, class Recompute>
void Add(std::set<Writer*>& writers, Writer* writer, Recompute recompute) {
  writers.insert(writer);
  try {
    recompute();
  } catch (...) {
    writers.erase(writer); // the caller may destroy a writer it could not add
    throw;
  }
}

template <class Writer, class Line, class Recompute>
void Remove(std::set<Writer*>& writers, Routing<Writer>& routing,
            std::map<Writer*, std::vector<Line>>& pending, Writer* writer, Recompute recompute) {
  writers.erase(writer);
  try {
    recompute();
  } catch (...) {
    // The routing keeps the removed writer when another writer failed: take it out by hand.
    for (auto& [name, serving] : routing)
      std::erase(serving, writer);
  }
  const auto found = pending.find(writer);
  if (found == pending.end())
    return;
  const std::vector<Line> lines = std::move(found->second);
  pending.erase(found);
  try {
    InsideWriter inside;
    writer->Write(lines);
  } catch (...) {
  }
}

// Formats the line with every writer serving the name and hands it to keep with its writer.
template <class Writer, class Format, class Keep>
void FormatForServing(const Routing<Writer>& routing, const UStringRef<UTF8>& name, Format format,
                      Keep keep) {
  const auto* serving = Serving(routing, name);
  if (serving == nullptr)
    return;
  for (Writer* writer : *serving) {
    CopiedUString<UTF8> line;
    {
      InsideWriter inside;
      line = format(*writer);
    }
    keep(writer, std::move(line));
  }
}

// The caller holds an InsideWriter; a writer whose Write throws loses that batch only.
template <class Writer, class Line>
void WriteBatches(const std::map<Writer*, std::vector<Line>>& batches) {
  for (const auto& [writer, lines] : batches) {
    try {
      writer->Write(lines);
    } catch (...) {
    }
  }
}

// The writers of the set that want the name; the caller holds an InsideWriter.
template <class Writer>
std::vector<Writer*> Wanting(const std::set<Writer*>& writers, const UStringRef<UTF8>& name) {
  std::vector<Writer*> serving;
  for (Writer* writer : writers)
    if (writer->IsWriting(name))
      serving.push_back(writer);
  return serving;
}

} // namespace

LogWriter::~LogWriter() = default;

AutoUString<UTF8> LogWriter::Format(const UStringRef<UTF8>&, AuditMessageVersion, AuditMessagePriority,
                                    const UStringRef<UTF8>&, AuditEventSource, AuditEventLabel,
                                    AuditEventType, const UStringRef<UTF8>&, const UStringRef<UTF8>&) {
  return MakeUString(U8("Not implemented ... "));
}

FolderLogWriter::~FolderLogWriter() = default;

AutoUString<UTF8> FolderLogWriter::Format(const UStringRef<UTF8>&, AuditMessageVersion, AuditMessagePriority,
                                          const UStringRef<UTF8>&, AuditEventSource, AuditEventLabel,
                                          AuditEventType, const UStringRef<UTF8>&, const UStringRef<UTF8>&) {
  return MakeUString(U8("Not implemented ... "));
}

LogManager& LogManager::The() {
  static LogManager manager;
  return manager;
}

LogManager::LogManager() {
  stop_.SetEvent();
}

LogManager::~LogManager() {
  JoinThread();
}

void LogManager::AddWriter(LogWriter* writer) {
  if (writer == nullptr)
    return;
  const std::scoped_lock lock(mutex_);
  Add(writers_, writer, [this] { Recompute(); });
}

void LogManager::RemoveWriter(LogWriter* writer) {
  if (writer == nullptr)
    return;
  const std::scoped_lock lock(mutex_);
  Remove(writers_, activeWriters_, pending_, writer, [this] { Recompute(); });
}

void LogManager::AddFolderWriter(FolderLogWriter* writer) {
  if (writer == nullptr)
    return;
  const std::scoped_lock lock(mutex_);
  Add(folderWriters_, writer, [this] { Recompute(); });
}

void LogManager::RemoveFolderWriter(FolderLogWriter* writer) {
  if (writer == nullptr)
    return;
  const std::scoped_lock lock(mutex_);
  Remove(folderWriters_, activeFolderWriters_, pendingFolder_, writer, [this] { Recompute(); });
}

bool LogManager::HasWriter(const UStringRef<UTF8>& name) {
  if (!IsRunning() || tInsideWriter != 0)
    return false;
  const std::scoped_lock lock(mutex_);
  Used();
  if (knownNames_.find(StdView(name)) == knownNames_.end()) {
    knownNames_.emplace(StdView(name));
    Recompute();
  }
  const auto* serving = Serving(activeWriters_, name);
  if (serving != nullptr && !serving->empty())
    return true;
  const auto* folders = Serving(activeFolderWriters_, name);
  return folders != nullptr && !folders->empty();
}

void LogManager::QueueMessage(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  if (tInsideWriter != 0)
    return; // this thread's writer operation holds the mutex
  const std::scoped_lock lock(mutex_);
  Used();
  FormatForServing(
      activeWriters_, name, [&](LogWriter& writer) { return writer.Format(name, text); },
      [this](LogWriter* writer, CopiedUString<UTF8> line) { pending_[writer].push_back(std::move(line)); });
  Queued(name);
}

void LogManager::QueueMessage(const UStringRef<UTF8>& name, AuditMessageVersion version,
                              AuditMessagePriority priority, const UStringRef<UTF8>& user,
                              AuditEventSource source, AuditEventLabel label, AuditEventType type,
                              const UStringRef<UTF8>& address, const UStringRef<UTF8>& text) {
  if (tInsideWriter != 0)
    return; // this thread's writer operation holds the mutex
  const std::scoped_lock lock(mutex_);
  Used();
  FormatForServing(
      activeWriters_, name,
      [&](LogWriter& writer) {
        return writer.Format(name, version, priority, user, source, label, type, address, text);
      },
      [this](LogWriter* writer, CopiedUString<UTF8> line) { pending_[writer].push_back(std::move(line)); });
  Queued(name);
}

void LogManager::QueueFolderMessage(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text,
                                    const UStringRef<UTF8>& folder) {
  if (tInsideWriter != 0)
    return; // this thread's writer operation holds the mutex
  const std::scoped_lock lock(mutex_);
  Used();
  FormatForServing(
      activeFolderWriters_, name, [&](FolderLogWriter& writer) { return writer.Format(name, text); },
      [&](FolderLogWriter* writer, CopiedUString<UTF8> line) {
        pendingFolder_[writer].emplace_back(FileName(folder), std::move(line));
      });
  Queued(name);
}

void LogManager::QueueFolderMessage(const UStringRef<UTF8>& name, AuditMessageVersion version,
                                    AuditMessagePriority priority, const UStringRef<UTF8>& user,
                                    AuditEventSource source, AuditEventLabel label, AuditEventType type,
                                    const UStringRef<UTF8>& address, const UStringRef<UTF8>& text,
                                    const UStringRef<UTF8>& folder) {
  if (tInsideWriter != 0)
    return; // this thread's writer operation holds the mutex
  const std::scoped_lock lock(mutex_);
  Used();
  FormatForServing(
      activeFolderWriters_, name,
      [&](FolderLogWriter& writer) {
        return writer.Format(name, version, priority, user, source, label, type, address, text);
      },
      [&](FolderLogWriter* writer, CopiedUString<UTF8> line) {
        pendingFolder_[writer].emplace_back(FileName(folder), std::move(line));
      });
  Queued(name);
}

void LogManager::FlushMessages() {
  const std::scoped_lock lock(mutex_);
  Flush();
}

void LogManager::Flush() {
  linesQueued_ = false;
  std::map<LogWriter*, std::vector<CopiedUString<UTF8>>> batches;
  batches.swap(pending_);
  std::map<FolderLogWriter*, std::vector<FolderLogWriter::Line>> folderBatches;
  folderBatches.swap(pendingFolder_);
  InsideWriter inside;
  WriteBatches(batches);
  WriteBatches(folderBatches);
}

void LogManager::UpdateActiveWriters() {
  const std::scoped_lock lock(mutex_);
  Recompute();
}

void LogManager::Recompute() {
  Names active;
  FolderNames activeFolders;
  InsideWriter inside;
  for (const std::string& name : knownNames_) {
    const UStringRef<UTF8> text = EncodingCast<UStringRef<UTF8>>(name);
    active[name] = Wanting(writers_, text);
    activeFolders[name] = Wanting(folderWriters_, text);
  }
  activeWriters_.swap(active);
  activeFolderWriters_.swap(activeFolders);
  lastRecompute_ = std::chrono::steady_clock::now();
}

void LogManager::Queued(const UStringRef<UTF8>& name) {
  if (pending_.empty() && pendingFolder_.empty())
    return; // no writer serves the name
  // A critical line explains what comes next, a crash among it: it is in the file before the caller goes on.
  if (StdView(name) == "critical") {
    Flush();
    return;
  }
  if (linesQueued_)
    return;
  linesQueued_ = true;
  work_.SetEvent();
}

void LogManager::Used() {
  // The routing is at most a round old when it is used, and made afresh after a rest; the thread itself
  // wakes only for lines.
  const auto now = std::chrono::steady_clock::now();
  const auto round = std::chrono::microseconds(flushInterval_.Microseconds());
  const bool rested = now - lastUse_ >= round;
  lastUse_ = now;
  if (!rested && now - lastRecompute_ < round)
    return;
  try {
    Recompute();
  } catch (...) {
    // The old routing stays; the next use asks again.
  }
}

bool LogManager::Resting() const {
  const std::scoped_lock lock(mutex_);
  return std::chrono::steady_clock::now() - lastUse_ >=
         std::chrono::microseconds(flushInterval_.Microseconds());
}

void LogManager::CreateThread() {
  if (IsRunning())
    return;
  stop_.ResetEvent();
  running_.store(true, std::memory_order_release);
  threadLocale_ = ::duplocale(::uselocale(static_cast<locale_t>(nullptr)));
  try {
    thread_ = AutoThread::CreateThread(*this);
  } catch (...) {
    if (threadLocale_ != static_cast<locale_t>(nullptr))
      ::freelocale(threadLocale_);
    threadLocale_ = static_cast<locale_t>(nullptr);
    running_.store(false, std::memory_order_release);
    stop_.SetEvent();
    throw;
  }
}

void LogManager::JoinThread() {
  running_.store(false, std::memory_order_release);
  stop_.SetEvent();
  UnixPlatform::JoinThread(thread_.Release());
}

void LogManager::operator()() {
  SetThreadName("Logging");
  const locale_t own = threadLocale_;
  if (own != static_cast<locale_t>(nullptr))
    ::uselocale(own);
  for (;;) {
    bool lines = false;
    {
      const std::scoped_lock lock(mutex_);
      lines = linesQueued_;
      // Queued sets the event after the flag, under the mutex.
      if (!lines)
        work_.ResetEvent();
    }
    bool stop = false;
    try {
      // Stop first: when both are set, the thread ends.
      if (!lines)
        stop = UnixPlatform::WaitForTwoEvents(stop_, work_, TimeInterval::NoLimit()) == &stop_;
      // The lines of one burst go in one batch.
      if (!stop)
        stop = UnixPlatform::WaitForSingleEvent(stop_, kBatchDelay);
    } catch (...) {
      // A failed wait must not turn into a busy loop: pause as the wait would have.
      ::usleep(static_cast<useconds_t>(kBatchDelay.Microseconds()));
      stop = !IsRunning();
    }
    if (stop)
      break;
    try {
      FlushMessages();
    } catch (...) {
    }
  }
  try {
    FlushMessages();
  } catch (...) {
  }
  if (own != static_cast<locale_t>(nullptr)) {
    ::uselocale(LC_GLOBAL_LOCALE);
    ::freelocale(own);
  }
}

LogWriterThread::LogWriterThread() {
  LogManager::The().CreateThread();
  SetNamedLogLineWriter(&WriteNamedLogLineToLogs);
  SetNamedLogLineFilter(&IsLoggingNoThrow);
}

LogWriterThread::~LogWriterThread() {
  SetNamedLogLineFilter(nullptr);
  SetNamedLogLineWriter(nullptr);
  LogManager::The().JoinThread();
}

LogWriterLink::LogWriterLink(std::unique_ptr<LogWriter> writer, LogManager& manager)
    : writer_(std::move(writer)), manager_(manager) {
  manager_.AddWriter(writer_.get());
}

LogWriterLink::~LogWriterLink() {
  manager_.RemoveWriter(writer_.get());
}
