#pragma once

// The listening socket of a server test: on 127.0.0.1, on a port of the system's choice (so that tests run
// side by side never meet), added to the list the server loop takes over.

#include <arpa/inet.h>
#include <boost/ptr_container/ptr_vector.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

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

} // namespace TestSupport
