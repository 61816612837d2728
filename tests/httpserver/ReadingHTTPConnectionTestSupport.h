/*
 * Drives one connection from accept to close and turns its request record into plain values that
 * tests can compare. Exchange runs the client on a thread, accepts it, and switches between
 * reading and idle checks until the connection is complete, fails or runs out of time. An
 * HTTPRequestError is answered through SocketOutput on the record's socket, which is closed before
 * the client is joined. Tests change configuration_ before calling Exchange and read logger_ after
 * it.
 */
#pragma once

// The fixture of ReadingHTTPConnectionTest: a reading connection over a loopback socket, fed by a python3
// client, with the outcome it reports. Kept apart so that the test file opens with its tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/HTTPResponseWriter.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "httpserver/RecordingServerLogger.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"
#include "net/Sockets.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace ReadingHTTPConnectionTesting {

using TestSupport::Str;

using RecordingLogger = TestSupport::RecordingServerLogger;

// Writes to the record's socket, blocking in short waits.
class SocketOutput : public DataReceiver {
public:
  // Keeps a reference, so the socket must outlive this object.
  explicit SocketOutput(ConnectedSocket& socket) : socket_(socket) {}
  void Start() override {}
  void Receive(ConstData bytes) override {
    ConstBuffer b(bytes);
    // One Write may take just part of the bytes and leaves the rest in b; a wait of 10 ms that
    // runs out is simply tried again.
    while (!b.IsEmpty())
      if (SelectWriteSocket(socket_.Descriptor(), TimeInterval(10000)))
        socket_.Write(b);
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  ConnectedSocket& socket_;
};

using TestSupport::Hex;

struct Outcome {
  std::optional<HTTP::StatusCode> error; // the status answered
  bool headComplete = false;
  // Stays None in an Outcome whose request line was not accepted.
  HTTPMethod method = HTTPMethod::None;
  std::string url;
  // The record's parts of the URL, and whether they view the record's own URL text.
  std::string path, query;
  bool partsOfTheURL = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string unread;
  std::string peerSaw; // the client's first response line
};

class ReadingConnection : public ::testing::Test {
protected:
  void SetUp() override {
    configuration_.SetDefaults();
    server_ = std::make_unique<ServerSocket>(TryUTextToIPAddress(U8("127.0.0.1")), Settings());
  }

  static ServerSocketSettings Settings() {
    ServerSocketSettings s;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; Port()
    // finds out which one it was.
    s.PortNumber = 0;
    return s;
  }

  uint16_t Port() const {
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    // The system reports the port in network byte order.
    return ntohs(a.in4.sin_port);
  }

  // One connection from the python peer, read until the head completes, fails or the connection idles out.
  Outcome Exchange(const std::string& bytes, std::size_t piece = 0) {
    Outcome o;
    // The bytes travel as hex because CR, LF, quotes and non-ASCII bytes would not survive the
    // command line. A piece of 0 means one send: it becomes size + 1, which is also at least 1
    // when there are no bytes.
    const std::string command = "python3 " + TestSupport::SupportFile("reading_connection_client.py") + " " +
                                std::to_string(Port()) + " '" + Hex(bytes) + "' " +
                                std::to_string(piece == 0 ? bytes.size() + 1 : piece);
    // The thread writes peerSaw, so it must not be read before the join.
    std::thread peer([&] { o.peerSaw = TestSupport::RunCommand(command).output; });
    try {
      EXPECT_TRUE(SelectReadSocket(server_->Descriptor(), TimeInterval(10000000)));
      ReadingHTTPConnection c(server_->Accept(nullptr), configuration_, logger_, TimeMark::Now(),
                              ConstData());
      // A shared reference to the record, through which the error answer and the copies below
      // reach its socket and fields.
      std::shared_ptr<HTTPRequestParameters> record = c.Parameters();
      const TimeMark deadline = TimeMark::Now() + TimeInterval(20000000);
      try {
        while (!c.IsComplete() && TimeMark::Now() < deadline) {
          if (SelectReadSocket(record->socket.Descriptor(), TimeInterval(10000)))
            c.Read(TimeMark::Now());
          else
            c.CheckIdle(TimeMark::Now());
        }
      } catch (const HTTPRequestError& e) {
        // The socket is still open after a refused head, so the answer can go out on it.
        o.error = e.Status();
        SocketOutput out(record->socket);
        HTTPResponseWriter writer;
        StartReceiveAndEnd(writer(out), ErrorHTTPResponse(e.Status()));
      }
      o.headComplete = c.HeadComplete();
      o.method = record->method;
      o.url = Str(record->url.UTextWithFragment());
      const URLInfo& parts = record->URLParts();
      if (parts.HasPath()) {
        const UStringRef<UTF8> text = record->url.UTextWithFragment();
        const UStringRef<UTF8> path = parts.Path().Text();
        o.path = Str(path);
        // True when the path lies inside the record's own URL text, which a separate copy would
        // not.
        o.partsOfTheURL = path.begin() >= text.begin() && path.end() <= text.end();
      }
      if (parts.HasQuery())
        o.query = Str(parts.Query().Text());
      for (auto it = record->headers.begin(); !(it == record->headers.end()); ++it)
        o.fields.emplace_back(Str(it.Name()), Str(it.Value()));
      o.unread = std::string(reinterpret_cast<const char*>(record->unread.Remaining().Start()),
                             record->unread.RemainingLength());
      // Closing tells the client that nothing more will come. It has to happen before the join,
      // which would otherwise wait for a client that is itself still waiting.
      record->socket.Reset();
    } catch (...) {
      // Destroying a thread that was not joined ends the program, so the join comes before the
      // exception goes on.
      peer.join();
      throw;
    }
    peer.join();
    while (!o.peerSaw.empty() && o.peerSaw.back() == '\n')
      o.peerSaw.pop_back();
    return o;
  }

  // GoogleTest builds a new fixture object for each test, so a changed setting does not reach the
  // next one.
  HTTPServerConfiguration configuration_;
  RecordingLogger logger_;
  std::unique_ptr<ServerSocket> server_;
};

} // namespace ReadingHTTPConnectionTesting
