#pragma once

// Named logs as the code that logs sees them. A caller asks IsLogging(name) first, so that a disabled log
// costs no text at all; only then it streams its text into a LogStreamHandler, whose destructor hands the
// finished line to the log manager. Lines are indented by the calling thread's logging depth, which
// ScopedTimer raises for the lines logged inside a timed scope.
//
//   if (IsLogging(U8("debug"))) LogStreamHandler(U8("debug"), U8("")) << "opened " << path;

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "log/AuditFields.h"

// True only while the log thread runs and some writer serves the name.
bool IsLogging(const UStringRef<UTF8>& name);

// One line for a named log, queued when the handler goes. The text starts with two blanks per level of
// the thread's logging depth.
class LogStreamHandler : public std::ostringstream {
public:
  // An ordinary line; callers pass an empty folder.
  LogStreamHandler(const UStringRef<UTF8>& name, const UStringRef<UTF8>& folder);
  // An audit line. address is the client address as text (empty when there is none): the address types
  // live above the logging library, which builds this text for them (net/AuditLog.h).
  LogStreamHandler(const UStringRef<UTF8>& name, AuditMessageVersion version, AuditMessagePriority priority,
                   const UStringRef<UTF8>& user, AuditEventSource source, AuditEventLabel label,
                   AuditEventType type, const UStringRef<UTF8>& address, const UStringRef<UTF8>& folder);
  // Queues unconditionally (asking IsLogging is the caller's part). A line that a writer cannot format is
  // lost: a destructor cannot pass the error on.
  ~LogStreamHandler() override;
  LogStreamHandler(const LogStreamHandler&) = delete;
  LogStreamHandler& operator=(const LogStreamHandler&) = delete;

private:
  void Indent();

  CopiedUString<UTF8> name_;
  CopiedUString<UTF8> folder_;
  CopiedUString<UTF8> user_;
  CopiedUString<UTF8> address_;
  AuditMessageVersion version_ = AuditMessageVersion1;
  AuditMessagePriority priority_ = AuditPriorityInfo;
  AuditEventSource source_ = AuditSourceConsole;
  AuditEventLabel label_ = AuditLabelAction;
  AuditEventType type_ = AuditTypeLogin;
  bool audit_ = false;
};

// A finished text as one line of the named log, when it is logging (IsLogging, then a LogStreamHandler).
// Throws as the handler does; WriteNamedLogLineToLogs below is the variant that never throws.
void LogLine(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text);
void LogLine(const UStringRef<UTF8>& name, const std::string& text);

// One level more or less on the calling thread. The depth never goes below 0.
void IncreaseLoggingDepth();
void DecreaseLoggingDepth();
// The calling thread's depth; 0 for a thread that never changed it.
uint32_t LoggingDepth();

// Logs "Entering <name>" and, when the scope ends, "Exiting <name> (<n> ms)" at "timing"; lines logged in
// between on this thread are indented one level more, whether or not "timing" is logged.
class ScopedTimer {
public:
  explicit ScopedTimer(const UStringRef<UTF8>& name);
  explicit ScopedTimer(const char* name);
  explicit ScopedTimer(ConstData name);
  // A name that costs work to build: built only when the "timing" log writes a line.
  explicit ScopedTimer(std::function<std::string()> name);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

  TimeInterval ElapsedTime() const { return stopwatch_.ElapsedTime(); }

private:
  void Enter();
  UStringRef<UTF8> Name();

  CopiedUString<UTF8> name_;
  std::function<std::string()> build_; // emptied once name_ holds its text
  Stopwatch stopwatch_;
};

// The writer that LogWriterThread installs for the lower libraries' WriteNamedLogLine: the line goes to
// the named log when it is being logged, else nowhere.
void WriteNamedLogLineToLogs(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept;

// The filter installed with it: IsLogging, false where that fails.
bool IsLoggingNoThrow(const UStringRef<UTF8>& name) noexcept;
