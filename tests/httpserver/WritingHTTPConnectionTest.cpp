/*
 * Drives a WritingHTTPConnection through whole answers and checks when it closes, whether its
 * socket stays usable and how fast it may send. The WritingConnection tests talk to a real peer
 * process: they listen, start the peer, accept its request, send the answer and then join the
 * peer, whose account is compared with the server side's. Two of them replace the clock with a
 * variable and call Write themselves, so that throttle waits of seconds take no real time. The
 * ThrottleLimits tests send nothing and read back the rates that follow from server and request
 * settings.
 */
#include <gtest/gtest.h>

#include "httpserver/WritingHTTPConnectionTestSupport.h"

namespace {

using namespace WritingHTTPConnectionTesting;

// GoogleTest takes ownership of the environment and sets it up before the first test runs; the
// initializer at namespace scope registers it ahead of RUN_ALL_TESTS.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

// Keeping the socket takes a GET without "close", which is matched regardless of case, and
// UseKeepAlive on the server. A POST is not kept even with an empty body. The cases share one
// listener, but each gets a new peer.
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
    // c.kept also decides whether the peer is started for a second exchange; after JoinPeer either
    // its second status or its end-of-stream time is checked.
    StartPeer(false, "none", c.kept, c.request);
    std::shared_ptr<HTTPRequestParameters> record = Accept();
    const Served s = Pump(record, Response(body_), HTTPThrottleSettings());
    EXPECT_EQ(s.kept, c.kept);
    EXPECT_TRUE(s.closedWithLastWrite);
    if (s.kept)
      AnswerTheNextRequest(*record);
    // After a kept round AnswerTheNextRequest has already moved the socket out of the record. The
    // reset lets go of whatever is still held before JoinPeer, which blocks until the peer has
    // ended.
    record->socket.Reset();
    const PeerSaw saw = JoinPeer();
    EXPECT_EQ(saw.firstStatus, "HTTP/1.1 200 OK");
    EXPECT_EQ(saw.firstBody, body_.size());
    if (c.kept)
      EXPECT_EQ(saw.second, "HTTP/1.1 200 OK");
    else
      EXPECT_GE(saw.eofAfterMs, 0);
  }
  // logger_ collects over all the cases, so the line has to appear at least once, not once per
  // closed connection.
  const auto debug = logger_.Lines("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Closing HTTP connection on 127.0.0.1"), debug.end());
}

TEST_F(WritingConnection, DynamicThrottleClosesOnceEveryByteIsAcknowledged) {
  configuration_.DynamicThrottleEnabled = true;
  // A floor under the rate: on a loaded machine late records can make the policy's estimate tiny and hold
  // the transfer for many seconds; the close rule is what is tested here, not the rate.
  const HTTPThrottleSettings dynamic(0, U8(""), DynamicThrottleSettings(true, 0, 0, 0));
  Limits floor;
  // At 4000000 bytes per second the 300000-byte body takes under 0.1 s, far below Pump's 20-second
  // deadline.
  floor.minimum = 4000000;
  // Plain has to come first: Listen(false) leaves an existing TLS context in place, and Accept
  // would hand it to the next socket.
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
    // The reports count body bytes only, while sent includes the response head, so arrived is
    // exactly 300000 and sent is larger.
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

// Without reports the connection cannot learn that the body has arrived, so the idle rule has to
// end it, no sooner than WriteTimeOut (one second here) after the reader finished. Both
// closedWithLastWrite and closedByBackChannel stay false on that path.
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

// The server's switch wins over the request's. With the same request settings as in the test
// before, nothing waits for an acknowledgement and the last write closes the connection.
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
  // These bytes do not fit into the first burst, and the second comes 2048 / 1024 = 2 seconds
  // later. With a WriteTimeOut of one second, counting that wait as idle would close the
  // connection halfway and leave closedWithLastWrite false. kSlack allows for the burst being
  // released slightly early.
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
  // TimeInterval counts microseconds, so simulated time starts an hour ahead of the real clock.
  // The lambda passed below refers to this variable, so the connection sees each change to it at
  // once.
  TimeMark now = TimeMark::Now() + TimeInterval(3600000000LL);
  const TimeMark start = now;
  const std::string body(5000, 's');
  WritingHTTPConnection c(record, Response(body), configuration_, HTTPThrottleSettings(), logger_,
                          [&now] { return now; });
  const std::map<CopiedUString<UTF8>, unsigned long> groups;
  // 1024 bytes per second: a full burst of 2048 bytes owes two seconds.
  c.UpdateBandwidthThrottling(0, 0, 0.0, 1024, groups);
  ASSERT_TRUE(c.WantsWrite(now));
  EXPECT_EQ(c.IdleSince(), start);
  // The kernel still runs on real time: this waits up to five real seconds until the socket can
  // take the write.
  ASSERT_TRUE(SelectWriteSocket(record->socket.Descriptor(), TimeInterval(5000000)));
  c.Write(now);
  EXPECT_EQ(c.BytesSent(), 2048u);
  const TimeMark due = c.Throttle().Throttle().TimeForBurst();
  EXPECT_EQ(due - now, 2 * TimeInterval::Second());
  // Idle only from the end of the wait, whether or not anyone asks in between.
  EXPECT_EQ(c.BurstDue(), due - WritingHTTPConnection::kBurstLead);
  EXPECT_EQ(c.IdleSince(), due - WritingHTTPConnection::kBurstLead);

  // Waiting for the throttle is activity: the idle rule only counts from the last wait.
  now = start + TimeInterval(900000);
  c.CheckIdle(now);
  EXPECT_FALSE(c.IsClosed());
  now = start + TimeInterval(1800000);
  EXPECT_FALSE(c.WantsWrite(now));
  // With due at start + 2 s, writing is refused at 1.984999 s and allowed at 1.985 s. The idle
  // check at the first of these points comes almost two time-outs after the last write and still
  // must not close.
  now = due - TimeInterval(15001);
  EXPECT_FALSE(c.WantsWrite(now));
  c.CheckIdle(now);
  EXPECT_FALSE(c.IsClosed());
  now = due - TimeInterval(15000);
  EXPECT_TRUE(c.WantsWrite(now));
  // Each turn advances 100 ms, well under the one-second time-out, so a burst that has come due is
  // written before CheckIdle can take the delay for idleness. The 5000 bytes need more than two
  // bursts of 2048; the bound of 60 simulated seconds ends the loop if the connection never
  // closes.
  while (!c.IsClosed() && now - start < TimeInterval(60000000)) {
    if (c.WantsWrite(now) && SelectWriteSocket(record->socket.Descriptor(), TimeInterval(5000000)))
      c.Write(now);
    c.CheckIdle(now);
    now += TimeInterval(100000);
  }
  EXPECT_TRUE(c.IsClosed());
  // The policy must have been told of every byte the connection sent, or its figures would rest on
  // a smaller amount.
  EXPECT_EQ(c.BytesSent(), c.Throttle().Policy().BytesSent());
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstBody, body.size());
  EXPECT_GE(saw.eofAfterMs, 0);
}

