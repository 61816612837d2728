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
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

TestSupport::TestCertificates* TestCertificates() {
  return TestSupport::TLSTestEnvironment::Certificates();
}

UStringRef<UTF8> View(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

std::string Str(const UStringRef<UTF8>& t) {
  return std::string(reinterpret_cast<const char*>(t.begin()), t.SizeInUnits());
}

using TestSupport::Hex;

using RecordingLogger = TestSupport::RecordingServerLogger;

// The python3 client: sends the request, reads the response by its Content-Length (with "records", sending
// the back channel as the body arrives: the version byte, then size and arrival time of every piece; the
// report of the last byte goes in one send with the next request), prints "first <status line>|<body bytes>",
// then either sends the request again and prints "second <status line>" or "second closed", or waits for the
// end of the connection and prints "eof <ms after the body>".
const char* const kClient = R"(
import socket, ssl, struct, sys, time
host, port, tls, channel, second = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1', sys.argv[4], sys.argv[5] == '1'
request = bytes.fromhex(sys.argv[6])
s = socket.create_connection((host, port))
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
s.settimeout(20)
start = time.monotonic()
s.sendall(request)
def response(report):
    data = b''
    while b'\r\n\r\n' not in data:
        b = s.recv(65536)
        if not b:
            return None
        data += b
    head, body = data.split(b'\r\n\r\n', 1)
    lines = head.decode('latin-1').split('\r\n')
    length = 0
    for line in lines[1:]:
        name, value = line.split(':', 1)
        if name.strip().lower() == 'content-length':
            length = int(value)
    held = b''
    def arrived(n):
        nonlocal held
        if report and n:
            record = struct.pack('>II', n, int((time.monotonic() - start) * 1e6) & 0xFFFFFFFF)
            # The report of the last byte travels with the next request, in one piece.
            if got >= length and second:
                held = record
            else:
                s.sendall(record)
    if report:
        s.sendall(b'\x00')
    got = len(body)
    arrived(got)
    try:
        while got < length:
            b = s.recv(65536)
            if not b:
                break
            got += len(b)
            arrived(len(b))
    except OSError:
        pass
    return lines[0], got, held
first = response(channel == 'records')
print('first %s|%d' % first[:2] if first else 'first none|0')
sys.stdout.flush()
t = time.monotonic()
if second:
    try:
        s.sendall((first[2] if first else b'') + request)
        r = response(False)
        print('second ' + (r[0] if r else 'closed'))
    except OSError:
        print('second closed')
else:
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    print('eof %d' % int((time.monotonic() - t) * 1000))
)";

struct Served {
  bool kept = false;
  bool peerClosed = false;
  bool closedWithLastWrite = false;
  bool closedByBackChannel = false;
  uint64_t sent = 0;
  uint64_t arrived = 0;
  TimeMark started, finished, closed;
};

struct PeerSaw {
  std::string firstStatus;
  std::size_t firstBody = 0;
  std::string second; // status line or "closed"; "" when not asked
  int eofAfterMs = -1;
};

struct Limits {
  uint64_t maximum = 0, minimum = 0, limit = 0;
  double target = 0.0;
};

