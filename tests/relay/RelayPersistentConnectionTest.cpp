/*
 * Drives the relay's persistent connection against test parents whose behaviour is scripted in the
 * query of their URL. A test first puts the settings and the parent URL in place, then builds a
 * Running, whose constructor starts the task, and then waits with a deadline for log lines or for
 * requests the parent has recorded. Log lines are counted from a mark, so a case in a loop does
 * not see the lines of the case before it. The requester, the connection and the test share one
 * stop event; setting it ends a reading handler or a pending attempt.
 */
#include "relay/RelayPersistentConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/LogFile.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "relay/PersistentParentSupport.h"
#include "relay/PersistentRelayMessage.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "support/TestSupport.h"
#include "tasks/TaskScheduler.h"

namespace {

using namespace ParentRequestTesting;
using PersistentTesting::PersistentParent;
using PersistentTesting::WaitUntil;

// GoogleTest owns the environment once it is added, so nothing here deletes it. The static
// initializer registers it before the tests run.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

using TestSupport::OpenDescriptors;

// Counts lines, not occurrences: a line that holds part twice counts once.
std::size_t Count(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The index of the first line at or after from that holds part; lines.size() when none.
std::size_t Find(const std::vector<std::string>& lines, const std::string& part, std::size_t from = 0) {
  // A from at or past the end skips the loop and yields lines.size() again, so the result of a
  // failed search, even plus one, can be passed on as the next start.
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos)
      return i;
  return lines.size();
}

class RelayPersistentConnectionTest : public ParentRequestTest {
protected:
  // The settings have to be in place before a Running is built, because its constructor starts the
  // task that uses them.
  void SetUp() override {
    ParentRequestTest::SetUp();
    LogManager::The().AddWriter(&log_);
    SetSetting("QRNRelay", "PersistentConnection", "OpenParent", "1");
    // One second between attempts lets the tests see a second or third request within deadlines of
    // a few seconds.
    SetSetting("QRNRelay", "PersistentConnection", "RetryIntervalSeconds", "1");
  }
  // The sink goes first because it may hold references to locals of the test body, which are gone
  // by now. The writer was registered by address, so it has to be removed before log_ is
  // destroyed.
  void TearDown() override {
    SetPersistentNotificationSink(nullptr);
    LogManager::The().RemoveWriter(&log_);
    ParentRequestTest::TearDown();
  }

  // The requester and the persistent connection with its task running, as the relay has them.
  struct Running {
    // The clock is a parameter so that a test can script the times the handlers see; by default
    // they read the real time.
    Running(const ThrottleSettingsSource& throttle, const TLS12Requirement& masthead, uint64_t id,
            UnixPlatform::Event& stop, std::function<Instant()> clock = &Instant::Now)
        : stop_(stop), requester(throttle, masthead, stop),
          connection(requester, id, stop, std::move(clock)) {
      // Both tasks are handed to the scheduler before it starts.
      requester.ScheduleTasks(tasks);
      connection.ScheduleTasks(tasks);
      tasks.Start();
    }
    // The event is set before Stop so that a task waiting on the parent can return instead of
    // holding Stop up. The event stays set afterwards, which is why tests that build a Running in
    // a loop give each one a fresh event.
    ~Running() {
      stop_.SetEvent();
      tasks.Stop();
    }
    // The order of these members matters. They are destroyed from the last to the first: the
    // scheduler, then the connection, then the requester the connection was built on, and logging
    // after them.
    UnixPlatform::Event& stop_;
    LogWriterThread logging;
    RelayHTTPRequester requester;
    RelayPersistentConnection connection;
    TaskScheduler tasks;
  };

  // The lines since the mark.
  std::vector<std::string> Lines() const {
    // Works on a copy, since other threads may add lines meanwhile. The min keeps the start inside
    // the copy: with a mark of 5 and 3 lines the result is empty.
    std::vector<std::string> all = log_.Lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())),
                                    all.end());
  }
  // At least so many times, not exactly: it serves as a wait condition, and more lines may arrive
  // between two polls.
  bool Logged(const std::string& part, std::size_t times = 1) const { return Count(Lines(), part) >= times; }

  const std::string certificate_ = pki_.serverCertificate;
  const std::string key_ = pki_.serverKey;
  // Keeps the lines of these two channels; the tests find them with the channel name in front, as
  // in "critical:Missing heartbeat".
  TestSupport::RecordingLogWriter log_{{"debug", "critical"}};
  // Stays 0 in tests with a single run; loops set it to the current number of lines before they
  // start the next case.
  std::size_t mark_ = 0;
};

