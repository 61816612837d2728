#pragma once

// The upload manager's fixture: the settings over a temporary root, a real buffer directory whose files get
// the modification times a test gives, and the python3 parent (support/test_parent.py "postfile") on
// loopback, which keeps the bytes it took per file, answers as the upload endpoint does unless its script
// says otherwise, and logs each request's target.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "net/HTTPRequester.h"
#include "reports/UploadManager.h"
#include "support/FileTestSupport.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace UploadTestSupport {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

// Keeps what the manager reports, for any thread to read.
class RecordingLog : public UploadManagerLog {
public:
  void LogMessage(const UStringRef<UTF8>& text) override {
    std::scoped_lock lock(mutex_);
    messages_.push_back(Str(text));
  }
  void LogDebugMessage(const UStringRef<UTF8>& text) override {
    std::scoped_lock lock(mutex_);
    progress_.push_back(Str(text));
  }
  std::vector<std::string> Messages() const {
    std::scoped_lock lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Reported() const {
    std::scoped_lock lock(mutex_);
    return progress_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> progress_;
};

// A python3 parent of its own: directory of held files, script and request log.
class PostFileParent {
public:
  explicit PostFileParent(const std::string& root)
      : held_(root + "/held"), script_(root + "/script.json"), log_(root + "/requests.log") {
    std::filesystem::create_directories(held_);
    Script("{}");
    process_ = std::make_unique<TestSupport::PeerProcess>(
        std::vector<std::string>{"python3", TestSupport::SupportFile("test_parent.py"), "postfile", held_,
                                 script_, log_},
        "the python3 parent");
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(process_->Port()); }
  void Script(const std::string& json) const {
    TestSupport::WriteFileBytes(script_ + ".new", json);
    std::filesystem::rename(script_ + ".new", script_);
  }
  std::string Held(const std::string& name) const { return held_ + "/" + name; }

  // The request targets in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    std::ifstream in(log_);
    const std::string key = "\"target\": \"";
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(key);
      if (at != std::string::npos)
        targets.push_back(line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size()));
    }
    return targets;
  }
  // "name start,end,size" of each request.
  std::vector<std::string> Posts() const {
    std::vector<std::string> posts;
    for (const std::string& t : Targets()) {
      const std::size_t name = t.find("?sha1=");
      const std::size_t range = t.find("&range=");
      posts.push_back(name == std::string::npos || range == std::string::npos
                          ? "? " + t
                          : t.substr(name + 6, range - name - 6) + " " + t.substr(range + 7));
    }
    return posts;
  }

private:
  std::string held_;
  std::string script_;
  std::string log_;
  std::unique_ptr<TestSupport::PeerProcess> process_;
};

inline void SetTime(const std::string& path, time_t seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), times);
}

// A scan waits 100 times its own milliseconds, at least 1 s (exactly 1 s on an idle machine; the rule's
// values are UploadPacingTest's).
inline bool IsScanWait(uint32_t wait) {
  return wait >= 1000 && wait <= 100000;
}

inline bool Exists(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0;
}

inline std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(directory, ignored))
    names.push_back(e.path().filename().string());
  return names;
}

// Bytes that differ from offset to offset, so a chunk in the wrong place shows.
inline std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

class UploadFixture {
public:
  UploadFixture() {
    for (const std::string& d : {buffer, sha1, chunks})
      std::filesystem::create_directories(d);
    Setting("BufferDirectory", buffer);
  }

  static void Setting(const char* name, const std::string& value) {
    RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("UploadManager"),
                                        Ref(name), Ref(value));
  }

  // A file of the buffer's "sha1" directory with the modification time given (seconds since 1970).
  std::string Put(const std::string& name, const std::string& bytes, time_t mtime = 0) const {
    const std::string path = sha1 + "/" + name;
    TestSupport::WriteFileBytes(path, bytes);
    if (mtime != 0)
      SetTime(path, mtime);
    return path;
  }

  // Paused and fed by the test thread; its host and requester set.
  std::unique_ptr<UploadManager> Make(const std::string& host, bool stagedInChunks = true) {
    auto manager =
        std::make_unique<UploadManager>(log, true, stagedInChunks ? Loc(chunks + "/chunk") : FileLocation());
    manager->SetParentRelayHost(Ref(host));
    manager->SetRequester(&requester);
    return manager;
  }

  TestSupport::SettingsRoot settings;
  TestSupport::TempDir work;
  const std::string buffer = work / "buffer";
  const std::string sha1 = buffer + "/sha1";
  const std::string chunks = work / "chunks";
  HTTPRequester requester;
  RecordingLog log;
};

} // namespace UploadTestSupport
