#pragma once

// The python3 parent of the gather exchange (support/test_parent.py with its script "gather") as a child
// process on 127.0.0.1: answers scripted per command or file name, and the requests it read, each with its
// target and header lines in the order they came.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace GatherParentTesting {

struct SeenRequest {
  int tls = 0;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name)
        return v;
    return "<none>";
  }
};

// A loopback port held bound but not listening: a connect to it is refused.
class RefusingPort {
public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

private:
  int fd_;
  int port_ = 0;
};

class GatherParent {
public:
  // certificate "-": plain HTTP only.
  explicit GatherParent(const std::string& certificate = "-", const std::string& key = "-")
      : script_(Empty(directory_ / "script.json")), log_(directory_ / "requests.log"),
        process_({"python3", TestSupport::SupportFile("test_parent.py"), "gather", certificate, key, script_,
                  log_},
                 "the python3 parent") {}
  GatherParent(const GatherParent&) = delete;
  GatherParent& operator=(const GatherParent&) = delete;

  // {"answers": {...}} as parent_scripts.py describes it.
  void Script(const std::string& json) const {
    TestSupport::WriteFileBytes(script_ + ".new", json);
    std::filesystem::rename(script_ + ".new", script_);
  }
  // One answer for every request.
  void AnswerAll(const std::string& answer) const { Script(R"({"answers": {"*": )" + answer + "}}"); }
  int Port() const { return process_.Port(); }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // Parsed by python3, which wrote them.
  std::vector<SeenRequest> Requests() const {
    const std::string program =
        "import json,sys\nfor l in open(sys.argv[1]):\n r=json.loads(l)\n print('@%d\\t%s' % (r['tls'], "
        "r['target']))\n for k,v in r['headers']: print('%s\\t%s' % (k, v))\n";
    TestSupport::WriteFileBytes(directory_ / "read.py", program);
    const std::string out =
        TestSupport::CommandOutput("python3 " + (directory_ / "read.py") + " " + log_ + " 2>/dev/null");
    std::vector<SeenRequest> requests;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      const std::size_t tab = l.find('\t');
      if (tab == std::string::npos)
        continue;
      if (l[0] == '@') {
        requests.emplace_back();
        requests.back().tls = std::stoi(l.substr(1, tab - 1));
        requests.back().target = l.substr(tab + 1);
      } else if (!requests.empty()) {
        requests.back().headers.emplace_back(l.substr(0, tab), l.substr(tab + 1));
      }
    }
    return requests;
  }

private:
  static std::string Empty(const std::string& script) {
    TestSupport::WriteFileBytes(script, "{}");
    return script;
  }

  TestSupport::TempDir directory_;
  std::string script_;
  std::string log_;
  TestSupport::PeerProcess process_;
};

} // namespace GatherParentTesting