TEST_F(RelayPersistentConnectionTest, ConnectsOverHttpsAndReadsHeartbeatsAndNotifications) {
  const PersistentParent parent(certificate_, key_);
  // The agent names an http parent; the persistent request goes as https all the same.
  SetParent(parent.Url("/p?hb=60&early=1&do=hb1,n,bad,hb"));
  // The first notification meets no sink; then a sink that takes zlib streams only.
  SetPersistentNotificationSink(nullptr);
  Running running(throttle_, tls12_, 4711, stop_);
  // The script yields three heartbeats: the early one, hb1 and the last hb. Both notifications lie
  // between the second and the third, so once the third is logged the two notifications have been
  // handled as well.
  ASSERT_TRUE(WaitUntil([&] { return Logged("Heartbeat received on persistent connection", 2); }, 10));
  ASSERT_TRUE(WaitUntil([&] { return Logged("Heartbeat received on persistent connection", 3); }, 10));

  const std::vector<std::string> requests = parent.Requests();
  // A single request shows that the connection held through both failed notifications; a dropped
  // one would have been asked for again.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  const std::size_t a = r.find("x-qrn-persistent-connection: 1");
  const std::size_t b = r.find("x-qrn-persistent-header: 1");
  const std::size_t c = r.find("x-qrn-persistentrelay-header: 1");
  const std::size_t d = r.find("x-kelvar-itclient-computerid: 4711");
  ASSERT_NE(a, std::string::npos) << r;
  // The fields must come in this order. As npos is the largest value, the chain together with the
  // last term also proves that none of the four is missing.
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << r;
  // rfind with position 0 looks at the start only, so this is a "starts with" test.
  EXPECT_EQ(r.rfind("request /p?hb=60", 0), 0u) << r;

  const std::vector<std::string> lines = Lines();
  // Same host, port and path as the agent's URL, with the scheme the relay really uses; the log
  // lines carry this form.
  const std::string https = parent.Url("/p?hb=60&early=1&do=hb1,n,bad,hb", "https");
  const std::size_t opened = Find(lines, "critical:Relay persistent connection with " + https +
                                             " opened (heartbeat frequency to 60 seconds)");
  ASSERT_LT(opened, lines.size());
  const std::size_t requested = Find(lines, "debug:Request Relay persistent connection to " + https);
  EXPECT_LT(requested, opened);
  // The frame that came in the same write as the head, then the one sent a byte per record. The handler's
  // thread reads from its start, so its first line may come before the "opened" line of the task's thread.
  const std::size_t first = Find(lines, "debug:Heartbeat received on persistent connection", requested);
  // Searching from first + 1 keeps the same line from being found twice.
  const std::size_t second = Find(lines, "debug:Heartbeat received on persistent connection", first + 1);
  ASSERT_LT(second, lines.size());
  const std::size_t notified = Find(lines, "debug:Notification received on persistent connection", second);
  ASSERT_LT(notified, lines.size());
  // One for n and one for bad: without a sink, a good body fails just as a bad one does.
  EXPECT_EQ(
      Count(lines,
            "critical:An error occurred handling notification message: PersistentNotificationSinkUnset"),
      2u);
  EXPECT_EQ(Count(lines, "Persistent Handler error"), 0u);
  // The handler is still reading, so an error in handling a notification is not an error of the
  // connection.
  EXPECT_EQ(running.connection.ReadingPersistentHandlers(), 1u);
}