class WritingConnection : public ::testing::Test {
protected:
  void SetUp() override {
    configuration_.SetDefaults();
    configuration_.WriteTimeOut = TimeInterval::Second();
    TestSupport::WriteFileBytes(dir_ / "client.py", kClient);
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
      const auto location = [](const std::string& p) { return FileLocation(View(p)); };
      context_ = CreateSSLContext(location(TestCertificates()->certificate),
                                  location(TestCertificates()->key), false);
    }
    ServerSocketSettings settings;
    settings.PortNumber = 0;
    server_ = std::make_unique<ServerSocket>(TryUTextToIPAddress(U8("127.0.0.1")), settings);
  }

  uint16_t Port() const {
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    return ntohs(a.in4.sin_port);
  }

  void StartPeer(bool tls, const std::string& channel, bool second, const std::string& request) {
    const std::string command = "python3 " + (dir_ / "client.py") + " 127.0.0.1 " + std::to_string(Port()) +
                                (tls ? " 1 " : " 0 ") + channel + (second ? " 1 " : " 0 ") + Hex(request);
    peer_ = std::thread([this, command] { peerOutput_ = TestSupport::RunCommand(command).output; });
  }

  PeerSaw JoinPeer() {
    peer_.join();
    PeerSaw saw;
    std::istringstream lines(peerOutput_);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("first ", 0) == 0) {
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
    if (reading.HasStartingData())
      reading.ProcessStartingData();
    const TimeMark deadline = TimeMark::Now() + TimeInterval(10000000);
    while (!reading.IsComplete() && TimeMark::Now() < deadline)
      if (record->socket.IsSSLPending() || SelectReadSocket(record->socket.Descriptor(), TimeInterval(10000)))
        reading.Read(TimeMark::Now());
    EXPECT_TRUE(reading.HeadComplete());
    return record;
  }

  // The kept socket carries the client's next request: it is read and answered.
  void AnswerTheNextRequest(HTTPRequestParameters& record) {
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
      c.UpdateBandwidthThrottling(limits.maximum, limits.minimum, limits.target, limits.limit, groups);
      pollfd p{record->socket.Descriptor(), 0, 0};
      if (c.WantsRead())
        p.events |= POLLIN;
      if (c.WantsWrite(now))
        p.events |= POLLOUT;
      ::poll(&p, 1, 10);
      now = TimeMark::Now();
      try {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && c.WantsRead()) {
          c.Read(now);
          s.closedByBackChannel = c.IsClosed();
        }
        if (!c.IsClosed() && (p.revents & POLLOUT) != 0) {
          c.Write(now);
          if (afterWrite)
            afterWrite(c.BytesSent());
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
    s.kept = c.IsClosed() && record->socket.IsOpen();
    s.sent = c.BytesSent();
    s.arrived = c.Throttle().Policy().BytesArrived();
    return s;
  }

  std::unique_ptr<AsyncDataReader> Response(const std::string& body) {
    return std::make_unique<AsyncHTTPResponseReader>(HTTPResponse(200, View(body)), U8("Server: T\r\n"));
  }

  HTTPServerConfiguration configuration_;
  RecordingLogger logger_;
  TestSupport::TempDir dir_;
  std::string body_;
  AutoSSL_CTX context_;
  std::unique_ptr<ServerSocket> server_;
  std::thread peer_;
  std::string peerOutput_;
};

constexpr TimeInterval kSlack = TimeInterval(50000);

TEST_F(WritingConnection, KeepsTheConnectionOnlyForAGetThatMayStayOpen) {
  const struct {
    const char* request;
    bool keepAlive;
    bool kept;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", true, true},
      {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true, true},
      {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, false},
      {"GET /a HTTP/1.1\r\nHost: h\r\nconnection: CLOSE\r\n\r\n", true, false},
      {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", true, false},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", false, false},
  };
  Listen(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + (c.keepAlive ? "keep-alive on" : "keep-alive off"));
    configuration_.UseKeepAlive = c.keepAlive;
    StartPeer(false, "none", c.kept, c.request);
    std::shared_ptr<HTTPRequestParameters> record = Accept();
    const Served s = Pump(record, Response(body_), HTTPThrottleSettings());
    EXPECT_EQ(s.kept, c.kept);
    EXPECT_TRUE(s.closedWithLastWrite);
    if (s.kept)
      AnswerTheNextRequest(*record);
    record->socket.Reset();
    const PeerSaw saw = JoinPeer();
    EXPECT_EQ(saw.firstStatus, "HTTP/1.1 200 OK");
    EXPECT_EQ(saw.firstBody, body_.size());
    if (c.kept)
      EXPECT_EQ(saw.second, "HTTP/1.1 200 OK");
    else
      EXPECT_GE(saw.eofAfterMs, 0);
  }
  const auto debug = logger_.Lines("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Closing HTTP connection on 127.0.0.1"), debug.end());
}

