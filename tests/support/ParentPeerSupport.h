#pragma once

// The scripted python3 parent of the requester tests (support/parent_peer.py) as a child process on
// 127.0.0.1: its port, the lines it logged per request, and the description of a request that an answer's
// body carries. Killed and reaped when the object goes.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace TestSupport {

class ParentPeer {
public:
  // certificate "-": plain HTTP only. clientRoot "-": no client certificate asked for.
  ParentPeer(const std::string& certificate, const std::string& key, const std::string& clientRoot)
      : log_(directory_ / "requests.log") {
    int out[2];
    if (::pipe(out) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> all = {"python3",   std::string(QRN_TEST_SUPPORT_DIR) + "/parent_peer.py",
                                      certificate, key,
                                      clientRoot,  log_};
      std::vector<char*> argv;
      for (std::string& a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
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
  ~ParentPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ParentPeer(const ParentPeer&) = delete;
  ParentPeer& operator=(const ParentPeer&) = delete;

  int Port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://" + Authority() + path;
  }
  // One line per request the peer read: "tls=1 port=40000 target=/x length=5" (length -1: cut).
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  void ClearRequests() const { std::ofstream(log_, std::ios::trunc); }

  // The "key=value" lines of an answer's body.
  static std::map<std::string, std::string> Described(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::istringstream in(body);
    for (std::string l; std::getline(in, l);) {
      const std::size_t eq = l.find('=');
      if (eq != std::string::npos)
        fields[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return fields;
  }

private:
  TempDir directory_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace TestSupport
