#pragma once

// A server logger that keeps every line by level, for tests that check what the server layers log. Lines may
// come from the server's threads, so it locks.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/HTTPServerLogger.h"

namespace TestSupport {

class RecordingServerLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>& line) override { Add("critical", line); }
  void Debug(const UStringRef<UTF8>& line) override { Add("debug", line); }
  void AuditSSL(const UStringRef<UTF8>& line) override { Add("audit-ssl", line); }

  // The lines of one level ("critical", "debug", "audit-ssl"), oldest first.
  std::vector<std::string> Lines(const std::string& level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [l, text] : lines_)
      if (l == level)
        found.push_back(text);
    return found;
  }
  bool Has(const std::string& level, const std::string& line) const {
    for (const std::string& l : Lines(level))
      if (l == line)
        return true;
    return false;
  }
  // How many lines of the level begin with the prefix.
  std::size_t Starting(const std::string& level, const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& l : Lines(level))
      n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // Every line as "{level}: {text}\n", for failure messages.
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [l, text] : lines_)
      out += l + ": " + text + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

private:
  void Add(const char* level, const UStringRef<UTF8>& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, std::string(reinterpret_cast<const char*>(line.begin()), line.SizeInUnits()));
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

} // namespace TestSupport