// The script sends a good notification, a bad one and then a heartbeat. The heartbeat can be
// logged only if the sink's exception did not end the handler.
TEST_F(RelayPersistentConnectionTest, TheSinkGetsTheBodyAndItsFailureKeepsTheConnection) {
  const PersistentParent parent(certificate_, key_);
  SetParent(parent.Url("/p?hb=0&do=n,bad,hb"));
  // Declared before running, so they are destroyed after it and outlive the thread that calls the
  // sink.
  std::vector<std::string> bodies;
  std::mutex mutex;
  SetPersistentNotificationSink([&](const PersistentRelayNotification& n) {
    // What the incoming queue would find: a zlib stream starts with 0x78.
    if (n.body.empty() || static_cast<unsigned char>(n.body[0]) != 0x78)
      throw std::runtime_error("not a zlib stream");
    // The sink runs on another thread than the test body, so both sides take the mutex.
    std::scoped_lock lock(mutex);
    bodies.push_back(n.body);
  });
  Running running(throttle_, tls12_, 4711, stop_);
  ASSERT_TRUE(WaitUntil([&] { return Logged("Heartbeat received on persistent connection"); }, 10));
  const std::vector<std::string> lines = Lines();
  // Heartbeat 0: never a missed beat.
  EXPECT_EQ(Count(lines, "opened (heartbeat frequency to 0 seconds)"), 1u);
  // The text of the sink's exception ends up in the log line, which tells this failure apart from
  // the missing sink.
  EXPECT_EQ(Count(lines, "critical:An error occurred handling notification message: not a zlib stream"), 1u);
  std::scoped_lock lock(mutex);
  ASSERT_EQ(bodies.size(), 1u);
  // More than the two bytes of a zlib header, so compressed data came along with it.
  EXPECT_GT(bodies[0].size(), 2u);
}

