#pragma once

// Helpers of the server-side socket and TLS tests: a capture of named log lines, running a command and
// reading its output, and a self-signed certificate made per run with the openssl tool.

#include <sys/wait.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "platform/NamedLogLine.h"
#include "support/KeyPool.h"
#include "support/TestSupport.h"

namespace TestSupport {

// Records every named log line while it lives.
class NamedLogCapture {
public:
  NamedLogCapture() {
    Clear();
    SetNamedLogLineWriter(&Write);
  }
  ~NamedLogCapture() { SetNamedLogLineWriter(nullptr); }
  NamedLogCapture(const NamedLogCapture&) = delete;
  NamedLogCapture& operator=(const NamedLogCapture&) = delete;

  // The lines of one log, in order.
  std::vector<std::string> Lines(const std::string& log) const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> found;
    for (const auto& [name, line] : Store())
      if (name == log)
        found.push_back(line);
    return found;
  }
  bool Has(const std::string& log, const std::string& line) const {
    for (const std::string& l : Lines(log))
      if (l == line)
        return true;
    return false;
  }
  // The first line of the log that starts with prefix, or "".
  std::string Starting(const std::string& log, const std::string& prefix) const {
    for (const std::string& l : Lines(log))
      if (l.compare(0, prefix.size(), prefix) == 0)
        return l;
    return "";
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().clear();
  }

private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<std::string, std::string>>& Store() {
    static std::vector<std::pair<std::string, std::string>> s;
    return s;
  }
  static std::string Text(const UStringRef<UTF8>& t) {
    return std::string(reinterpret_cast<const char*>(t.begin()), t.SizeInUnits());
  }
  static void Write(const UStringRef<UTF8>& log, const UStringRef<UTF8>& line) noexcept {
    try {
      std::lock_guard<std::mutex> lock(Mutex());
      Store().emplace_back(Text(log), Text(line));
    } catch (...) {
    }
  }
};

struct CommandResult {
  int status = -1; // exit status, or -1 when it did not exit normally
  std::string output;
};

// Runs a shell command with standard error joined to the output.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A self-signed RSA certificate and its key as PEM files, with a DER copy of the certificate, a combined
// PEM and a second, unrelated key.
struct TestCertificates {
  TempDir directory;
  std::string certificate = directory / "cert.pem";
  std::string key = directory / "key.pem";
  std::string derCertificate = directory / "cert.der";
  std::string combined = directory / "both.pem";
  std::string otherKey = directory / "other.pem";
  bool made = false;

  TestCertificates() {
    const std::string pooledKey = PooledRSAKey(NextPoolName("server"));
    const std::string pooledOther = PooledRSAKey(NextPoolName("other"));
    made =
        !pooledKey.empty() && !pooledOther.empty() &&
        RunCommand("cp " + pooledKey + " " + key + " && cp " + pooledOther + " " + otherKey).status == 0 &&
        RunCommand("openssl req -x509 -key " + key + " -subj /CN=localhost -days 2 -out " + certificate)
                .status == 0 &&
        RunCommand("openssl x509 -in " + certificate + " -outform DER -out " + derCertificate).status == 0 &&
        RunCommand("cat " + certificate + " " + key + " > " + combined).status == 0;
  }
};

} // namespace TestSupport
