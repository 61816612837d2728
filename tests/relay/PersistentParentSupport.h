#pragma once

// The scripted TLS parent of the persistent-connection tests (support/test_parent.py with its script
// "persistent") as a child process on 127.0.0.1, and the log of what it saw: one "request <target> <fields>"
// line per request, one "end <target>" line when the relay's side of a connection closed. Killed and reaped
// when the object goes.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace PersistentTesting {

class PersistentParent {
public:
  // port 0: any free port. prefix: the command that runs python3 (nsenter into another network).
  PersistentParent(const std::string& certificate, const std::string& key, int port = 0,
                   const std::vector<std::string>& prefix = {})
      : log_(directory_ / "parent.log"),
        process_(Command(prefix, certificate, key, log_, port), "the python3 parent") {}
  PersistentParent(const PersistentParent&) = delete;
  PersistentParent& operator=(const PersistentParent&) = delete;

  void Kill() { process_.Stop(); }
  int Port() const { return process_.Port(); }
  std::string Url(const std::string& pathAndQuery, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(Port()) + pathAndQuery;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  std::vector<std::string> Requests() const { return Starting("request "); }
  std::vector<std::string> Ends() const { return Starting("end "); }

private:
  static std::vector<std::string> Command(const std::vector<std::string>& prefix,
                                          const std::string& certificate, const std::string& key,
                                          const std::string& log, int port) {
    std::vector<std::string> command = prefix;
    for (const std::string& word : {std::string("python3"), TestSupport::SupportFile("test_parent.py"),
                                    std::string("persistent"), certificate, key, log, std::to_string(port)})
      command.push_back(word);
    return command;
  }
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& l : Lines())
      if (l.rfind(prefix, 0) == 0)
        found.push_back(l);
    return found;
  }

  TestSupport::TempDir directory_;
  std::string log_;
  TestSupport::PeerProcess process_;
};

// Polls until the condition holds or the seconds passed; the condition's last answer.
inline bool WaitUntil(const std::function<bool()>& condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

} // namespace PersistentTesting
