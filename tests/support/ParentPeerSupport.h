#pragma once

// The scripted python3 parent of the requester tests (support/test_parent.py with its script "requester") as
// a child process on 127.0.0.1: its port, the lines it logged per request, and the description of a request
// that an answer's body carries. Killed and reaped when the object goes.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace TestSupport {

class ParentPeer {
public:
  // certificate "-": plain HTTP only. clientRoot "-": no client certificate asked for.
  ParentPeer(const std::string& certificate, const std::string& key, const std::string& clientRoot)
      : log_(directory_ / "requests.log"),
        process_({"python3", SupportFile("test_parent.py"), "requester", certificate, key, clientRoot, log_},
                 "the python3 parent") {}
  ParentPeer(const ParentPeer&) = delete;
  ParentPeer& operator=(const ParentPeer&) = delete;

  int Port() const { return process_.Port(); }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(Port()); }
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
  PeerProcess process_;
};

} // namespace TestSupport
