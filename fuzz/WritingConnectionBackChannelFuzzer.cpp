// Random bytes as the back channel of a writing connection under the dynamic throttle, sent in random pieces
// over a socket pair between random bursts on simulated time. Nothing but a clean close may come of it: the
// client receives a prefix of the response, a kept connection has had every body byte reported, the bytes
// kept for the next request are exactly those read after the last report, and the throttle's memory stays
// bounded. The first input byte seeds the body length, the pieces and the clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "httpserver/AsyncHTTPReaders.h"
#include "httpserver/WritingHTTPConnection.h"
#include "net/Sockets.h"

namespace {

using FuzzSupport::Check;

using FuzzSupport::QuietLogger;

bool Ready(int descriptor, short events) {
  pollfd p{descriptor, events, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & events) != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Half the inputs start with the version byte, so that most of them reach the records.
  const std::string input = std::string((data[0] & 1) != 0 ? 1 : 0, '\0') +
                            std::string(reinterpret_cast<const char*>(data + 1), size - 1);

  HTTPServerConfiguration configuration;
  configuration.SetDefaults();
  configuration.DynamicThrottleEnabled = true;
  configuration.UseKeepAlive = true;
  QuietLogger logger;

  int pair[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  AutoSOCKET ours(pair[0]);
  const int peer = pair[1];
  Check(::fcntl(peer, F_SETFL, O_NONBLOCK) == 0);
  Check(::fcntl(ours.Get(), F_SETFL, O_NONBLOCK) == 0);
  auto record =
      std::make_shared<HTTPRequestParameters>(ConnectedSocket(ours, nullptr, IPAddressUnified(), false));
  record->method = HTTPMethod::GET;
  const int server = record->socket.Descriptor();

  const std::string body(next() % ((data[0] & 2) != 0 ? 20000 : 300), 'b');
  auto reader = std::make_unique<AsyncHTTPResponseReader>(
      HTTPResponse(200, UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(body.data()),
                                         reinterpret_cast<const uint8_t*>(body.data()) + body.size())),
      U8("x-qrn-sendbackchannel: 1\r\n"));
  const uint64_t head = reader->HeadLength();
  const AsyncDataReader* source = reader.get();
  TimeMark now(1000000000);
  WritingHTTPConnection c(record, std::move(reader), configuration,
                          HTTPThrottleSettings(0, U8(""), DynamicThrottleSettings(true, 0, 0, 50)), logger,
                          [&now] { return now; });
  const std::map<CopiedUString<UTF8>, unsigned long> groups;

  std::string received;
  std::size_t fed = 0;
  bool peerClosed = false;
  bool dropped = false;
  for (int round = 0; round < 10000 && !c.IsClosed() && !dropped; ++round) {
    c.UpdateBandwidthThrottling(next() % 3 == 0 ? next() % 100000 : 0, 0, 0.0, 0, groups);
    switch (next() % 3) {
    case 0:
      if (c.WantsWrite(now) && Ready(server, POLLOUT))
        c.Write(now);
      break;
    case 1:
      if (fed < input.size()) {
        const std::size_t piece = std::min<std::size_t>(1 + next() % 2000, input.size() - fed);
        const ssize_t n = ::write(peer, input.data() + fed, piece);
        if (n > 0)
          fed += static_cast<std::size_t>(n);
      } else if (!peerClosed && next() % 8 == 0) {
        ::shutdown(peer, SHUT_WR);
        peerClosed = true;
      }
      if (c.WantsRead() && Ready(server, POLLIN)) {
        try {
          c.Read(now);
        } catch (const SocketClosedError&) {
          // The pool drops the connection here.
          Check(peerClosed);
          dropped = true;
        }
      }
      break;
    default:
      now += TimeInterval(next() % 3000000);
      c.CheckIdle(now);
      break;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(peer, buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    Check(received.size() == c.BytesSent());
    Check(c.Throttle().Policy().BurstsRemembered() <= DynamicThrottlePolicy::kBurstQueueCapacity);
    Check(c.Throttle().Policy().TransitSizeEntries() <= TransitHistory::kMaxSizeEntries);
  }
  if (c.IsClosed() && record->socket.IsOpen()) {
    // Kept: the whole response went out, acknowledged or idle since.
    Check(source->Finished() && !source->EndedEarly());
    Check(received.size() == body.size() + head);
    int waiting = 0;
    Check(::ioctl(server, FIONREAD, &waiting) == 0);
    const ConstData unread = record->unread.Remaining();
    const std::size_t readByServer = fed - static_cast<std::size_t>(waiting);
    Check(unread.Length() <= readByServer);
    Check(unread.IsEmpty() ||
          std::memcmp(unread.Start(), input.data() + readByServer - unread.Length(), unread.Length()) == 0);
  }
  ::close(peer);
  return 0;
}
