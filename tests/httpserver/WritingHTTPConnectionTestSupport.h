/*
 * Carries one HTTP answer from request head to close over a real socket and collects what both
 * ends saw of it. Listen has to come first, since StartPeer takes the port from the listener;
 * Accept then turns the peer's request into a record, Pump writes the answer for it, and JoinPeer
 * waits for the peer and parses its output. The steps share configuration_, so a test has to
 * adjust it before the step it should affect.
 */
#pragma once

// The fixture of WritingHTTPConnectionTest: a writing connection on a loopback listener, plain or TLS, and a
// python3 peer that reports what it received and when. Kept apart so that the test file opens with its
// tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoTestSetUp.h"
#include "httpserver/AsyncHTTPReaders.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "httpserver/RecordingServerLogger.h"
#include "httpserver/WritingHTTPConnection.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"
#include "net/Sockets.h"
#include "net/TLSCipherList.h"
#include "net/TLSContext.h"
#include "net/TLSTestEnvironment.h"
#include "support/FileTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace WritingHTTPConnectionTesting {

using TestSupport::Ref;
using TestSupport::Str;

inline TestSupport::TestCertificates* TestCertificates() {
  return TestSupport::TLSTestEnvironment::Certificates();
}

using TestSupport::Hex;

using RecordingLogger = TestSupport::RecordingServerLogger;

struct Served {
  bool kept = false;
  bool peerClosed = false;
  // Taken from the Write during which the reader finished; false if the connection stayed open
  // after it.
  bool closedWithLastWrite = false;
  // True if a Read closed the connection. When both flags are false, the close came another way,
  // such as through CheckIdle.
  bool closedByBackChannel = false;
  uint64_t sent = 0;
  uint64_t arrived = 0;
  TimeMark started, finished, closed;
};

struct PeerSaw {
  std::string firstStatus;
  std::size_t firstBody = 0;
  std::string second; // status line or "closed"; "" when not asked
  // Stays -1 unless the peer printed an "eof" line, so a check for at least 0 shows that it saw
  // the stream end.
  int eofAfterMs = -1;
};

// Arguments for UpdateBandwidthThrottling: bytes per second, except target, which is a fraction. 0
// leaves a value unset.
struct Limits {
  uint64_t maximum = 0, minimum = 0, limit = 0;
  double target = 0.0;
};

class WritingConnection : public ::testing::Test {
protected:
  void SetUp() override {
    configuration_.SetDefaults();
    configuration_.WriteTimeOut = TimeInterval::Second();
    // Since 7 and 26 share no factor, each run of 26 bytes holds every letter once, and the next
    // run is shifted by one: byte 0 is 'a', byte 1 'h', byte 26 'b'.
    for (int i = 0; i < 300000; ++i)
      body_ += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  }

  void TearDown() override {
    // A failed test may leave its peer running; it ends at its own time-out.
    if (peer_.joinable())
      peer_.join();
  }

  void Listen(bool tls) {
    if (tls) {
      const auto location = [](const std::string& p) { return FileLocation(Ref(p)); };
      context_ = CreateSSLContext(location(TestCertificates()->certificate),
                                  location(TestCertificates()->key), false);
    }
    ServerSocketSettings settings;
    // Port 0 lets the system pick a free port, which Port() then asks for.
    settings.PortNumber = 0;
    server_ = std::make_unique<ServerSocket>(TryUTextToIPAddress(U8("127.0.0.1")), settings);
  }

  uint16_t Port() const {
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    return ntohs(a.in4.sin_port);
  }

  // The request goes over in hex because its spaces and line ends would not survive as one plain
  // shell argument. The previous peer must have been joined, as assigning to a running std::thread
  // terminates the program.
  void StartPeer(bool tls, const std::string& channel, bool second, const std::string& request) {
    const std::string command = "python3 " + TestSupport::SupportFile("writing_connection_client.py") +
                                " 127.0.0.1 " + std::to_string(Port()) + (tls ? " 1 " : " 0 ") + channel +
                                (second ? " 1 " : " 0 ") + Hex(request);
    // The thread writes peerOutput_ without a lock, so it may be read only after the join.
    peer_ = std::thread([this, command] { peerOutput_ = TestSupport::RunCommand(command).output; });
  }

