/*
 * Collects one log line as streamed text and hands it to the log manager when the handler is
 * destroyed, on the thread that logs. A per-thread depth counter decides the indentation, which is
 * put in front of the text at construction, so later depth changes don't move a line already
 * begun. Timed scopes log through the same handler and raise the counter between their two lines.
 * Callers ask whether a name is logging before they build a handler, since the handler itself
 * doesn't check.
 */
#include "log/NamedLog.h"

#include <string>
#include <utility>

#include "core/TextView.h"
#include "log/LogManager.h"
#include "platform/ThreadLocal.h"

namespace {

using TextView::Ref;

// One cell per thread that ever changed its depth; a thread without one is at depth 0.
ThreadLocalPtr<uint32_t, DisposeByDeleting>& Depths() {
  static ThreadLocalPtr<uint32_t, DisposeByDeleting> depths;
  return depths;
}

// Allocates the cell on a thread's first depth change. Code that only reads the depth uses
// Depths().Get() and takes null as 0, so reading allocates nothing.
uint32_t& DepthCell() {
  uint32_t* cell = Depths().Get();
  if (cell == nullptr) {
    cell = new uint32_t(0);
    Depths().Exchange(cell);
  }
  return *cell;
}

} // namespace

bool IsLogging(const UStringRef<UTF8>& name) {
  return LogManager::The().HasWriter(name);
}

LogStreamHandler::LogStreamHandler(const UStringRef<UTF8>& name, const UStringRef<UTF8>& folder)
    : name_(name), folder_(folder) {
  Indent();
}

LogStreamHandler::LogStreamHandler(const UStringRef<UTF8>& name, AuditMessageVersion version,
                                   AuditMessagePriority priority, const UStringRef<UTF8>& user,
                                   AuditEventSource source, AuditEventLabel label, AuditEventType type,
                                   const UStringRef<UTF8>& address, const UStringRef<UTF8>& folder)
    : name_(name), folder_(folder), user_(user), address_(address), version_(version), priority_(priority),
      source_(source), label_(label), type_(type), audit_(true) {
  Indent();
}

// At depth 3 the line starts with 6 blanks.
void LogStreamHandler::Indent() {
  if (const uint32_t* depth = Depths().Get(); depth != nullptr && *depth != 0)
    *this << std::string(2 * static_cast<std::size_t>(*depth), ' ');
}

LogStreamHandler::~LogStreamHandler() {
  try {
    const std::string text = str();
    LogManager& manager = LogManager::The();
    if (!audit_) {
      // The folder picks the kind of writer: a line with a folder reaches folder writers only,
      // although IsLogging is also true when just an ordinary writer serves the name.
      if (folder_.IsEmpty())
        manager.QueueMessage(name_, Ref(text));
      else
        manager.QueueFolderMessage(name_, Ref(text), folder_);
    } else if (folder_.IsEmpty()) {
      manager.QueueMessage(name_, version_, priority_, user_, source_, label_, type_, address_, Ref(text));
    } else {
      manager.QueueFolderMessage(name_, version_, priority_, user_, source_, label_, type_, address_,
                                 Ref(text), folder_);
    }
  } catch (...) {
  }
}

void IncreaseLoggingDepth() {
  ++DepthCell();
}

void DecreaseLoggingDepth() {
  uint32_t& depth = DepthCell();
  if (depth != 0) // an unbalanced decrease would otherwise indent every later line by billions of blanks
    --depth;
}

uint32_t LoggingDepth() {
  const uint32_t* depth = Depths().Get();
  return depth == nullptr ? 0 : *depth;
}

ScopedTimer::ScopedTimer(const UStringRef<UTF8>& name) : name_(name) {
  Enter();
}

ScopedTimer::ScopedTimer(const char* name) : name_(EncodingCast<UStringRef<UTF8>>(name)) {
  Enter();
}

ScopedTimer::ScopedTimer(ConstData name) : name_(EncodingCast<UStringRef<UTF8>>(name)) {
  Enter();
}

ScopedTimer::ScopedTimer(std::function<std::string()> name) : build_(std::move(name)) {
  Enter();
}

// The builder is dropped only after it succeeds, so one that throws is called again at the next
// use. The result refers to name_ and must not outlive the timer.
UStringRef<UTF8> ScopedTimer::Name() {
  if (build_) {
    name_ = EncodingCast<UStringRef<UTF8>>(build_());
    build_ = nullptr;
  }
  return name_.Ref();
}

// The depth rises last: "Entering" stays at the outer level, and if logging it throws, the depth
// is unchanged, as no destructor will run to lower it.
void ScopedTimer::Enter() {
  if (IsLogging(U8("timing")))
    LogStreamHandler(U8("timing"), U8("")) << "Entering " << Name();
  stopwatch_.Start();
  IncreaseLoggingDepth();
}

ScopedTimer::~ScopedTimer() {
  try {
    // Lowered before logging, so "Exiting" lines up with "Entering".
    DecreaseLoggingDepth();
    if (IsLogging(U8("timing"))) {
      // Whole milliseconds, rounded down: 1999 microseconds give 1.
      const int64_t milliseconds = stopwatch_.ElapsedTime().Microseconds() / 1000;
      LogStreamHandler(U8("timing"), U8("")) << "Exiting " << Name() << " (" << milliseconds << " ms)";
    }
  } catch (...) {
  }
}

void LogLine(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  if (IsLogging(name))
    LogStreamHandler(name, U8("")) << text;
}

void LogLine(const UStringRef<UTF8>& name, const std::string& text) {
  LogLine(name, Ref(text));
}

void WriteNamedLogLineToLogs(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  try {
    if (IsLogging(name))
      LogStreamHandler(name, U8("")) << line;
  } catch (...) {
  }
}

bool IsLoggingNoThrow(const UStringRef<UTF8>& name) noexcept {
  try {
    // Asking can throw, because a name's first use makes the manager call each writer's IsWriting.
    return IsLogging(name);
  } catch (...) {
    return false;
  }
}
