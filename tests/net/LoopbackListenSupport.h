#pragma once

// The listening socket of a server test: on 127.0.0.1, on a port of the system's choice (so that tests run
// side by side never meet), added to the list the server loop takes over; and a plain client connection to
// such a port.

#include <arpa/inet.h>
#include <boost/ptr_container/ptr_vector.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "net/IPAddress.h"
#include "net/ServerSockets.h"

namespace TestSupport {

// The port the new socket listens on; settings' own port is not used.
inline uint16_t ListenOnLoopback(boost::ptr_vector<ServerSocket>& sockets, ServerSocketSettings settings) {
  settings.PortNumber = 0;
  sockets.push_back(new ServerSocket(TryUTextToIPAddress(U8("127.0.0.1")), settings));
  UnifiedSockAddr address{};
  socklen_t length = sizeof address;
  ::getsockname(sockets.back().Descriptor(), &address.sa, &length);
  return ntohs(address.in4.sin_port);
}

// A blocking TCP connection from the local address to 127.0.0.1:port (an optional receive buffer size set
// before connecting); -1 when it cannot be made.
inline int ConnectFrom(const char* from, uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace TestSupport