TEST_F(WritingConnection, AnUnlimitedAnswerIsThrottledFromALimitThatComesLater) {
  // Nothing limits the answer at first; the throttle of the limit that comes later starts with it.
  Listen(false);
  StartPeer(false, "none", false, "GET /u HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::shared_ptr<HTTPRequestParameters> record = Accept();
  TimeMark now = TimeMark::Now() + TimeInterval(3600000000LL);
  const TimeMark start = now;
  const std::string body(5000, 'u');
  WritingHTTPConnection c(record, Response(body), configuration_, HTTPThrottleSettings(), logger_,
                          [&now] { return now; });
  const std::map<CopiedUString<UTF8>, unsigned long> groups;
  // A limit of 0 means none: writing is allowed at once, and BurstDue gives the default TimeMark
  // because no burst is being waited for.
  c.UpdateBandwidthThrottling(0, 0, 0.0, 0, groups);
  EXPECT_TRUE(c.WantsWrite(now));
  EXPECT_EQ(c.BurstDue(), TimeMark());

  // Five seconds pass before the limit arrives, and the debt is measured from then: 2048 bytes
  // written at start + 5 s make the next burst due at start + 7 s. Measured from the start it
  // would be due at start + 2 s, already past, and the limit would hold nothing back.
  now += TimeInterval(5000000);
  c.UpdateBandwidthThrottling(0, 0, 0.0, 1024, groups);
  ASSERT_TRUE(c.WantsWrite(now));
  ASSERT_TRUE(SelectWriteSocket(record->socket.Descriptor(), TimeInterval(5000000)));
  c.Write(now);
  EXPECT_EQ(c.BytesSent(), 2048u);
  EXPECT_EQ(c.Throttle().Throttle().TimeForBurst() - now, 2 * TimeInterval::Second());
  EXPECT_FALSE(c.WantsWrite(now + TimeInterval::Second()));
  // CheckIdle is not called in this loop, so the close has to come out of the writing itself.
  while (!c.IsClosed() && now - start < TimeInterval(60000000)) {
    if (c.WantsWrite(now) && SelectWriteSocket(record->socket.Descriptor(), TimeInterval(5000000)))
      c.Write(now);
    now += TimeInterval(100000);
  }
  EXPECT_TRUE(c.IsClosed());
  EXPECT_EQ(c.BytesSent(), c.Throttle().Policy().BytesSent());
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstBody, body.size());
}

