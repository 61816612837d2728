#pragma once

// Report decryption keys as an operator makes them with openssl: a clear PKCS#8 key followed by its
// self-signed certificate in one "*.pvk" file; and the critical log lines a test caught. Only the tool
// helpers are included, so that the settings' and the certificates' test helpers can each come beside it.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "crypto/CryptoToolSupport.h"
#include "platform/NamedLogLine.h"
#include "support/KeyPool.h"
#include "support/TestSupport.h"

namespace TestSupport {

// The text of a key file whose certificate has the common name (RSA 2048, the key from the pool).
inline std::string KeyFileText(const TempDir& scratch, const std::string& commonName) {
  const std::string key = scratch / (commonName + ".key");
  const std::string certificate = scratch / (commonName + ".crt");
  const std::string pooled = PooledRSAKey(NextPoolName("report-key"));
  const std::string make = pooled.empty() ? "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key
                                          : "pkey -in " + pooled + " -out " + key;
  for (const std::string& command :
       {make, "req -x509 -new -key " + key + " -subj /CN=" + commonName + " -days 2 -out " + certificate}) {
    const ToolResult result = RunTool("openssl " + command + " 2>&1");
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
  }
  return ReadWholeFile(key) + ReadWholeFile(certificate);
}

// Written with those bits, whatever the file-creation mask.
inline void WriteKeyFile(const std::string& path, const std::string& text, mode_t bits = 0600) {
  WriteWholeFile(path, text);
  EXPECT_EQ(::chmod(path.c_str(), bits), 0) << path;
}

// The subject as one line ("/CN=a").
inline std::string SubjectOf(X509* certificate) {
  char line[256] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
  return line;
}

// Catches the "critical" lines while it lives.
class CriticalLines {
public:
  CriticalLines() {
    Take();
    SetNamedLogLineWriter(&Record);
  }
  ~CriticalLines() { SetNamedLogLineWriter(nullptr); }
  CriticalLines(const CriticalLines&) = delete;
  CriticalLines& operator=(const CriticalLines&) = delete;

  // The lines since the last call.
  static std::vector<std::string> Take() {
    const std::scoped_lock lock(Lock());
    std::vector<std::string> lines;
    lines.swap(Lines());
    return lines;
  }

private:
  static void Record(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
    if (!(name == U8("critical")))
      return;
    const std::scoped_lock lock(Lock());
    Lines().emplace_back(reinterpret_cast<const char*>(line.begin()), line.SizeInUnits());
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

} // namespace TestSupport