TEST_F(WritingConnection, DynamicThrottleClosesOnceEveryByteIsAcknowledged) {
  configuration_.DynamicThrottleEnabled = true;
  // A floor under the rate: on a loaded machine late records can make the policy's estimate tiny and hold
  // the transfer for many seconds; the close rule is what is tested here, not the rate.
  const HTTPThrottleSettings dynamic(0, U8(""), DynamicThrottleSettings(true, 0, 0, 0));
  Limits floor;
  floor.minimum = 4000000;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Listen(tls);
    StartPeer(tls, "records", true, "GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
    std::shared_ptr<HTTPRequestParameters> record = Accept();
    EXPECT_EQ(record->socket.IsSSL(), tls);
    const Served s = Pump(record, Response(body_), dynamic, floor);
    EXPECT_FALSE(s.peerClosed);
    EXPECT_FALSE(s.closedWithLastWrite);
    // Closed by the report of the last body byte, not by the idle rule.
    EXPECT_TRUE(s.closedByBackChannel);
    EXPECT_EQ(s.arrived, body_.size());
    EXPECT_GT(s.sent, body_.size());
    EXPECT_TRUE(s.kept);
    if (s.kept)
      AnswerTheNextRequest(*record);
    record->socket.Reset();
    const PeerSaw saw = JoinPeer();
    EXPECT_EQ(saw.firstBody, body_.size());
    EXPECT_EQ(saw.second, "HTTP/1.1 200 OK");
  }
}

TEST_F(WritingConnection, DynamicThrottleWithoutBackChannelClosesAfterWriteTimeOut) {
  configuration_.DynamicThrottleEnabled = true;
  Listen(false);
  StartPeer(false, "none", false, "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const Served s = Pump(Accept(), Response(body_), HTTPThrottleSettings(0, U8(""), {true, 0, 0, 0}));
  EXPECT_FALSE(s.closedWithLastWrite);
  EXPECT_FALSE(s.closedByBackChannel);
  EXPECT_EQ(s.arrived, 0u);
  EXPECT_GE(s.closed - s.finished, configuration_.WriteTimeOut);
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstBody, body_.size());
  // Well after the body, not at its last byte (the exact wait is the server side above).
  EXPECT_GE(saw.eofAfterMs, 500);
}

TEST_F(WritingConnection, DynamicRequestOnAServerWithoutItClosesAtTheLastByte) {
  configuration_.DynamicThrottleEnabled = false;
  Listen(false);
  StartPeer(false, "none", false, "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const Served s = Pump(Accept(), Response(body_), HTTPThrottleSettings(0, U8(""), {true, 0, 0, 0}));
  EXPECT_TRUE(s.closedWithLastWrite);
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstBody, body_.size());
  EXPECT_GE(saw.eofAfterMs, 0);
}

TEST_F(WritingConnection, AConnectionWaitingForItsBurstIsNotIdle) {
  // 1024 bytes per second: after the first 2048-byte burst the next is due two write time-outs later.
  Listen(false);
  StartPeer(false, "none", false, "GET /w HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Limits limits;
  limits.limit = 1024;
  const std::string body(3000, 'w');
  const Served s = Pump(Accept(), Response(body), HTTPThrottleSettings(), limits);
  EXPECT_TRUE(s.closedWithLastWrite);
  EXPECT_GE(s.closed - s.started, 2 * configuration_.WriteTimeOut - kSlack);
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstBody, body.size());
}

