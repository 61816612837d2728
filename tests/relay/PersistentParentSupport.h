#pragma once

// The scripted TLS parent of the persistent-connection tests (support/persistent_parent.py) as a child
// process on 127.0.0.1, and the log of what it saw: one "request <target> <fields>" line per request, one
// "end <target>" line when the relay's side of a connection closed. Killed and reaped when the object goes.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace PersistentTesting {

class PersistentParent {
public:
  // port 0: any free port. prefix: the command that runs python3 (nsenter into another network).
  PersistentParent(const std::string& certificate, const std::string& key, int port = 0,
                   const std::vector<std::string>& prefix = {})
      : log_(directory_ / "parent.log") {
    int out[2];
    if (::pipe(out) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> all = prefix;
      for (const std::string& a :
           {std::string("python3"), std::string(QRN_TEST_SUPPORT_DIR) + "/persistent_parent.py", certificate,
            key, log_, std::to_string(port)})
        all.push_back(a);
      std::vector<char*> argv;
      for (std::string& a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(out[0]);
    if (line.empty())
      throw std::runtime_error("the python3 parent did not start");
    port_ = std::stoi(line);
  }
  ~PersistentParent() { Kill(); }
  PersistentParent(const PersistentParent&) = delete;
  PersistentParent& operator=(const PersistentParent&) = delete;

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int Port() const { return port_; }
  std::string Url(const std::string& pathAndQuery, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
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
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& l : Lines())
      if (l.rfind(prefix, 0) == 0)
        found.push_back(l);
    return found;
  }

  TestSupport::TempDir directory_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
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