// Each case sends one good heartbeat and then breaks the connection in its own way. The relay has
// to log the reason, close its side and send the request again.
TEST_F(RelayPersistentConnectionTest, ABadFrameClosesTheConnectionAndTheRelayAsksAgain) {
  struct Case {
    const char* steps;
    const char* reason;
  };
  // The reason is matched as the start of the text after "Persistent Handler error: ", so an empty
  // reason accepts whatever text follows.
  const Case cases[] = {
      {"i2", "Requirement failure at PersistentRelayMessage.cpp"},
      {"im1", "Requirement failure at PersistentRelayMessage.cpp"},
      {"big", "PersistentRelayMessageTooLong"},
      // The parent's TCP close, without a TLS close: the reason is the library's.
      {"w0.5,close", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    // Taken before the Running exists, so that no line of this case is lost and none of the
    // previous case is counted.
    mark_ = log_.Lines().size();
    const PersistentParent parent(certificate_, key_);
    SetParent(parent.Url(std::string("/p?hb=0&do=hb,") + c.steps));
    // The fixture's event would still be set after the first case and would stop the next Running
    // at once.
    UnixPlatform::Event stop;
    Running running(throttle_, tls12_, 4711, stop);
    ASSERT_TRUE(WaitUntil([&] { return parent.Requests().size() >= 2; }, 10));
    // The parent can record the second request before the line about it has reached the writer, so
    // the log is waited for separately.
    ASSERT_TRUE(WaitUntil([&] { return Logged("debug:Request Relay persistent connection to", 2); }, 5));
    const std::vector<std::string> lines = Lines();
    const std::size_t error = Find(lines, std::string("critical:Persistent Handler error: ") + c.reason);
    ASSERT_LT(error, lines.size());
    EXPECT_NE(lines[error].find(". Connection closed"), std::string::npos) << lines[error];
    // The good heartbeat comes before the error, so the frame after it is what failed and not the
    // opening of the connection.
    EXPECT_LT(Find(lines, "debug:Heartbeat received on persistent connection"), error);
    // The search starts at the error, so it finds the repeated request and not the first one.
    EXPECT_LT(Find(lines, "debug:Request Relay persistent connection to", error), lines.size());
    // The relay closed its side of the first connection.
    EXPECT_TRUE(WaitUntil([&] { return !parent.Ends().empty(); }, 5));
  }
}

// The handlers' clock: the first reading (the first handler's start) is the first time, each later one the
// next time of the list, then the last for ever. Which thread (kernel thread ID: never reused while the test
// runs) read how often is kept.
class ScriptedClock {
public:
  explicit ScriptedClock(std::vector<Instant> times) : times_(std::move(times)) {}
  Instant operator()() {
    std::scoped_lock lock(mutex_);
    ++reads_[::gettid()];
    // A thread is entered when it differs from the last reader. Threads that take turns appear
    // repeatedly, but the second entry remains the first thread other than the starting one.
    if (order_.empty() || order_.back() != ::gettid())
      order_.push_back(::gettid());
    // next_ keeps growing while the index stops at the last entry: with 7 times, the eighth
    // reading has next_ at 7 and gets index 6 again.
    return times_[std::min(next_++, times_.size() - 1)];
  }
  // How often the first thread after the starting one read.
  std::size_t FirstHandlerReads() {
    std::scoped_lock lock(mutex_);
    // With fewer than two entries no handler has read yet, and order_[1] would be out of range.
    return order_.size() < 2 ? 0 : reads_[order_[1]];
  }

private:
  std::mutex mutex_;
  std::vector<Instant> times_;
  std::size_t next_ = 0;
  std::map<pid_t, std::size_t> reads_;
  std::vector<pid_t> order_;
};

// Uses a scripted clock, so the limits are tested to the microsecond without waiting out the 24
// seconds.
TEST_F(RelayPersistentConnectionTest, MissingHeartbeatsCloseTheConnectionAtTheFourthOverdueCheck) {
  // With a heartbeat every second a check is overdue 6 s after the last beat or overdue check. The first
  // handler's checks see these times: not yet overdue, then three overdue checks that pass, not yet
  // overdue, and the fourth overdue check, which closes.
  const Instant start = Instant::FromSeconds(1700000000);
  // Counts in microseconds, so 5999999 is one microsecond short of the 6 s limit and 23999999 is
  // the same distance short of 18 s + 6 s.
  const auto at = [&](int64_t microseconds) { return start + TimeInterval(microseconds); };
  const std::vector<Instant> times = {start,        at(5999999),  at(6000000), at(12000000),
                                      at(18000000), at(23999999), at(24000000)};
  // Notifications every 2 s but no heartbeat; and a parent that sends nothing at all.
  for (const char* steps : {"*,w2,n", ""}) {
    SCOPED_TRACE(steps);
    mark_ = log_.Lines().size();
    const PersistentParent parent(certificate_, key_);
    SetParent(parent.Url(std::string("/p?hb=1&do=") + steps));
    UnixPlatform::Event stop;
    // Shared, because std::function needs something it can copy and a clock with a mutex is not
    // copyable. Copies of the lambda then use the same counts, which the test reads below.
    auto clock = std::make_shared<ScriptedClock>(times);
    Running running(throttle_, tls12_, 4711, stop, [clock] { return (*clock)(); });
    ASSERT_TRUE(WaitUntil([&] { return Logged("critical:Missing heartbeat on persistent connection"); }, 40));
    ASSERT_TRUE(WaitUntil([&] { return parent.Requests().size() >= 2; }, 5));
    ASSERT_TRUE(WaitUntil([&] { return Logged("critical:Persistent Handler error: "); }, 5));
    // Every check of the first handler took one reading: the close came at the last time, not before.
    EXPECT_EQ(clock->FirstHandlerReads(), times.size() - 1);
    const std::vector<std::string> lines = Lines();
    // The second connection adds no such line: its handler starts at the last scripted time and
    // keeps reading that time, so for it no time passes.
    EXPECT_EQ(Count(lines, "critical:Missing heartbeat on persistent connection"), 1u);
    const std::size_t missing = Find(lines, "critical:Missing heartbeat on persistent connection");
    // The overdue check logs first and the closed socket then ends the handler, so the error line
    // must follow the missing heartbeat.
    EXPECT_LT(Find(lines, "critical:Persistent Handler error: SocketClosedError. Connection closed", missing),
              lines.size());
  }
}

// The limit counts retries, not attempts: limit 4 with status 503 gives 1 + 4 = 5 requests, and
// limit 0 gives 1. Status 404 ends after the first request although the limit is 4.
TEST_F(RelayPersistentConnectionTest, FailedAttemptsAreRetriedUpToTheLimit) {
  struct Case {
    const char* query;
    const char* limit;
    std::size_t attempts;
  };
  const Case cases[] = {{"/p?s=503", "4", 5}, {"/p?s=404", "4", 1}, {"/p?s=503", "0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " limit " + c.limit);
    mark_ = log_.Lines().size();
    SetSetting("QRNRelay", "PersistentConnection", "RetryLimit", c.limit);
    const PersistentParent parent(certificate_, key_);
    SetParent(parent.Url(c.query));
    UnixPlatform::Event stop;
    Running running(throttle_, tls12_, 4711, stop);
    // Five attempts have four waits of one second between them, so 5 + 5 = 10 seconds leave room;
    // the single attempts get 6.
    ASSERT_TRUE(WaitUntil([&] { return Logged("debug:Stopping to request Relay persistent connection"); },
                          c.attempts + 5));
    // Nothing more comes after giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The sleep was longer than the retry interval of one second, so a further attempt would show
    // up in this count.
    EXPECT_EQ(parent.Requests().size(), c.attempts);
    const std::vector<std::string> lines = Lines();
    const std::string https = parent.Url(c.query, "https");
    EXPECT_EQ(
        Count(lines, "critical:Failed to open Relay persistent connection with " + https + " - Error: "),
        c.attempts);
    // Picks the case with retries. The first request carries no attempt number, so five requests
    // are numbered 1 to 4 and no "Attempt 5" may appear.
    if (c.attempts == 5) {
      EXPECT_EQ(Count(lines, "Error: Service Unavailable"), 5u);
      for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(Count(lines, "debug:Request Relay persistent connection to " + https + " - Attempt " +
                                   std::to_string(n)),
                  1u);
      EXPECT_EQ(Count(lines, " - Attempt 5"), 0u);
    }
  }
}

TEST_F(RelayPersistentConnectionTest, AClosedPortCountsAsAFailedAttempt) {
  SetSetting("QRNRelay", "PersistentConnection", "RetryLimit", "1");
  int port = 0;
  {
    // Borrows a port that was free a moment ago: the parent binds it and is destroyed at the end
    // of the block, so nobody listens there when the relay connects.
    const PersistentParent gone(certificate_, key_);
    port = gone.Port();
  }
  SetParent("http://127.0.0.1:" + std::to_string(port) + "/p");
  Running running(throttle_, tls12_, 4711, stop_);
  ASSERT_TRUE(WaitUntil([&] { return Logged("debug:Stopping to request Relay persistent connection"); }, 10));
  const std::vector<std::string> lines = Lines();
  // Limit 1 gives the first attempt and one retry, hence two lines. Without an answer from a
  // parent the relay logs this text, not the "Failed to open" line of a refused request.
  EXPECT_EQ(
      Count(lines,
            "critical:An error occurred while opening a relay persistent connection to https://127.0.0.1:" +
                std::to_string(port) + "/p: "),
      2u);
}

// The first connection sends a heartbeat every second and stays open. The second closes after 3
// seconds, which leaves time to see both handlers reading and then makes the relay ask again.
TEST_F(RelayPersistentConnectionTest, ARequestWhileConnectedStartsANewHandlerAndTheOldOneReadsOn) {
  const PersistentParent parent(certificate_, key_);
  SetParent(parent.Url("/first?hb=0&do=*,w1,hb"));
  Running running(throttle_, tls12_, 4711, stop_);
  ASSERT_TRUE(WaitUntil([&] { return Logged("Heartbeat received on persistent connection"); }, 10));
  // Called while the first handler reads. ID 99 differs from the relay's own 4711, so the recorded
  // requests show whose request was sent.
  running.connection.OpenRelayPersistentConnection(URL(Ref(parent.Url("/second?hb=0&do=w3,close"))), 99);
  ASSERT_TRUE(WaitUntil([&] { return parent.Requests().size() == 2; }, 10));
  EXPECT_NE(parent.Requests()[1].find("x-kelvar-itclient-computerid: 99"), std::string::npos);
  EXPECT_EQ(parent.Requests()[1].rfind("request /second", 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return running.connection.ReadingPersistentHandlers() == 2; }, 5));
  EXPECT_TRUE(WaitUntil(
      [&] { return Logged("debug:OpenPersistentConnection request received from client ID = 99"); }, 5));
  // The second connection ends: the relay asks again with the request it made last.
  ASSERT_TRUE(WaitUntil([&] { return parent.Requests().size() == 3; }, 10));
  // The repeat goes to /second with ID 99 and not back to the agent's parent, so the latest
  // request replaces the earlier one for retries.
  EXPECT_EQ(parent.Requests()[2].rfind("request /second", 0), 0u);
  EXPECT_NE(parent.Requests()[2].find("x-kelvar-itclient-computerid: 99"), std::string::npos);
  // The first connection was never closed by the relay meanwhile.
  for (const std::string& end : parent.Ends())
    EXPECT_EQ(end.find("/first"), std::string::npos) << end;
}

// The setting blocks both ways to a request: the one the task would make at its start and the one
// asked for directly.
TEST_F(RelayPersistentConnectionTest, WithoutOpenParentNothingIsAsked) {
  SetSetting("QRNRelay", "PersistentConnection", "OpenParent", "0");
  const PersistentParent parent(certificate_, key_);
  SetParent(parent.Url("/p"));
  Running running(throttle_, tls12_, 4711, stop_);
  running.connection.OpenRelayPersistentConnection(URL(Ref(parent.Url("/p"))), 99);
  // Two retry intervals, enough for a request to show if one were made.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(parent.Requests().empty());
}

// The count is taken before the parent exists and again after both the relay and the parent are
// gone, so a descriptor left open by either raises the second count.
TEST_F(RelayPersistentConnectionTest, TheStopEndsTheHandlerAndClosesItsDescriptorOnce) {
  const std::size_t before = OpenDescriptors();
  {
    const PersistentParent parent(certificate_, key_);
    SetParent(parent.Url("/p?hb=0&do=hb"));
    {
      Running running(throttle_, tls12_, 4711, stop_);
      ASSERT_TRUE(WaitUntil([&] { return Logged("Heartbeat received on persistent connection"); }, 10));
      // Set by the test while the scheduler still runs, so the handler has to end through the
      // event itself and not through the destructor of Running.
      stop_.SetEvent();
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitUntil([&] { return running.connection.ReadingPersistentHandlers() == 0; }, 3));
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
      EXPECT_TRUE(WaitUntil([&] { return !parent.Ends().empty(); }, 3));
    }
    // Read after Running is gone; the stop takes the same closing path as an error and logs one
    // line.
    EXPECT_EQ(Count(Lines(), "critical:Persistent Handler error: NoMoreData. Connection closed"), 1u);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// The parent stalls much longer than the deadlines below, so the attempt can end in time only
// through the event.
TEST_F(RelayPersistentConnectionTest, AStopDuringAnAttemptEndsItWith500AndTheTaskReturns) {
  const PersistentParent parent(certificate_, key_);
  SetParent(parent.Url("/p?stall=30"));
  Running running(throttle_, tls12_, 4711, stop_);
  ASSERT_TRUE(WaitUntil([&] { return parent.Requests().size() == 1; }, 10));
  const auto start = std::chrono::steady_clock::now();
  stop_.SetEvent();
  ASSERT_TRUE(WaitUntil(
      [&] { return Logged("critical:An error occurred while opening a relay persistent connection"); }, 5));
  // The destructor of Running calls Stop a second time, so Stop has to bear being called twice.
  running.tasks.Stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  // The ended attempt must not lead to a retry, although one second after it would fit into the
  // time.
  EXPECT_EQ(parent.Requests().size(), 1u);
}

// A deadline of so many seconds on an idle machine, longer on a loaded one.
double ScaledSeconds(int seconds) {
  return std::chrono::duration<double>(TestSupport::Scaled(std::chrono::seconds(seconds))).count();
}

// The URL with user information put in after the scheme.
std::string WithUser(const std::string& url, const std::string& password) {
  const std::size_t authority = url.find("://") + 3;
  return url.substr(0, authority) + "relay:" + password + "@" + url.substr(authority);
}

TEST_F(RelayPersistentConnectionTest, TheParentsPasswordReachesNoLogFile) {
  const std::string password = "Pw4Parent9";
  SetSetting("QRNRelay", "Log", "Verbose", "1");
  // No retries, so the refused and the closed case end after one attempt.
  SetSetting("QRNRelay", "PersistentConnection", "RetryLimit", "0");
  const PersistentParent parent(certificate_, key_);
  const ParentPeer peer(pki_.serverCertificate, pki_.serverKey, "-");
  int closed = 0;
  {
    const PersistentParent gone(certificate_, key_);
    closed = gone.Port();
  }
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(closed) + "/p";
  // Lives outside the next block, because the files are read after the writer that fills them is
  // gone.
  TestSupport::TempDir logs;
  {
    // The updater is declared before the link built on it, so the link goes first at the end of
    // the block.
    LogFileStatusUpdater updater(Ref(logs / "QRNRelay.log"), 0, 10);
    LogWriterLink link(Create<LogFileStatusUpdaterLogWriter, LogFileStatusUpdater>(updater));
    // Opened, refused, and no parent there: each attempt's lines.
    for (const std::string& url : {parent.Url("/p?hb=60&do=hb"), parent.Url("/p?s=503"), closedUrl}) {
      SCOPED_TRACE(url);
      mark_ = log_.Lines().size();
      SetParent(WithUser(url, password));
      UnixPlatform::Event stop;
      Running running(throttle_, tls12_, 4711, stop);
      // An attempt ends in one of two ways here, opened or given up; either means its lines have
      // been logged.
      ASSERT_TRUE(
          WaitUntil([&] { return Logged("debug:Stopping to request") || Logged(" opened (heartbeat"); },
                    ScaledSeconds(10)));
    }
    // The requester's own requests to the parent, over http and https.
    SetParent(WithUser(peer.Url(""), password));
    const RelayHTTPRequester requester(throttle_, tls12_, stop_);
    LogWriterThread logging;
    for (const char* scheme : {"http", "https"})
      EXPECT_EQ(Get(requester, WithUser(peer.Url("/g/x", scheme), password)).status, 200) << scheme;
  }
  std::string all;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs.Path())) {
    all += TestSupport::ReadFileBytes(entry.path().string());
    ++files;
  }
  // Without a file, the search for the password would pass on an empty text. The list of expected
  // lines below serves the same end: it proves that the lines which could have held the password
  // were written.
  EXPECT_GE(files, 1u);
  EXPECT_EQ(all.find(password), std::string::npos) << all;
  // What the lines show instead.
  for (const std::string& shown :
       {"Request Relay persistent connection to " + parent.Url("/p?hb=60&do=hb", "https"),
        "Relay persistent connection with " + parent.Url("/p?hb=60&do=hb", "https") + " opened",
        "Failed to open Relay persistent connection with " + parent.Url("/p?s=503", "https") + " - Error: ",
        "An error occurred while opening a relay persistent connection to https://127.0.0.1:" +
            std::to_string(closed) + "/p: ",
        "Entering GET " + parent.Url("/p?s=503", "https"), "Exiting GET " + peer.Url("/g/x"),
        "Enabling Host verification for connection with url " + peer.Url("/g/x", "https")})
    EXPECT_NE(all.find(shown), std::string::npos) << shown << "\n" << all;
}

