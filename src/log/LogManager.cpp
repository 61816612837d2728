#include "log/LogManager.h"

#include <unistd.h>

#include <string_view>

#include "log/NamedLog.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadLocal.h"

namespace {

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

std::string_view View(const UStringRef<UTF8>& text) {
  return std::string_view(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

template <class Writer>
const std::vector<Writer*>* Serving(const std::map<std::string, std::vector<Writer*>, std::less<>>& routing,
                                    const UStringRef<UTF8>& name) {
  const auto found = routing.find(View(name));
  return found == routing.end() ? nullptr : &found->second;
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
  writers_.insert(writer);
  try {
    Recompute();
  } catch (...) {
    writers_.erase(writer); // the caller may destroy a writer it could not add
    throw;
  }
}

void LogManager::RemoveWriter(LogWriter* writer) {
  if (writer == nullptr)
    return;
  const std::scoped_lock lock(mutex_);
  writers_.erase(writer);
  try {
    Recompute();
  } catch (...) {
    // The routing keeps the removed writer when another writer failed: take it out by hand.
    for (auto& [name, serving] : activeWriters_)
      std::erase(serving, writer);
  }
  const auto found = pending_.find(writer);
  if (found == pending_.end())
    return;
  const std::vector<CopiedUString<UTF8>> lines = std::move(found->second);
  pending_.erase(found);
  try {
    InsideWriter inside;
    writer->Write(lines);
  } catch (...) {
  }
}

void LogManager::AddFolderWriter(FolderLogWriter* writer) {
  if (writer == nullptr)
    return;
  const std::scoped_lock lock(mutex_);
  folderWriters_.insert(writer);
  try {
    Recompute();
  } catch (...) {
    folderWriters_.erase(writer);
    throw;
  }
}

void LogManager::RemoveFolderWriter(FolderLogWriter* writer) {
  if (writer == nullptr)
    return;
  const std::scoped_lock lock(mutex_);
  folderWriters_.erase(writer);
  try {
    Recompute();
  } catch (...) {
    for (auto& [name, serving] : activeFolderWriters_)
      std::erase(serving, writer);
  }
  const auto found = pendingFolder_.find(writer);
  if (found == pendingFolder_.end())
    return;
  const std::vector<FolderLogWriter::Line> lines = std::move(found->second);
  pendingFolder_.erase(found);
  try {
    InsideWriter inside;
    writer->Write(lines);
  } catch (...) {
  }
}

bool LogManager::HasWriter(const UStringRef<UTF8>& name) {
  if (!IsRunning() || tInsideWriter != 0)
    return false;
  const std::scoped_lock lock(mutex_);
  if (knownNames_.find(View(name)) == knownNames_.end()) {
    knownNames_.emplace(View(name));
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
  const auto* serving = Serving(activeWriters_, name);
  if (serving == nullptr)
    return;
  for (LogWriter* writer : *serving) {
    CopiedUString<UTF8> line;
    {
      InsideWriter inside;
      line = writer->Format(name, text);
    }
    pending_[writer].push_back(std::move(line));
  }
}

void LogManager::QueueMessage(const UStringRef<UTF8>& name, AuditMessageVersion version,
                              AuditMessagePriority priority, const UStringRef<UTF8>& user,
                              AuditEventSource source, AuditEventLabel label, AuditEventType type,
                              const UStringRef<UTF8>& address, const UStringRef<UTF8>& text) {
  if (tInsideWriter != 0)
    return; // this thread's writer operation holds the mutex
  const std::scoped_lock lock(mutex_);
  const auto* serving = Serving(activeWriters_, name);
  if (serving == nullptr)
    return;
  for (LogWriter* writer : *serving) {
    CopiedUString<UTF8> line;
    {
      InsideWriter inside;
      line = writer->Format(name, version, priority, user, source, label, type, address, text);
    }
    pending_[writer].push_back(std::move(line));
  }
}

void LogManager::QueueFolderMessage(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text,
                                    const UStringRef<UTF8>& folder) {
  if (tInsideWriter != 0)
    return; // this thread's writer operation holds the mutex
  const std::scoped_lock lock(mutex_);
  const auto* serving = Serving(activeFolderWriters_, name);
  if (serving == nullptr)
    return;
  for (FolderLogWriter* writer : *serving) {
    CopiedUString<UTF8> line;
    {
      InsideWriter inside;
      line = writer->Format(name, text);
    }
    pendingFolder_[writer].emplace_back(FileName(folder), std::move(line));
  }
}

void LogManager::QueueFolderMessage(const UStringRef<UTF8>& name, AuditMessageVersion version,
                                    AuditMessagePriority priority, const UStringRef<UTF8>& user,
                                    AuditEventSource source, AuditEventLabel label, AuditEventType type,
                                    const UStringRef<UTF8>& address, const UStringRef<UTF8>& text,
                                    const UStringRef<UTF8>& folder) {
  if (tInsideWriter != 0)
    return; // this thread's writer operation holds the mutex
  const std::scoped_lock lock(mutex_);
  const auto* serving = Serving(activeFolderWriters_, name);
  if (serving == nullptr)
    return;
  for (FolderLogWriter* writer : *serving) {
    CopiedUString<UTF8> line;
    {
      InsideWriter inside;
      line = writer->Format(name, version, priority, user, source, label, type, address, text);
    }
    pendingFolder_[writer].emplace_back(FileName(folder), std::move(line));
  }
}

void LogManager::FlushMessages() {
  const std::scoped_lock lock(mutex_);
  std::map<LogWriter*, std::vector<CopiedUString<UTF8>>> batches;
  batches.swap(pending_);
  std::map<FolderLogWriter*, std::vector<FolderLogWriter::Line>> folderBatches;
  folderBatches.swap(pendingFolder_);
  InsideWriter inside;
  for (const auto& [writer, lines] : batches) {
    try {
      writer->Write(lines);
    } catch (...) {
    }
  }
  for (const auto& [writer, lines] : folderBatches) {
    try {
      writer->Write(lines);
    } catch (...) {
    }
  }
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
    std::vector<LogWriter*>& serving = active[name];
    for (LogWriter* writer : writers_)
      if (writer->IsWriting(text))
        serving.push_back(writer);
    std::vector<FolderLogWriter*>& folders = activeFolders[name];
    for (FolderLogWriter* writer : folderWriters_)
      if (writer->IsWriting(text))
        folders.push_back(writer);
  }
  activeWriters_.swap(active);
  activeFolderWriters_.swap(activeFolders);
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
    bool stop = false;
    try {
      stop = UnixPlatform::WaitForSingleEvent(stop_, flushInterval_);
    } catch (...) {
      // A failed wait must not turn into a busy loop: pause as the wait would have.
      ::usleep(static_cast<useconds_t>(flushInterval_.Microseconds()));
      stop = !IsRunning();
    }
    if (stop)
      break;
    try {
      FlushMessages();
      UpdateActiveWriters();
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
