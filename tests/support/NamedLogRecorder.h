#pragma once

// Records the named log lines (platform/NamedLogLine.h) written while it lives, so that a test can check
// which lines went to which log. One at a time per process. Header-only: the support library itself links
// none of the project's libraries.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/NamedLogLine.h"
#include "support/TextTestSupport.h"

namespace TestSupport {

class NamedLogRecorder {
public:
  NamedLogRecorder() {
    Take();
    SetNamedLogLineWriter(&Record);
  }
  ~NamedLogRecorder() { SetNamedLogLineWriter(nullptr); }
  NamedLogRecorder(const NamedLogRecorder&) = delete;
  NamedLogRecorder& operator=(const NamedLogRecorder&) = delete;

  // The lines of the log since the last call, in order, leaving the others.
  std::vector<std::string> Take(const std::string& logName) {
    const std::scoped_lock lock(Lock());
    std::vector<std::string> taken;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& [name, line] : Lines()) {
      if (name == logName)
        taken.push_back(std::move(line));
      else
        kept.emplace_back(name, std::move(line));
    }
    Lines().swap(kept);
    return taken;
  }
  void Take() {
    const std::scoped_lock lock(Lock());
    Lines().clear();
  }

private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<std::string, std::string>>& Lines() {
    static std::vector<std::pair<std::string, std::string>> lines;
    return lines;
  }
  static void Record(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
    try {
      const std::scoped_lock lock(Lock());
      Lines().emplace_back(Str(name), Str(line));
    } catch (...) {
    }
  }
};

} // namespace TestSupport
