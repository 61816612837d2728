#pragma once

// Request records from real loopback connections, for tests of what endpoints see: a listening socket on
// 127.0.0.1, plain blocking clients (from 127.0.0.1 or another loopback address), and the server side of a
// connection read by a reading connection until its head is complete. Header-only:
// only executables that link the HTTP server library include it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/HTTPServerLogger.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "httpserver/RecordingServerLogger.h"
#include "net/LoopbackListenSupport.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"
#include "net/Sockets.h"
#include "support/TextTestSupport.h"

namespace TestSupport {

// The recording logger, installed as the process's server logger while it lives.
class InstalledServerLogger : public RecordingServerLogger {
public:
  InstalledServerLogger() { HTTPServerLogger::Install(this); }
  ~InstalledServerLogger() override { HTTPServerLogger::Install(nullptr); }
  InstalledServerLogger(const InstalledServerLogger&) = delete;
  InstalledServerLogger& operator=(const InstalledServerLogger&) = delete;
};

// A blocking client socket; closed when the object goes.
class Client {
public:
  Client(uint16_t port, const char* from) : fd_(ConnectFrom(from, port)) {
    if (fd_ < 0)
      throw std::runtime_error("connect");
  }
  ~Client() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
  }
  // What arrives until the server closes or nothing comes for the wait (milliseconds).
  std::string Receive(int waitMs = 2000) {
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0)
        return out;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether the server closed: pending bytes are read first.
  bool SeesClose(int waitMs = 2000) {
    Receive(waitMs);
    return closed_;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int Descriptor() const noexcept { return fd_; }

private:
  int fd_ = -1;
  bool closed_ = false;
};

// Listens on 127.0.0.1 (a free port).
class LoopbackServer {
public:
  LoopbackServer() : server_(TryUTextToIPAddress(U8("127.0.0.1")), Settings()) {}

  uint16_t Port() const {
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_.Descriptor(), &a.sa, &length);
    return ntohs(a.in4.sin_port);
  }
  // A client from the given loopback address (any of 127.0.0.0/8).
  std::unique_ptr<Client> Connect(const char* from = "127.0.0.1") {
    return std::make_unique<Client>(Port(), from);
  }
  // Accepts the next connection and reads its head; throws when it does not complete within 10 s.
  // With a context the connection speaks TLS.
  std::shared_ptr<HTTPRequestParameters> AcceptRequest(const HTTPServerConfiguration& configuration,
                                                       ssl_ctx_st* context = nullptr) {
    if (!SelectReadSocket(server_.Descriptor(), TimeInterval(10000000)))
      throw std::runtime_error("no connection");
    ReadingHTTPConnection reading(server_.Accept(context), configuration, *HTTPServerLogger::s_logger,
                                  TimeMark::Now(), ConstData());
    return ReadHead(reading);
  }
  // The next head of a connection taken back after a request, as the server loop takes it back.
  static std::shared_ptr<HTTPRequestParameters> NextRequest(HTTPRequestParameters& previous,
                                                            const HTTPServerConfiguration& configuration) {
    const ConstData rest = previous.unread.Remaining();
    ReadingHTTPConnection reading(std::move(previous.socket), configuration, *HTTPServerLogger::s_logger,
                                  TimeMark::Now(), rest);
    if (reading.HasStartingData())
      reading.ProcessStartingData();
    return ReadHead(reading);
  }

private:
  static ServerSocketSettings Settings() {
    ServerSocketSettings s;
    s.PortNumber = 0;
    return s;
  }
  static std::shared_ptr<HTTPRequestParameters> ReadHead(ReadingHTTPConnection& reading) {
    std::shared_ptr<HTTPRequestParameters> record = reading.Parameters();
    const TimeMark deadline = TimeMark::Now() + TimeInterval(10000000);
    while (!reading.IsComplete() && TimeMark::Now() < deadline)
      if (SelectReadSocket(record->socket.Descriptor(), TimeInterval(10000)))
        reading.Read(TimeMark::Now());
    if (!reading.HeadComplete())
      throw std::runtime_error("head not complete");
    return record;
  }

  ServerSocket server_;
};

} // namespace TestSupport
