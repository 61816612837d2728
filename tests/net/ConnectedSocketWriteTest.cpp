#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/ServerSockets.h"
#include "support/TestSupport.h"

namespace {

// A plain connection over a socket pair: the server's side non-blocking as accepted sockets are, the peer's
// side blocking and small, so that a peer that does not read fills it quickly.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    AutoSOCKET own(fds[0]);
    Sockets::SetNonBlocking(own);
    socket = std::make_unique<ConnectedSocket>(own, nullptr, IPAddressUnified(127, 0, 0, 1), false);
    peer = fds[1];
  }
  ~Pair() {
    if (peer != -1)
      ::close(peer);
  }
  std::unique_ptr<ConnectedSocket> socket;
  int peer = -1;
};

const TimeInterval kLimit(200 * 1000);

TEST(ConnectedSocketWrite, EveryByteReachesAPeerThatReads) {
  Pair pair;
  // Far more than the socket holds: the write must wait for room again and again.
  const std::string bytes = TestSupport::PatternBytes(8u << 20, 5);
  std::string read;
  std::thread reader([&] {
    std::string piece(65536, '\0');
    while (read.size() < bytes.size()) {
      const ssize_t n = ::recv(pair.peer, piece.data(), piece.size(), 0);
      if (n <= 0)
        break;
      read.append(piece.data(), static_cast<std::size_t>(n));
    }
  });
  const bool written = pair.socket->WriteWithin(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())),
                                                TimeInterval(60 * TimeInterval::Second().Microseconds()));
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(read == bytes);
}

TEST(ConnectedSocketWrite, FailsWhenThePeerStopsReadingClosesOrTheSocketWasReset) {
  const std::string bytes = TestSupport::PatternBytes(8u << 20, 6);
  const ConstData all(bytes.data(), static_cast<uint32_t>(bytes.size()));
  {
    Pair stalled;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stalled.socket->WriteWithin(all, kLimit));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
  {
    Pair closed;
    ::close(closed.peer);
    closed.peer = -1;
    EXPECT_FALSE(closed.socket->WriteWithin(all, kLimit));
  }
  {
    Pair reset;
    reset.socket->Reset();
    EXPECT_FALSE(reset.socket->WriteWithin(ConstData(bytes.data(), 10u), kLimit));
  }
}

} // namespace
