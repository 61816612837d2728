#pragma once

// A peer program of the wire tests (most often a python3 script of tests/support) run as a child process on
// loopback: the first line it writes to standard output is the port it listens on. Every peer helper starts
// its child here, so that a peer which dies or writes something else before its port is killed, reaped and
// reported instead of left running behind a thrown exception, and so that the announcing pipe cannot leak
// into a process another thread forks meanwhile (which would hold the read open until that one exits).

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport {

class PeerProcess {
public:
  // command: the program (looked up in PATH) and its arguments. what names the peer in the error thrown
  // when no port comes ("the python3 parent").
  explicit PeerProcess(const std::vector<std::string>& command, const std::string& what = "the python3 peer");
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Kills and reaps the peer; again it does nothing.
  void Stop();
  int Port() const { return port_; }

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The path of a file of tests/support (the peers' scripts).
std::string SupportFile(const std::string& name);
// The text of such a file, for a test that runs a variant of a peer.
std::string SupportText(const std::string& name);

} // namespace TestSupport
