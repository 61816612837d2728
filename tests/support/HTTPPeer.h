#pragma once

// The python3 HTTP peer of the client tests (support/http_peer.py) as a child process on 127.0.0.1: started
// with its mode and arguments, asked for its port, killed and reaped when the object goes.

#include <cstdint>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace TestSupport {

class HTTPPeer {
public:
  explicit HTTPPeer(const std::vector<std::string>& arguments) : process_(Command(arguments)) {}
  HTTPPeer(const HTTPPeer&) = delete;
  HTTPPeer& operator=(const HTTPPeer&) = delete;

  uint16_t Port() const { return static_cast<uint16_t>(process_.Port()); }
  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(Port()) + path;
  }

private:
  static std::vector<std::string> Command(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"python3", SupportFile("http_peer.py")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  PeerProcess process_;
};

} // namespace TestSupport
