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
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

std::string Str(const UStringRef<UTF8>& t) {
  return std::string(reinterpret_cast<const char*>(t.begin()), t.SizeInUnits());
}

using RecordingLogger = TestSupport::RecordingServerLogger;

// Writes to the record's socket, blocking in short waits.
class SocketOutput : public DataReceiver {
public:
  explicit SocketOutput(ConnectedSocket& socket) : socket_(socket) {}
  void Start() override {}
  void Receive(ConstData bytes) override {
    ConstBuffer b(bytes);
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

// The python3 peer: sends the bytes in pieces (a short pause between them), then prints the first line of
// whatever the server answered before closing, or NO-ANSWER.
const char* const kClient = R"(
import socket, sys, time
port, data, piece = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(('127.0.0.1', port))
for i in range(0, len(data), piece):
    s.sendall(data[i:i + piece])
    if piece < len(data):
        time.sleep(0.002)
s.settimeout(10)
out = b''
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
except OSError:
    pass
print(out.split(b'\r\n')[0].decode() if out else 'NO-ANSWER')
)";

struct Outcome {
  std::optional<HTTP::StatusCode> error; // the status answered
  bool headComplete = false;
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
    script_ = "/tmp/reading-connection-peer-" + std::to_string(::getpid()) + ".py";
    FILE* f = std::fopen(script_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kClient, f);
    std::fclose(f);
  }
  void TearDown() override { std::remove(script_.c_str()); }

  static ServerSocketSettings Settings() {
    ServerSocketSettings s;
    s.PortNumber = 0;
    return s;
  }

  uint16_t Port() const {
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    return ntohs(a.in4.sin_port);
  }

  // One connection from the python peer, read until the head completes, fails or the connection idles out.
  Outcome Exchange(const std::string& bytes, std::size_t piece = 0) {
    Outcome o;
    const std::string command = "python3 " + script_ + " " + std::to_string(Port()) + " '" + Hex(bytes) +
                                "' " + std::to_string(piece == 0 ? bytes.size() + 1 : piece);
    std::thread peer([&] { o.peerSaw = TestSupport::RunCommand(command).output; });
    try {
      EXPECT_TRUE(SelectReadSocket(server_->Descriptor(), TimeInterval(10000000)));
      ReadingHTTPConnection c(server_->Accept(nullptr), configuration_, logger_, TimeMark::Now(),
                              ConstData());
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
        o.partsOfTheURL = path.begin() >= text.begin() && path.end() <= text.end();
      }
      if (parts.HasQuery())
        o.query = Str(parts.Query().Text());
      for (auto it = record->headers.begin(); !(it == record->headers.end()); ++it)
        o.fields.emplace_back(Str(it.Name()), Str(it.Value()));
      o.unread = std::string(reinterpret_cast<const char*>(record->unread.Remaining().Start()),
                             record->unread.RemainingLength());
      record->socket.Reset();
    } catch (...) {
      peer.join();
      throw;
    }
    peer.join();
    while (!o.peerSaw.empty() && o.peerSaw.back() == '\n')
      o.peerSaw.pop_back();
    return o;
  }

  HTTPServerConfiguration configuration_;
  RecordingLogger logger_;
  std::unique_ptr<ServerSocket> server_;
  std::string script_;
};

TEST_F(ReadingConnection, MalformedHeadsAreAnsweredWithTheirStatus) {
  const struct {
    std::string head;
    HTTP::StatusCode status;
    const char* line;
  } cases[] = {
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"GET /x\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n: value\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      // Framing that two readers could see differently.
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
       "HTTP/1.1 501 Not Implemented"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const Outcome o = Exchange(c.head);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(*o.error, c.status);
    EXPECT_EQ(o.peerSaw, c.line);
    EXPECT_FALSE(o.headComplete);
  }
}

TEST_F(ReadingConnection, AcceptedFramingPasses) {
  const char* const heads[] = {
      "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    const Outcome o = Exchange(head);
    EXPECT_FALSE(o.error.has_value());
    EXPECT_TRUE(o.headComplete);
    EXPECT_EQ(o.peerSaw, "NO-ANSWER");
  }
}