TEST_F(WritingConnection, BurstsAreDueFifteenMillisecondsEarlyOnSimulatedTime) {
  Listen(false);
  StartPeer(false, "none", false, "GET /s HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::shared_ptr<HTTPRequestParameters> record = Accept();
  TimeMark now = TimeMark::Now() + TimeInterval(3600000000LL);
  const TimeMark start = now;
  const std::string body(5000, 's');
  WritingHTTPConnection c(record, Response(body), configuration_, HTTPThrottleSettings(), logger_,
                          [&now] { return now; });
  const std::map<CopiedUString<UTF8>, unsigned long> groups;
  // 1024 bytes per second: a full burst of 2048 bytes owes two seconds.
  c.UpdateBandwidthThrottling(0, 0, 0.0, 1024, groups);
  ASSERT_TRUE(c.WantsWrite(now));
  ASSERT_TRUE(SelectWriteSocket(record->socket.Descriptor(), TimeInterval(5000000)));
  c.Write(now);
  EXPECT_EQ(c.BytesSent(), 2048u);
  const TimeMark due = c.Throttle().Throttle().TimeForBurst();
  EXPECT_EQ(due - now, 2 * TimeInterval::Second());

  // Waiting for the throttle is activity: the idle rule only counts from the last wait.
  now = start + TimeInterval(900000);
  c.CheckIdle(now);
  EXPECT_FALSE(c.IsClosed());
  now = start + TimeInterval(1800000);
  EXPECT_FALSE(c.WantsWrite(now));
  now = due - TimeInterval(15001);
  EXPECT_FALSE(c.WantsWrite(now));
  c.CheckIdle(now);
  EXPECT_FALSE(c.IsClosed());
  now = due - TimeInterval(15000);
  EXPECT_TRUE(c.WantsWrite(now));
  while (!c.IsClosed() && now - start < TimeInterval(60000000)) {
    if (c.WantsWrite(now) && SelectWriteSocket(record->socket.Descriptor(), TimeInterval(5000000)))
      c.Write(now);
    c.CheckIdle(now);
    now += TimeInterval(100000);
  }
  EXPECT_TRUE(c.IsClosed());
  EXPECT_EQ(c.BytesSent(), c.Throttle().Policy().BytesSent());
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstBody, body.size());
  EXPECT_GE(saw.eofAfterMs, 0);
}

TEST_F(WritingConnection, AFileCutShortEndsTheConnection) {
  TestSupport::WriteFileBytes(dir_ / "file", body_);
  Listen(false);
  StartPeer(false, "none", false, "GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  auto reader = std::make_unique<AsyncHTTPFileReader>(
      std::make_unique<FileReadingPath>(TestSupport::Loc(dir_ / "file"), false),
      std::pair<uint64_t, uint64_t>{0, ~uint64_t{0}}, Instant(0), HTTPResponse(), ConstData());
  Limits limits;
  limits.limit = 200000;
  bool cut = false;
  const Served s = Pump(Accept(), std::move(reader), HTTPThrottleSettings(), limits, [&](uint64_t) {
    if (!cut)
      cut = ::truncate((dir_ / "file").c_str(), 10000) == 0;
  });
  EXPECT_TRUE(cut);
  EXPECT_FALSE(s.kept);
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstStatus, "HTTP/1.1 200 OK");
  EXPECT_GE(saw.firstBody, 10000u);
  EXPECT_LT(saw.firstBody, body_.size());
  EXPECT_GE(saw.eofAfterMs, 0);
}

// No socket: the throttle limits are all this needs.
class ThrottleLimits : public ::testing::Test {
protected:
  struct Result {
    double maximum; // bytes per second
    double minimum;
    double target;
    bool decayingPaid;
    bool wantsRead;
  };

  Result Apply(bool serverDynamic, const HTTPThrottleSettings& settings, const Limits& limits,
               const std::map<CopiedUString<UTF8>, unsigned long>& groups = {}) {
    HTTPServerConfiguration configuration;
    configuration.SetDefaults();
    configuration.DynamicThrottleEnabled = serverDynamic;
    AutoSOCKET none;
    auto record = std::make_shared<HTTPRequestParameters>(
        ConnectedSocket(none, nullptr, TryUTextToIPAddress(U8("127.0.0.1")), false));
    RecordingLogger logger;
    WritingHTTPConnection c(record,
                            std::make_unique<AsyncHTTPResponseReader>(HTTPResponse(200, U8("x")), U8("")),
                            configuration, settings, logger);
    c.UpdateBandwidthThrottling(limits.maximum, limits.minimum, limits.target, limits.limit, groups);
    DynamicTransferThrottle& t = c.Throttle();
    return {t.Policy().MaximumBandwidth().BytesPerSecondValue(),
            t.TimeDebtThrottle().MinimumBandwidth().BytesPerSecondValue(), t.Policy().TargetLoad(),
            t.TimeDebtThrottle().DecayingDebtPaid(), c.WantsRead()};
  }
};

constexpr double kUnlimited = 18446744073709551615.0;