// A parent whose persistent connections are off serves the request by its path: 200, and a body.
TEST_F(RelayPersistentConnectionTest, AnAnswerWithoutTheHeartbeatFieldIsNoConnectionAndWaitsForTheInterval) {
  SetSetting("QRNRelay", "PersistentConnection", "RetryLimit", "1");
  const PersistentParent parent(certificate_, key_);
  // A body whose first bytes are no message index.
  SetParent(parent.Url("/cgi-bin/kventerprise/clientregister.exe?do=*,i2,w0.2"));
  Running running(throttle_, tls12_, 4711, stop_);
  ASSERT_TRUE(WaitUntil([&] { return Logged("debug:Stopping to request Relay persistent connection"); },
                        ScaledSeconds(10)));
  // The task returned: no handler or request wakes it.
  EXPECT_EQ(parent.Requests().size(), 2u);
  EXPECT_EQ(running.connection.ReadingPersistentHandlers(), 0u);
  const std::vector<std::string> lines = Lines();
  const std::string https = parent.Url("/cgi-bin/kventerprise/clientregister.exe?do=*,i2,w0.2", "https");
  EXPECT_EQ(Count(lines, "critical:Failed to open Relay persistent connection with " + https +
                             " - Error: the parent keeps no persistent connections"),
            2u);
  EXPECT_EQ(Count(lines, "\"PersistentConnection\" \"Enabled\" is off"), 2u);
  EXPECT_EQ(Count(lines, "debug:Request Relay persistent connection to " + https + " - Attempt 1"), 1u);
  // These lines would show that the body had been read as messages, which must not happen.
  for (const char* never : {"index >= 0", "Requirement failure", "Persistent Handler error", " opened ("})
    EXPECT_EQ(Count(log_.Lines(), never), 0u) << never;
  // The relay closed each connection.
  EXPECT_TRUE(WaitUntil([&] { return parent.Ends().size() == 2; }, ScaledSeconds(5)));
}

