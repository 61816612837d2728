#pragma once

// A python3 process as the agents: one UDP socket on 127.0.0.1 and one on 127.0.0.2, both on the same port,
// recording each datagram with the kernel's arrival time (SO_TIMESTAMPNS, the wall clock). The test sends
// "END" to the 127.0.0.1 socket; the process then prints what it got and leaves. It also leaves by itself
// after a minute, so a failed test never leaves it behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace UDPAgentTesting {

struct Datagram {
  int64_t nanoseconds = 0; // wall clock
  std::string to;          // the agent address it reached
  std::string bytes;
};

// The decoded fields of one client message.
struct Message {
  std::string head; // "QRN10", "QRN11", ...
  uint32_t seq = 0;
  uint32_t command = 0;
  uint32_t arg1 = 0;
  uint32_t arg2 = 0;    // only of "QRN11"
  std::string trailer;  // "DONE"
  std::size_t size = 0; // bytes of the datagram
};

inline uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  if (bytes.size() < at + 4)
    return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline Message Decode(const std::string& bytes) {
  Message m;
  m.size = bytes.size();
  m.head = bytes.substr(0, 5);
  m.seq = BigEndian32(bytes, 5);
  m.command = BigEndian32(bytes, 9);
  m.arg1 = BigEndian32(bytes, 13);
  std::size_t end = 17;
  if (m.head == "QRN11") {
    m.arg2 = BigEndian32(bytes, 17);
    end = 21;
  }
  m.trailer = bytes.size() >= end ? bytes.substr(end) : std::string();
  return m;
}

inline int64_t WallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class UDPAgents {
public:
  UDPAgents() {
    pipe_ = ::popen(("python3 '" + TestSupport::SupportFile("udp_agents.py") + "'").c_str(), "r");
    if (pipe_ == nullptr)
      return;
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe_) != nullptr && std::sscanf(line, "PORT %u", &port_) != 1)
      port_ = 0;
  }
  ~UDPAgents() { Finish(); }
  UDPAgents(const UDPAgents&) = delete;
  UDPAgents& operator=(const UDPAgents&) = delete;

  // 0 when python3 did not start.
  uint32_t Port() const { return port_; }

  // Ends the recording; every datagram in arrival order. Datagrams sent before the call have arrived, since
  // "END" travels the same loopback path after them.
  std::vector<Datagram> Finish() {
    if (pipe_ == nullptr)
      return received_;
    if (port_ != 0) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port_));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::sendto(s, "END", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(s);
    }
    char buffer[4096];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, pipe_) != nullptr) {
      line += buffer;
      if (line.empty() || line.back() != '\n')
        continue;
      std::istringstream in(line);
      Datagram d;
      std::string hex;
      in >> d.nanoseconds >> d.to >> hex;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        d.bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      received_.push_back(d);
      line.clear();
    }
    ::pclose(pipe_);
    pipe_ = nullptr;
    // The two sockets are read in turn: the kernel's times give the order.
    std::stable_sort(received_.begin(), received_.end(),
                     [](const Datagram& a, const Datagram& b) { return a.nanoseconds < b.nanoseconds; });
    return received_;
  }

private:
  FILE* pipe_ = nullptr;
  uint32_t port_ = 0;
  std::vector<Datagram> received_;
};

} // namespace UDPAgentTesting
