#pragma once

// The python3 HTTP peer of the client tests (support/http_peer.py) as a child process on 127.0.0.1: started
// with its mode and arguments, asked for its port, killed and reaped when the object goes.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

class HTTPPeer {
public:
  explicit HTTPPeer(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe(out) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> all = {"python3", std::string(QRN_TEST_SUPPORT_DIR) + "/http_peer.py"};
      all.insert(all.end(), arguments.begin(), arguments.end());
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
      throw std::runtime_error("the python3 peer did not start");
    port_ = static_cast<uint16_t>(std::stoi(line));
  }
  ~HTTPPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HTTPPeer(const HTTPPeer&) = delete;
  HTTPPeer& operator=(const HTTPPeer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

} // namespace TestSupport