// The endpoint's request does not wait for an attempt that a silent parent holds up to its read limit.
TEST_F(RelayPersistentConnectionTest, ARequestDuringAHungAttemptIsRecordedAtOnceAndAskedNext) {
  PersistentParent hung(certificate_, key_);
  const PersistentParent next(certificate_, key_);
  SetParent(hung.Url("/first?stall=600"));
  Running running(throttle_, tls12_, 4711, stop_);
  ASSERT_TRUE(WaitUntil([&] { return hung.Requests().size() == 1; }, ScaledSeconds(10)));
  std::promise<void> answered;
  std::future<void> answer = answered.get_future();
  // The call runs on its own thread so that, if it blocks, the test can still measure that and go
  // on.
  std::thread endpoint([&] {
    running.connection.OpenRelayPersistentConnection(URL(Ref(next.Url("/second?hb=60&do=*,w1,hb"))), 99);
    answered.set_value();
  });
  const bool atOnce =
      answer.wait_for(TestSupport::Scaled(std::chrono::seconds(5))) == std::future_status::ready;
  // The hung attempt fails when its parent goes; the recorded request is asked next.
  hung.Kill();
  // The join comes after the kill: a call that waited for the hung attempt is released by it, so
  // the join returns either way. The result is checked after the join because leaving the test
  // with a joinable thread would end the process.
  endpoint.join();
  EXPECT_TRUE(atOnce);
  ASSERT_TRUE(WaitUntil([&] { return next.Requests().size() == 1; }, ScaledSeconds(10)));
  EXPECT_EQ(next.Requests()[0].rfind("request /second", 0), 0u);
  EXPECT_NE(next.Requests()[0].find("x-kelvar-itclient-computerid: 99"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return Logged("debug:Heartbeat received on persistent connection"); },
                        ScaledSeconds(10)));
}

} // namespace