TEST_F(ThrottleLimits, FixedLimitFromTheServerShareAndTheRequest) {
  const std::map<CopiedUString<UTF8>, unsigned long> groups = {{CopiedUString<UTF8>(U8("g")), 4},
                                                               {CopiedUString<UTF8>(U8("h")), 1}};
  const struct {
    uint64_t share;
    HTTPThrottleSettings request;
    double expected;
  } cases[] = {
      {25600, HTTPThrottleSettings(), 25600},
      {0, HTTPThrottleSettings(), kUnlimited},
      {0, HTTPThrottleSettings(1048576, U8("g"), {}), 262144},
      {100000, HTTPThrottleSettings(1048576, U8("g"), {}), 100000},
      {0, HTTPThrottleSettings(1048576, U8("h"), {}), 1048576},
      {0, HTTPThrottleSettings(1048576, U8("unknown"), {}), 1048576},
      // A share of 1 byte per second, raised to the policy's floor.
      {0, HTTPThrottleSettings(3, U8("g"), {}), 102.4},
      {500, HTTPThrottleSettings(1000, U8(""), {}), 500},
      {5000, HTTPThrottleSettings(1000, U8(""), {}), 1000},
      // Below the least plausible bandwidth the policy keeps a tenth of it.
      {10, HTTPThrottleSettings(), 102.4},
      // Asked for the dynamic throttle where the server has none: the fixed limit, no back channel.
      {25600, HTTPThrottleSettings(0, U8(""), {true, 2000000, 1000, 50}), 25600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.share) + " " + std::to_string(c.request.bytesPerSecond) + " " +
                 Str(c.request.throttleGroup.Ref()));
    Limits limits;
    limits.limit = c.share;
    const Result r = Apply(false, c.request, limits, groups);
    EXPECT_DOUBLE_EQ(r.maximum, c.expected);
    EXPECT_FALSE(r.decayingPaid);
    EXPECT_FALSE(r.wantsRead);
    EXPECT_DOUBLE_EQ(r.target, 1.0);
  }
}

TEST_F(ThrottleLimits, DynamicLimitsFromTheServerAndTheRequest) {
  const struct {
    Limits server;
    DynamicThrottleSettings request;
    double maximum, minimum, target;
  } cases[] = {
      {{0, 0, 0, 0.0}, {true, 0, 0, 50}, kUnlimited, 0, 0.5},
      {{0, 0, 0, 0.3}, {true, 0, 0, 50}, kUnlimited, 0, 0.3},
      {{0, 0, 0, 0.7}, {true, 0, 0, 50}, kUnlimited, 0, 0.5},
      {{0, 0, 0, 1.5}, {true, 0, 0, 0}, kUnlimited, 0, 1.0},
      {{0, 0, 0, 0.0}, {true, 0, 0, 0}, kUnlimited, 0, 1.0},
      {{0, 0, 0, 0.0}, {true, 2000000, 1000, 0}, 2000000, 1000, 1.0},
      {{1000000, 5000, 0, 0.0}, {true, 2000000, 1000, 0}, 1000000, 1000, 1.0},
      {{3000000, 500, 0, 0.0}, {true, 2000000, 1000, 0}, 2000000, 500, 1.0},
      {{4096, 2048, 0, 0.25}, {true, 0, 0, 0}, 4096, 2048, 0.25},
      // The fixed limit gives way to the dynamic throttle.
      {{0, 0, 1000, 0.0}, {true, 0, 0, 0}, kUnlimited, 0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.server.maximum) + "/" + std::to_string(c.server.target) + " " +
                 std::to_string(c.request.maximumBytesPerSecond) + "/" +
                 std::to_string(c.request.percentage));
    const Result r = Apply(true, HTTPThrottleSettings(0, U8(""), c.request), c.server);
    EXPECT_DOUBLE_EQ(r.maximum, c.maximum);
    EXPECT_DOUBLE_EQ(r.minimum, c.minimum);
    EXPECT_DOUBLE_EQ(r.target, c.target);
    EXPECT_TRUE(r.decayingPaid);
    EXPECT_TRUE(r.wantsRead);
  }
}

} // namespace