TEST_F(ReadingConnection, LineLengthBoundAppliesToEveryLine) {
  ASSERT_EQ(configuration_.MaxRequestLineLength, 32768u);
  // Request line of exactly n bytes, and a field line of exactly n bytes.
  auto requestLine = [](std::size_t n) { return "GET /" + std::string(n - 14, 'a') + " HTTP/1.1"; };
  auto fieldLine = [](std::size_t n) { return "X-Long: " + std::string(n - 8, 'b'); };
  const struct {
    std::string head;
    std::optional<HTTP::StatusCode> status;
  } cases[] = {
      {requestLine(32768) + "\r\nHost: a\r\n\r\n", std::nullopt},
      {requestLine(32769) + "\r\nHost: a\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\n" + fieldLine(32768) + "\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n" + fieldLine(32769) + "\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.size());
    const Outcome o = Exchange(c.head, 1000);
    EXPECT_EQ(o.error, c.status);
    EXPECT_EQ(o.headComplete, !c.status.has_value());
    if (c.status) {
      EXPECT_EQ(o.peerSaw, "HTTP/1.1 414 Request-URI Too Long");
    }
  }
  EXPECT_EQ(Exchange(requestLine(32768) + "\r\nHost: a\r\n\r\n").url.size(), 32768u - 13u);
}

TEST_F(ReadingConnection, FieldsFoldingAndUnreadBytes) {
  const std::string head =
      "POST /up?x=1 HTTP/1.1\r\nX-A: 1\r\n\t2\r\nHost:  example  \r\nx-a: 3\r\nContent-Length: "
      "5\r\n\r\n";
  const std::string rest = "HELLOGET /next HTTP/1.1\r\nHost: b\r\n\r\n";
  const Outcome whole = Exchange(head + rest);
  ASSERT_FALSE(whole.error.has_value());
  EXPECT_TRUE(whole.headComplete);
  EXPECT_EQ(whole.method, HTTPMethod::POST);
  EXPECT_EQ(whole.url, "/up?x=1");
  // Found once, with the record.
  EXPECT_EQ(whole.path, "/up");
  EXPECT_EQ(whole.query, "x=1");
  EXPECT_TRUE(whole.partsOfTheURL);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Length", "5"}, {"Host", "example"}, {"X-A", "1\t2"}, {"X-A", "3"}};
  EXPECT_EQ(whole.fields, expected);
  EXPECT_EQ(whole.unread, rest);

  // The same head over many small reads parses the same; what follows it in the last read stays.
  for (std::size_t piece : {1u, 3u, 7u}) {
    SCOPED_TRACE(piece);
    const Outcome split = Exchange(head, piece);
    EXPECT_TRUE(split.headComplete);
    EXPECT_EQ(split.fields, expected);
    EXPECT_EQ(split.url, "/up?x=1");
    EXPECT_EQ(split.path, "/up");
    EXPECT_EQ(split.query, "x=1");
    EXPECT_EQ(split.unread, "");
  }
}

TEST_F(ReadingConnection, LineEndingsOtherThanCRLF) {
  const Outcome o = Exchange(std::string("GET /a HTTP/1.0\nHost: h\n\nBODY"));
  EXPECT_TRUE(o.headComplete);
  EXPECT_EQ(o.unread, "BODY");
  const Outcome c = Exchange(std::string("GET /a HTTP/1.0\r\nHost: h\r\n\r\nBODY"), 1);
  EXPECT_TRUE(c.headComplete);
}

TEST_F(ReadingConnection, StartingBytesOfAKeptConnectionAreReadFirst) {
  const std::string carried = "GET /kept HTTP/1.1\r\nHost: k\r\n\r\nTAIL";
  std::thread peer([&] {
    TestSupport::RunCommand("python3 -c \"import socket,time; s=socket.create_connection(('127.0.0.1'," +
                            std::to_string(Port()) + ")); time.sleep(1)\"");
  });
  ASSERT_TRUE(SelectReadSocket(server_->Descriptor(), TimeInterval(10000000)));
  ReadingHTTPConnection c(server_->Accept(nullptr), configuration_, logger_, TimeMark::Now(),
                          ConstData(carried.data(), static_cast<uint32_t>(carried.size())));
  ASSERT_TRUE(c.HasStartingData());
  c.ProcessStartingData();
  EXPECT_FALSE(c.HasStartingData());
  EXPECT_TRUE(c.HeadComplete());
  EXPECT_EQ(Str(c.Parameters()->url.UTextWithFragment()), "/kept");
  EXPECT_EQ(c.Parameters()->unread.RemainingLength(), 4u);
  c.Parameters()->socket.Reset();
  peer.join();
}

TEST_F(ReadingConnection, IdleClientIsClosedWithoutAnswer) {
  configuration_.ReadTimeOut = TimeInterval(1000000);
  const TimeMark start = TimeMark::Now();
  const Outcome o = Exchange("");
  EXPECT_GE((TimeMark::Now() - start).Microseconds(), 1000000);
  EXPECT_FALSE(o.error.has_value());
  EXPECT_FALSE(o.headComplete);
  EXPECT_EQ(o.peerSaw, "NO-ANSWER");
  const std::vector<std::string> debug = logger_.Lines("debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "Closing HTTP connection on 127.0.0.1");
}

TEST_F(ReadingConnection, HeaderMemoryBoundEndsTheRequest) {
  const uint32_t saved = HTTPHeaders::m_headersTotalSizeLimit;
  HTTPHeaders::m_headersTotalSizeLimit = 4096;
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i)
    head += "X-F" + std::to_string(i) + ": value\r\n";
  head += "\r\n";
  EXPECT_THROW(
      {
        try {
          Exchange(head);
        } catch (...) {
          HTTPHeaders::m_headersTotalSizeLimit = saved;
          throw;
        }
      },
      ExceptionPL);
  HTTPHeaders::m_headersTotalSizeLimit = saved;
}

} // namespace