namespace {

// A parent that sends, after the head, records without application data: a session ticket and a key update
// asking for the relay's own, then a heartbeat; it waits for the relay to close.
class TicketingParent {
public:
  TicketingParent(const std::string& certificate, const std::string& key) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
    // then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(address.sin_port);
    context_ = SSL_CTX_new(TLS_server_method());
    // Key updates and tickets sent on request after the handshake exist from TLS 1.3 on, so an
    // older version must not be negotiated.
    SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("server identity");
    // Started last, when the listener and the context it uses are ready. The socket already
    // listens, so a relay can connect as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TicketingParent() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes an accept that is still waiting, so the join also returns when no
    // relay came. The listener and the context are released after the join, as the thread uses
    // both.
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  int Port() const { return port_; }
  // A plain bool is enough: the thread writes it before it sets done, and the test reads it after
  // it has seen done.
  bool closedByRelay = false;
  std::atomic<bool> done{false};

private:
  // Serves a single connection and then ends.
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0)
      return;
    // Bounds a read from a silent relay to 20 seconds, so the join in the destructor does not wait
    // for ever.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string head;
    char buffer[4096];
    if (SSL_accept(ssl) == 1) {
      // The request head may arrive in several reads, so they are joined until the empty line that
      // ends it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
          break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      // The frequency field makes the relay keep the connection; at 60 seconds no heartbeat is
      // overdue during the pauses, which come to 900 ms.
      const std::string answer = "HTTP/1.1 200 OK\r\nx-kelvar-persistent-hb-frequency: 60\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      // The pauses give the relay time to meet the head, the ticket and the key update one by one
      // and not in a single read.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Only marks a ticket as due; the handshake call after it sends it. The key update below
      // works in the same way.
      SSL_new_session_ticket(ssl);
      SSL_do_handshake(ssl);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      SSL_do_handshake(ssl);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The 9 matches the length of the word. H is not a hex digit, so it ends the escape before
      // it. The zero bytes rule out strlen; sizeof counts the closing zero too, so 18 - 1 = 17
      // bytes are sent.
      const char heartbeat[] = "\x01\x00\x00\x00\x09\x00\x00\x00HEARTBEAT";
      SSL_write(ssl, heartbeat, sizeof heartbeat - 1);
      // The relay's key update arrives before its close; reading processes it.
      closedByRelay = SSL_read(ssl, buffer, sizeof buffer) <= 0;
    }
    SSL_free(ssl);
    ::close(fd);
    done = true;
  }

  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* context_ = nullptr;
  std::thread thread_;
};

TEST_F(RelayPersistentConnectionTest, RecordsWithoutApplicationDataKeepTheConnection) {
  TicketingParent parent(certificate_, key_);
  SetParent("http://127.0.0.1:" + std::to_string(parent.Port()) + "/p");
  {
    // The block ends before done is awaited: destroying Running closes the connection, and that
    // releases the parent's last read.
    Running running(throttle_, tls12_, 4711, stop_);
    ASSERT_TRUE(WaitUntil([&] { return Logged("debug:Heartbeat received on persistent connection"); }, 10));
    EXPECT_EQ(Count(Lines(), "Persistent Handler error"), 0u);
    // A read that yields no application data is not the end of the stream, so the handler must
    // still be there.
    EXPECT_EQ(running.connection.ReadingPersistentHandlers(), 1u);
  }
  ASSERT_TRUE(WaitUntil([&] { return parent.done.load(); }, 10));
  EXPECT_TRUE(parent.closedByRelay);
}

} // namespace