  PeerSaw JoinPeer() {
    peer_.join();
    PeerSaw saw;
    std::istringstream lines(peerOutput_);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("first ", 0) == 0) {
        // "first HTTP/1.1 200 OK|300000" splits at the last bar into the status and the body size.
        const std::size_t bar = line.rfind('|');
        saw.firstStatus = line.substr(6, bar - 6);
        saw.firstBody = std::stoul(line.substr(bar + 1));
      } else if (line.rfind("second ", 0) == 0) {
        saw.second = line.substr(7);
      } else if (line.rfind("eof ", 0) == 0) {
        saw.eofAfterMs = std::stoi(line.substr(4));
      }
    }
    return saw;
  }

  // Reads one request head, from the starting bytes first.
  std::shared_ptr<HTTPRequestParameters> ReadHead(ConnectedSocket socket, ConstData starting = ConstData()) {
    ReadingHTTPConnection reading(std::move(socket), configuration_, logger_, TimeMark::Now(), starting);
    std::shared_ptr<HTTPRequestParameters> record = reading.Parameters();
    // Bytes left over from the previous request come first; they may already hold the whole head,
    // and then the socket has nothing more to offer.
    if (reading.HasStartingData())
      reading.ProcessStartingData();
    const TimeMark deadline = TimeMark::Now() + TimeInterval(10000000);
    // Data the TLS layer has already decrypted no longer makes the descriptor readable, so pending
    // bytes are asked for before waiting on the socket.
    while (!reading.IsComplete() && TimeMark::Now() < deadline)
      if (record->socket.IsSSLPending() || SelectReadSocket(record->socket.Descriptor(), TimeInterval(10000)))
        reading.Read(TimeMark::Now());
    EXPECT_TRUE(reading.HeadComplete());
    return record;
  }

  // The kept socket carries the client's next request: it is read and answered.
  void AnswerTheNextRequest(HTTPRequestParameters& record) {
    // The socket moves on to the new record, together with the bytes read past the end of the
    // first request.
    std::shared_ptr<HTTPRequestParameters> next =
        ReadHead(std::move(record.socket), record.unread.Remaining());
    Pump(next, Response("again"), HTTPThrottleSettings());
    next->socket.Reset();
  }

  std::shared_ptr<HTTPRequestParameters> Accept() {
    EXPECT_TRUE(SelectReadSocket(server_->Descriptor(), TimeInterval(10000000)));
    return ReadHead(server_->Accept(context_.Get()));
  }

  // Runs the server loop's part for one writing connection until it closes.
  Served Pump(const std::shared_ptr<HTTPRequestParameters>& record, std::unique_ptr<AsyncDataReader> reader,
              const HTTPThrottleSettings& settings, const Limits& limits = Limits(),
              const std::function<void(uint64_t)>& afterWrite = nullptr) {
    Served s;
    s.started = TimeMark::Now();
    // Taken before the reader is moved into the connection; the loop needs it to see when the
    // source runs out.
    AsyncDataReader* source = reader.get();
    WritingHTTPConnection c(record, std::move(reader), configuration_, settings, logger_);
    const std::map<CopiedUString<UTF8>, unsigned long> groups;
    const TimeMark deadline = TimeMark::Now() + TimeInterval(20000000);
    bool finished = false;
    while (!c.IsClosed()) {
      TimeMark now = TimeMark::Now();
      if (now > deadline) {
        ADD_FAILURE() << "the connection never closed";
        break;
      }
      // Comes before WantsRead and WantsWrite in each turn, because their answers depend on the
      // limits in force.
      c.UpdateBandwidthThrottling(limits.maximum, limits.minimum, limits.target, limits.limit, groups);
      pollfd p{record->socket.Descriptor(), 0, 0};
      if (c.WantsRead())
        p.events |= POLLIN;
      if (c.WantsWrite(now))
        p.events |= POLLOUT;
      ::poll(&p, 1, 10);
      // The poll may have waited up to 10 ms, so the time is taken again for Read, Write and
      // CheckIdle.
      now = TimeMark::Now();
      try {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && c.WantsRead()) {
          c.Read(now);
          s.closedByBackChannel = c.IsClosed();
        }
        // The Read above may have closed the connection, in which case there must be no Write.
        if (!c.IsClosed() && (p.revents & POLLOUT) != 0) {
          c.Write(now);
          if (afterWrite)
            afterWrite(c.BytesSent());
          // finished is still false only up to the turn in which the reader runs out, so this is
          // recorded for that one write.
          if (!finished && source->Finished())
            s.closedWithLastWrite = c.IsClosed();
        }
      } catch (const SocketClosedError&) {
        s.peerClosed = true;
        break;
      }
      if (!finished && source->Finished()) {
        finished = true;
        s.finished = now;
      }
      c.CheckIdle(now);
    }
    s.closed = TimeMark::Now();
    // A closed connection whose socket is still open has handed it back for the next request.
    s.kept = c.IsClosed() && record->socket.IsOpen();
    s.sent = c.BytesSent();
    s.arrived = c.Throttle().Policy().BytesArrived();
    return s;
  }

  std::unique_ptr<AsyncDataReader> Response(const std::string& body) {
    return std::make_unique<AsyncHTTPResponseReader>(HTTPResponse(200, Ref(body)), U8("Server: T\r\n"));
  }

  HTTPServerConfiguration configuration_;
  RecordingLogger logger_;
  std::string body_;
  AutoSSL_CTX context_;
  std::unique_ptr<ServerSocket> server_;
  std::thread peer_;
  std::string peerOutput_;
  TestSupport::TempDir dir_;
};

// 50 ms of tolerance for checks against the real clock.
constexpr TimeInterval kSlack = TimeInterval(50000);

} // namespace WritingHTTPConnectionTesting
