/*
 * Turns each record into one UTF-8 line and keeps it in memory, where a test reads it back as
 * plain strings. Calls made for the log (IsWriting, Write) and calls made by the test (Serve,
 * FailNextWrites, the readers) may meet on different threads, so one mutex guards the fields; the
 * Format overloads touch no field and take no lock. Readers return copies, so a result does not
 * change while logging goes on. LinesDuring brackets a call with a running log thread and returns
 * what that call added.
 */
#pragma once

// A log writer that keeps what it is given, for tests of the code that logs (here and in the libraries
// above). Header-only.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/LogManager.h"

namespace TestSupport {

class RecordingLogWriter : public LogWriter {
public:
  // Serves the names in the set; "*" serves every name.
  explicit RecordingLogWriter(std::set<std::string> names = {"*"}) : names_(std::move(names)) {}

  bool IsWriting(const UStringRef<UTF8>& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string n = EncodingCast<std::string>(name);
    // Noted before the answer is worked out, so Asked also lists names that are refused, once per
    // call and with repeats.
    asked_.push_back(n);
    return names_.count("*") != 0 || names_.count(n) != 0;
  }
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override {
    AutoUString<UTF8> line = MakeUString(name);
    line += U8(":");
    line += text;
    return line;
  }
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, AuditMessageVersion, AuditMessagePriority priority,
                           const UStringRef<UTF8>& user, AuditEventSource, AuditEventLabel, AuditEventType,
                           const UStringRef<UTF8>& address, const UStringRef<UTF8>& text) override {
    AutoUString<UTF8> line = MakeUString(U8("audit "));
    line += name;
    line += U8(":");
    line += AuditEnum::ToUTF8Ref(priority);
    line += U8("|");
    line += user;
    line += U8("|");
    line += address;
    line += U8("|");
    line += text;
    return line;
  }
  void Write(const std::vector<CopiedUString<UTF8>>& lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the refusal, and a refused call loses its whole batch: after
    // FailNextWrites(2), three calls give Writes() == 3 and only the lines of the third.
    ++writes_;
    if (failWrites_ > 0) {
      --failWrites_;
      throw std::runtime_error("write refused");
    }
    for (const auto& line : lines)
      lines_.push_back(EncodingCast<std::string>(line.Ref()));
  }

  void Serve(std::set<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_ = std::move(names);
  }
  void FailNextWrites(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    failWrites_ = count;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines written while the call runs with the log thread up (its end flushes them).
  template <class F>
  std::vector<std::string> LinesDuring(F call) {
    // Earlier lines stay recorded, so only their count is taken: with 3 lines before and 5 after,
    // the last 2 are returned. The mutex is not held here, because Lines locks it itself and
    // std::mutex is not recursive.
    const std::size_t before = Lines().size();
    {
      LogWriterThread running;
      call();
    }
    const std::vector<std::string> all = Lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  }
  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  void ClearAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.clear();
  }
  int Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
  std::vector<std::string> lines_;
  std::vector<std::string> asked_;
  int failWrites_ = 0;
  int writes_ = 0;
};

} // namespace TestSupport
