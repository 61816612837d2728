#pragma once

// A UDP receiver bound to a loopback address on a free port, closed with the object: the real peer of the
// datagram tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/IPAddress.h"

namespace TestSupport {

// The address a text names.
inline IPAddressUnified AddressOf(const char* text) {
  return TextToIPAddress(ConstData(text, static_cast<uint32_t>(std::strlen(text))));
}

// The kernel's own list of IPv6 addresses: whether the host has any (the oracle of the IPv6 cases).
inline bool HostListsIPv6() {
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  return static_cast<bool>(std::getline(in, line));
}

class UDPReceiver {
public:
  // A receive waits at most timeoutMs for the next datagram. A port other than 0 may be taken already: then
  // Bound() is false.
  UDPReceiver(int family, int timeoutMs, uint16_t port = 0) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    UnifiedSockAddr a{};
    socklen_t len;
    if (family == AF_INET) {
      a.in4.sin_family = AF_INET;
      a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.in4.sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else {
      a.in6.sin6_family = AF_INET6;
      a.in6.sin6_addr = in6addr_loopback;
      a.in6.sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    }
    bound_ = ::bind(fd_, &a.sa, len) == 0;
    if (port == 0) {
      EXPECT_TRUE(bound_);
    }
    EXPECT_EQ(::getsockname(fd_, &a.sa, &len), 0);
    port_ = ntohs(family == AF_INET ? a.in4.sin_port : a.in6.sin6_port);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPReceiver() { ::close(fd_); }
  UDPReceiver(const UDPReceiver&) = delete;
  UDPReceiver& operator=(const UDPReceiver&) = delete;

  uint16_t Port() const { return port_; }
  bool Bound() const { return bound_; }
  // One datagram, or "" after the time-out.
  std::string Receive() {
    char buffer[2048];
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, nullptr, nullptr);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
  }
  // Every datagram that arrives before a silence of the time-out.
  std::vector<std::string> ReceiveAll() {
    std::vector<std::string> got;
    char buffer[2048];
    for (;;) {
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, nullptr, nullptr);
      if (n < 0)
        return got;
      got.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool bound_ = false;
};

} // namespace TestSupport