// A GET like this normally keeps its socket. Once the file ends early the answer cannot be
// completed, and a later response on the same socket could be taken for the rest of this body, so
// the connection has to end instead.
TEST_F(WritingConnection, AFileCutShortEndsTheConnection) {
  TestSupport::WriteFileBytes(dir_ / "file", body_);
  Listen(false);
  StartPeer(false, "none", false, "GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  auto reader = std::make_unique<AsyncHTTPFileReader>(
      std::make_unique<FileReadingPath>(TestSupport::Loc(dir_ / "file"), false),
      std::pair<uint64_t, uint64_t>{0, ~uint64_t{0}}, Instant(0), HTTPResponse(), ConstData());
  Limits limits;
  // The cut has to happen while part of the file is still unread, so the answer is limited rather
  // than sent at full speed.
  limits.limit = 200000;
  bool cut = false;
  // Runs after each write and shrinks the file from 300000 to 10000 bytes. cut becomes true only
  // if truncate succeeds, so it is done once, and a failure is tried again after the next write.
  const Served s = Pump(Accept(), std::move(reader), HTTPThrottleSettings(), limits, [&](uint64_t) {
    if (!cut)
      cut = ::truncate((dir_ / "file").c_str(), 10000) == 0;
  });
  EXPECT_TRUE(cut);
  EXPECT_FALSE(s.kept);
  const PeerSaw saw = JoinPeer();
  EXPECT_EQ(saw.firstStatus, "HTTP/1.1 200 OK");
  // Bytes read before the cut may lie beyond the new end of the file, hence a range and not
  // exactly 10000.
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
    // Whether the connection wants input, which under the dynamic throttle is the back channel for
    // the peer's reports.
    bool wantsRead;
  };

  // Builds a connection around an empty socket, applies the limits once and returns the rates in
  // force. Neither Read nor Write is called, so no open descriptor is needed. The dynamic throttle
  // takes both serverDynamic and the flag in the request's settings.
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

// The largest 64-bit unsigned value. As a double it rounds to 2^64, just as a converted uint64_t
// maximum does, so the two compare equal.
constexpr double kUnlimited = 18446744073709551615.0;

TEST_F(ThrottleLimits, FixedLimitFromTheServerShareAndTheRequest) {
  // The result is the smaller of the server's share and the request's rate, 0 meaning no limit.
  // The request's rate is first divided by its group's count and then raised to at least 1024:
  // 1048576 in g gives 1048576 / 4 = 262144, and 4000 / 4 = 1000 becomes 1024. A group missing
  // from the map leaves the rate undivided.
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
      // What a client asks for, alone or as its group's share, is at least 1 KiB/s; the server's share stays
      // as it is.
      {0, HTTPThrottleSettings(1, U8(""), {}), 1024},
      {0, HTTPThrottleSettings(3, U8("g"), {}), 1024},
      {0, HTTPThrottleSettings(4000, U8("g"), {}), 1024},
      {500, HTTPThrottleSettings(1000, U8(""), {}), 500},
      {5000, HTTPThrottleSettings(1000, U8(""), {}), 1024},
      {5000, HTTPThrottleSettings(2000, U8(""), {}), 2000},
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
  // Each value is the smaller of what server and request set, 0 meaning not set. For the minimum
  // the floor follows: 5000 against 1000 ends at 1024, 5000 against 3000 at 3000. The target
  // compares the server's fraction with percentage / 100 and is at most 1.0, so 0.7 against 50
  // gives 0.5.
  const struct {
    // The initializers follow the member order maximum, minimum, limit, target, so the third
    // number is the fixed limit. The request gives its flag, then maximum, minimum and percentage.
    Limits server;
    DynamicThrottleSettings request;
    double maximum, minimum, target;
  } cases[] = {
      // The dynamic throttle keeps at least 1 KiB/s, whatever the client reports or asks for.
      {{0, 0, 0, 0.0}, {true, 0, 0, 50}, kUnlimited, 1024, 0.5},
      {{0, 0, 0, 0.3}, {true, 0, 0, 50}, kUnlimited, 1024, 0.3},
      {{0, 0, 0, 0.7}, {true, 0, 0, 50}, kUnlimited, 1024, 0.5},
      {{0, 0, 0, 1.5}, {true, 0, 0, 0}, kUnlimited, 1024, 1.0},
      {{0, 0, 0, 0.0}, {true, 0, 0, 0}, kUnlimited, 1024, 1.0},
      {{0, 0, 0, 0.0}, {true, 2000000, 1000, 0}, 2000000, 1024, 1.0},
      {{0, 0, 0, 0.0}, {true, 1, 1, 0}, 1024, 1024, 1.0},
      {{0, 0, 0, 0.0}, {true, 0, 0, 1}, kUnlimited, 1024, 0.01},
      {{1000000, 5000, 0, 0.0}, {true, 2000000, 1000, 0}, 1000000, 1024, 1.0},
      {{1000000, 5000, 0, 0.0}, {true, 2000000, 3000, 0}, 1000000, 3000, 1.0},
      {{3000000, 500, 0, 0.0}, {true, 2000000, 1000, 0}, 2000000, 1024, 1.0},
      {{4096, 2048, 0, 0.25}, {true, 0, 0, 0}, 4096, 2048, 0.25},
      // The server's own maximum below 1 KiB/s stays, and bounds the least rate.
      {{500, 0, 0, 0.0}, {true, 0, 0, 0}, 500, 500, 1.0},
      // The fixed limit gives way to the dynamic throttle.
      {{0, 0, 1000, 0.0}, {true, 0, 0, 0}, kUnlimited, 1024, 1.0},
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
