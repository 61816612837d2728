#include "notify/PersistentConnectionRegistrationPing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/PersistentConnectionTable.h"
#include "notify/PersistentConnectionTestSupport.h"
#include "notify/UDPAgentSupport.h"
#include "notify/internal/PersistentHeartbeatPass.h"
#include "registration/RelayRegistrationList.h"
#include "support/TextTestSupport.h"
#include "tasks/TaskScheduler.h"

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

using KeptTesting::KeptPeer;
using KeptTesting::PersistentConnectionTest;
using KeptTesting::RelayReader;
using TestSupport::Ref;
using UDPAgentTesting::Datagram;
using UDPAgentTesting::Decode;
using UDPAgentTesting::Message;
using UDPAgentTesting::UDPAgents;
using UDPAgentTesting::WallNanoseconds;

constexpr int64_t kMillisecond = 1000000; // in nanoseconds
const IPAddressUnified kLoopback(127, 0, 0, 1);
const IPAddressUnified kPlaceholder(255, 255, 255, 255);

// One UDP socket on 127.0.0.1 that the test reads itself: a wait for the first datagram is a wait for an
// event, and whatever was sent before a send returned is in its buffer once the sender is done.
class Inbox {
public:
  Inbox() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port_ = ntohs(at.sin_port);
  }
  ~Inbox() {
    if (socket_ >= 0)
      ::close(socket_);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  uint32_t Port() const { return port_; }
  // The next datagram, waiting at most the time given; none when it did not come.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    pollfd ready{socket_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
      return std::nullopt;
    char buffer[2048];
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Every datagram already there.
  std::vector<Message> Drain() {
    std::vector<Message> got;
    while (const std::optional<std::string> d = Next(std::chrono::milliseconds(0)))
      got.push_back(Decode(*d));
    return got;
  }

private:
  int socket_ = -1;
  uint32_t port_ = 0;
};

std::vector<uint32_t> Commands(const std::vector<Message>& messages) {
  std::vector<uint32_t> out;
  for (const Message& m : messages)
    out.push_back(m.command);
  return out;
}

std::vector<uint32_t> FirstArguments(const std::vector<Message>& messages) {
  std::vector<uint32_t> out;
  for (const Message& m : messages)
    out.push_back(m.arg1);
  return out;
}

// The datagram counts after which the sender paused: gaps of at least most of the pause.
std::vector<std::size_t> PausesAfter(const std::vector<Datagram>& got, int64_t pause) {
  std::vector<std::size_t> after;
  for (std::size_t i = 1; i < got.size(); ++i)
    if (got[i].nanoseconds - got[i - 1].nanoseconds >= pause * 9 / 10)
      after.push_back(i);
  return after;
}

// The "critical" lines while it lives, written by the fixture's log thread.
class CriticalLines {
public:
  CriticalLines() { LogManager::The().AddWriter(&writer_); }
  ~CriticalLines() { LogManager::The().RemoveWriter(&writer_); }
  CriticalLines(const CriticalLines&) = delete;
  CriticalLines& operator=(const CriticalLines&) = delete;
  std::vector<std::string> Lines() {
    LogManager::The().FlushMessages();
    return writer_.Lines();
  }

private:
  TestSupport::RecordingLogWriter writer_{{"critical"}};
};

class PersistentConnectionRegistrationPingTest : public PersistentConnectionTest {
protected:
  static void SetClientRegister(const char* name, uint32_t value) {
    ASSERT_TRUE(RegistryImplementation::WriteInteger(ConfigurationTypeClient, Ref("Razedaredu Riraro"),
                                                     Ref("ClientRegister"), Ref(name), value));
  }
  static void SetPersistent(const char* name, uint32_t value) {
    ASSERT_TRUE(RegistryImplementation::WriteInteger(ConfigurationTypeClient, Ref("QRNRelay"),
                                                     Ref("PersistentConnection"), Ref(name), value));
  }
  // Where the ping task sends and how long it pauses.
  static void SendTo(uint32_t port, uint32_t delayMilliseconds) {
    ASSERT_NE(port, 0u) << "no receiving socket";
    SetClientRegister("UDPMessagePort", port);
    SetClientRegister("BatchDelay", delayMilliseconds);
  }
  // The debug lines that start with the text.
  std::vector<std::string> DebugLinesStarting(const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : DebugLines())
      if (line.starts_with(start))
        found.push_back(line);
    return found;
  }

  UnixPlatform::Event stop_;
};

TEST_F(PersistentConnectionRegistrationPingTest, SettingsAreReadOnceWithTheirDefaults) {
  // Absent, then no number: each keeps its default.
  for (const char* text : {static_cast<const char*>(nullptr), "abc"}) {
    if (text != nullptr) {
      for (const char* name : {"UDPMessagePort", "BatchCount", "BatchDelay"})
        ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, Ref("Razedaredu Riraro"),
                                                        Ref("ClientRegister"), Ref(name), Ref(text)));
      ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, Ref("QRNRelay"),
                                                      Ref("PersistentConnection"), Ref("KeepAliveSeconds"),
                                                      Ref(text)));
    }
    const PersistentConnectionRegistrationPing ping;
    EXPECT_EQ(ping.UDPMessagePort(), 52311u) << (text ? text : "absent");
    EXPECT_EQ(ping.BatchCount(), 100u);
    EXPECT_EQ(ping.KeepAliveSeconds(), 600u);
    EXPECT_EQ(ping.BatchDelay(), TimeInterval(1000 * 1000));
    EXPECT_TRUE(ping.Pending().empty());
    EXPECT_FALSE(ping.PendingEvent().IsSet());
  }
  SetClientRegister("UDPMessagePort", 40000);
  SetClientRegister("BatchCount", 7);
  SetClientRegister("BatchDelay", 250);
  SetPersistent("KeepAliveSeconds", 30);
  const PersistentConnectionRegistrationPing ping;
  EXPECT_EQ(ping.UDPMessagePort(), 40000u);
  EXPECT_EQ(ping.BatchCount(), 7u);
  EXPECT_EQ(ping.KeepAliveSeconds(), 30u);
  EXPECT_EQ(ping.BatchDelay(), TimeInterval(250 * 1000)) << "milliseconds, kept in microseconds";
}

TEST_F(PersistentConnectionRegistrationPingTest, RecordsAreQueuedInOrderByAddressOrByComputer) {
  PersistentConnectionRegistrationPing ping;
  const IPAddressUnified other(10, 1, 2, 3);
  ping.SendPersistentConnectionMessage(other, ClientNotificationMaker::IsReachable(), 3);
  EXPECT_TRUE(ping.PendingEvent().IsSet());
  ping.SendPersistentConnectionMessage(42, ClientNotificationMaker::PersistentHeartbeat(600), 1);
  const std::vector<AddressesToPing> pending = ping.Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].computerID, 0u);
  EXPECT_EQ(pending[0].address, other);
  EXPECT_EQ(pending[0].notification, ClientNotificationMaker::IsReachable());
  EXPECT_EQ(pending[0].repeatCount, 3u);
  EXPECT_EQ(pending[1].computerID, 42u);
  EXPECT_EQ(pending[1].address, kPlaceholder);
  EXPECT_EQ(pending[1].notification.command, 27u);
  EXPECT_EQ(pending[1].notification.arg1, 600u);
  EXPECT_EQ(pending[1].repeatCount, 1u);
}

TEST_F(PersistentConnectionRegistrationPingTest, ReopenRequestsGoInAscendingOrderWithTheirLines) {
  PersistentConnectionRegistrationPing ping;
  ping.SendReopenPersistentConnection({9, 3});
  EXPECT_EQ(DebugLines(), (std::vector<std::string>{
                              "Sending request to open a persistent connection to client 3",
                              "Sending request to open a persistent connection to client 9",
                          }));
  const std::vector<AddressesToPing> pending = ping.Pending();
  ASSERT_EQ(pending.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pending[i].computerID, i == 0 ? 3u : 9u);
    EXPECT_EQ(pending[i].address, kPlaceholder);
    EXPECT_EQ(pending[i].notification, ClientNotificationMaker::ReopenPersistent());
    EXPECT_EQ(pending[i].notification.command, 28u);
    EXPECT_EQ(pending[i].repeatCount, 1u);
  }
  EXPECT_TRUE(ping.PendingEvent().IsSet());
}

TEST_F(PersistentConnectionRegistrationPingTest, EmptyReopenSetsTheEventAndTheTaskReturnsAtOnce) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 60000));
  PersistentConnectionTable& table = Table();
  PersistentConnectionRegistrationPing& ping = table.Ping();
  ping.SendReopenPersistentConnection({});
  EXPECT_TRUE(ping.Pending().empty());
  EXPECT_TRUE(ping.PendingEvent().IsSet());
  const auto start = std::chrono::steady_clock::now();
  ping.SendPing(table, stop_);
  // Nothing was sent, so no closing pause of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(ping.PendingEvent().IsSet());
  EXPECT_TRUE(inbox.Drain().empty());
}

TEST_F(PersistentConnectionRegistrationPingTest, RecordsByComputerSendNoDatagram) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 1));
  PersistentConnectionTable& table = Table(); // persistent connections off: no connection takes them either
  PersistentConnectionRegistrationPing& ping = table.Ping();
  ping.SendReopenPersistentConnection({9, 3});
  ping.SendPersistentConnectionMessage(42, ClientNotificationMaker::PersistentHeartbeat(600), 1);
  ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(77), 1);
  ping.SendPing(table, stop_);
  const std::vector<Message> got = inbox.Drain();
  ASSERT_EQ(got.size(), 1u) << "only the record by address";
  EXPECT_EQ(got[0].command, 8u);
  EXPECT_EQ(got[0].arg1, 77u);
  EXPECT_TRUE(ping.Pending().empty());
}

TEST_F(PersistentConnectionRegistrationPingTest, ReachabilityPingIsThreeDatagramsWithOneSequenceNumber) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 1));
  PersistentConnectionTable& table = Table();
  PersistentConnectionRegistrationPing& ping = table.Ping();
  ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IsReachable(), 3);
  ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IsReachable(), 3);
  ping.SendPing(table, stop_);
  const std::vector<Message> got = inbox.Drain();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(Commands(got), (std::vector<uint32_t>(6, 25)));
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(got[i].seq, got[i / 3 * 3].seq) << i;
  EXPECT_NE(got[0].seq, got[3].seq) << "each record draws its own";
}

TEST_F(PersistentConnectionRegistrationPingTest, PauseFollowsTheTransmissionAboveTheBatchCountAndTheBurst) {
  UDPAgents agents;
  ASSERT_NO_FATAL_FAILURE(SendTo(agents.Port(), 200));
  SetClientRegister("BatchCount", 100);
  PersistentConnectionTable& table = Table();
  PersistentConnectionRegistrationPing& ping = table.Ping();
  for (uint32_t i = 0; i < 150; ++i)
    ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(i), 1);
  ping.SendPing(table, stop_);
  const int64_t returned = WallNanoseconds();
  const std::vector<Datagram> got = agents.Finish();
  ASSERT_EQ(got.size(), 150u);
  std::vector<Message> messages;
  for (const Datagram& d : got)
    messages.push_back(Decode(d.bytes));
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 150; ++i)
    expected.push_back(i);
  EXPECT_EQ(FirstArguments(messages), expected);
  EXPECT_EQ(PausesAfter(got, 200 * kMillisecond), (std::vector<std::size_t>{101}));
  EXPECT_GE(returned - got.back().nanoseconds, 200 * kMillisecond * 9 / 10) << "the closing pause";
}

TEST_F(PersistentConnectionRegistrationPingTest, ReachabilityPingsCountThreeTowardsThePause) {
  UDPAgents agents;
  ASSERT_NO_FATAL_FAILURE(SendTo(agents.Port(), 200));
  SetClientRegister("BatchCount", 100);
  PersistentConnectionTable& table = Table();
  PersistentConnectionRegistrationPing& ping = table.Ping();
  for (uint32_t i = 0; i < 40; ++i)
    ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IsReachable(), 3);
  ping.SendPing(table, stop_);
  const std::vector<Datagram> got = agents.Finish();
  ASSERT_EQ(got.size(), 120u);
  // After the 34th record, that is its third datagram.
  EXPECT_EQ(PausesAfter(got, 200 * kMillisecond), (std::vector<std::size_t>{102}));
}

TEST_F(PersistentConnectionRegistrationPingTest, StopDuringABatchSendsTheRestWithoutPausesAndLeavesTheQueue) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 60000));
  SetClientRegister("BatchCount", 1); // a pause of a minute after every second record
  PersistentConnectionTable& table = Table();
  PersistentConnectionRegistrationPing& ping = table.Ping();
  for (uint32_t i = 0; i < 5; ++i)
    ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(i), 1);
  std::thread sender([&] { ping.SendPing(table, stop_); });
  // The first datagram: the batch is taken and the sender goes into its first pause.
  const std::optional<std::string> first = inbox.Next();
  // Producers are not held up by the pausing sender; what they queue now waits for the next run.
  for (uint32_t i = 10; i < 13; ++i)
    ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(i), 1);
  const auto stopped = std::chrono::steady_clock::now();
  stop_.SetEvent();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30)) << "a pause was not cut";
  ASSERT_TRUE(first.has_value());
  std::vector<Message> got{Decode(*first)};
  for (const Message& m : inbox.Drain())
    got.push_back(m);
  EXPECT_EQ(FirstArguments(got), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ping.Pending().size(), 3u);
  EXPECT_TRUE(ping.PendingEvent().IsSet());

  // A run that starts stopped takes nothing.
  ping.SendPing(table, stop_);
  EXPECT_EQ(ping.Pending().size(), 3u);
  EXPECT_TRUE(inbox.Drain().empty());
}

TEST_F(PersistentConnectionRegistrationPingTest, ClosingPauseEndsWhenTheStopEventIsSet) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 60000));
  PersistentConnectionTable& table = Table();
  PersistentConnectionRegistrationPing& ping = table.Ping();
  ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::Register(), 1);
  std::thread sender([&] { ping.SendPing(table, stop_); });
  ASSERT_TRUE(inbox.Next().has_value());
  const auto stopped = std::chrono::steady_clock::now();
  stop_.SetEvent();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
}

// A destination the system refuses (the broadcast address of the loopback network, without SO_BROADCAST)
// costs only its own record: the records around it still go, and the failure is named at debug.
TEST_F(PersistentConnectionRegistrationPingTest, FailingRecordCostsOnlyItself) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 1));
  PersistentConnectionTable& table = Table();
  PersistentConnectionRegistrationPing& ping = table.Ping();
  const IPAddressUnified refused(127, 255, 255, 255);
  ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(1), 1);
  ping.SendPersistentConnectionMessage(refused, ClientNotificationMaker::IndexedDownload(2), 1);
  ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(3), 1);
  ping.SendPing(table, stop_);
  EXPECT_EQ(FirstArguments(inbox.Drain()), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(DebugLinesStarting("Persistent connection ping failed"),
            (std::vector<std::string>{"Persistent connection ping failed for client 0: Error: socket "
                                      "operation failed. Not sent to: 127.255.255.255 (Error #" +
                                      std::to_string(EACCES) + ")."}));
}

TEST_F(PersistentConnectionRegistrationPingTest, HeartbeatPassWithoutConnectionsDoesNothing) {
  SetPersistent("Enabled", 1);
  PersistentConnectionTable& table = Table();
  table.Ping().SendHeartbeat(table, stop_);
  EXPECT_TRUE(table.Ping().Pending().empty());
  EXPECT_FALSE(table.Ping().PendingEvent().IsSet());
}

// "QRN10", the sequence number, the command, its argument and "DONE".
constexpr std::size_t kCommandSize = 21;
const std::string kHeartbeatFrame("\x01\x00\x00\x00\x09\x00\x00\x00HEARTBEAT", 17);

// A child relay gets its frame in the pass itself; a client's command 27 waits for the ping task, carries
// the keep-alive seconds read when the table was made and counts toward the task's pacing.
TEST_F(PersistentConnectionRegistrationPingTest, HeartbeatsGoToRelaysAtOnceAndToClientsThroughThePingTask) {
  UDPAgents agents;
  ASSERT_NO_FATAL_FAILURE(SendTo(agents.Port(), 200));
  SetClientRegister("BatchCount", 2);
  SetPersistent("Enabled", 1);
  Register(42, "127.0.0.1", "127.0.0.1", "127.0.0.0/8");
  PersistentConnectionTable& table = Table();
  SetPersistent("KeepAliveSeconds", 2);
  PersistentConnectionRegistrationPing& ping = table.Ping();
  const KeptPeer client = Kept(42, "127.0.0.1");
  RelayReader relay(port_);
  KeptRelay(43, relay);
  ASSERT_EQ(Keys(), (std::set<ConnectionKey>{{42, false}, {43, true}}));

  ping.SendHeartbeat(table, stop_);
  // The relay's frame is written when the pass returns: nothing waits for the ping task.
  EXPECT_EQ(relay.Bytes(kHeartbeatFrame.size()), kHeartbeatFrame);
  const std::vector<AddressesToPing> pending = ping.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].computerID, 42u);
  EXPECT_EQ(pending[0].address, kPlaceholder);
  EXPECT_EQ(pending[0].notification, ClientNotificationMaker::PersistentHeartbeat(600));
  EXPECT_EQ(client.Received(), "");

  // With the heartbeat counted the pause comes after the second datagram, not after the third.
  for (uint32_t i = 0; i < 3; ++i)
    ping.SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(i), 1);
  ping.SendPing(table, stop_);
  const Message heartbeat = Decode(client.WaitFor(kCommandSize));
  EXPECT_EQ(heartbeat.size, kCommandSize) << "the client message alone, as it would go by datagram";
  EXPECT_EQ(heartbeat.head, "QRN10");
  EXPECT_EQ(heartbeat.trailer, "DONE");
  EXPECT_EQ(heartbeat.command, 27u);
  EXPECT_EQ(heartbeat.arg1, 600u) << "the number read at start-up";
  const std::vector<Datagram> got = agents.Finish();
  ASSERT_EQ(got.size(), 3u) << "the heartbeat by computer ID sends no datagram";
  EXPECT_EQ(PausesAfter(got, 200 * kMillisecond), (std::vector<std::size_t>{2}));
}

TEST_F(PersistentConnectionRegistrationPingTest, ScheduledTasksBeatEveryInterval) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 1));
  SetPersistent("Enabled", 1);
  SetPersistent("KeepAliveSeconds", 1);
  Register(42, "127.0.0.1", "127.0.0.1", "127.0.0.0/8");
  PersistentConnectionTable& table = Table();
  const KeptPeer client = Kept(42, "127.0.0.1");
  RelayReader relay(port_);
  KeptRelay(43, relay);
  TaskScheduler scheduler;
  table.ScheduleTasks(scheduler);
  scheduler.Start();
  // Two passes: the relay's frames one after the other, the client's commands sent by the ping task.
  const std::string frames = relay.Bytes(2 * kHeartbeatFrame.size());
  const std::string commands = client.WaitFor(2 * kCommandSize);
  scheduler.Stop();
  EXPECT_EQ(frames, kHeartbeatFrame + kHeartbeatFrame);
  ASSERT_GE(commands.size(), 2 * kCommandSize);
  for (const std::string& one :
       {commands.substr(0, kCommandSize), commands.substr(kCommandSize, kCommandSize)}) {
    EXPECT_EQ(Decode(one).command, 27u);
    EXPECT_EQ(Decode(one).arg1, 1u);
  }
  EXPECT_TRUE(inbox.Drain().empty());
}

TEST_F(PersistentConnectionRegistrationPingTest, RootServerWithoutAllowRootRegistersNothing) {
  SetPersistent("Enabled", 1);
  PersistentConnectionTable& table = Table(true);
  CriticalLines critical;
  TaskScheduler scheduler;
  table.ScheduleTasks(scheduler);
  EXPECT_EQ(scheduler.NextPeriodicTask(), nullptr);
  EXPECT_TRUE(critical.Lines().empty());
}

TEST_F(PersistentConnectionRegistrationPingTest, HeartbeatPassLogsAFailingKeyAndServesTheNext) {
  const std::set<ConnectionKey> keys{{41, false}, {42, false}, {42, true}, {50, false}};
  std::vector<ConnectionKey> served;
  PersistentConnectionPasses::HeartbeatPass(keys, stop_, [&](const ConnectionKey& key) {
    served.push_back(key);
    if (key.computerID == 42 && !key.isRelay)
      throw std::runtime_error("write refused");
  });
  EXPECT_EQ(served, (std::vector<ConnectionKey>{{41, false}, {42, false}, {42, true}, {50, false}}));
  EXPECT_EQ(DebugLines(),
            (std::vector<std::string>{"Persistent connection keep alive ping failed for client 42"}));
}

TEST(PersistentHeartbeatPass, StopEndsThePassAtTheNextKey) {
  const std::set<ConnectionKey> keys{{1, false}, {2, true}, {3, false}};
  UnixPlatform::Event stop;
  std::vector<uint64_t> served;
  PersistentConnectionPasses::HeartbeatPass(keys, stop, [&](const ConnectionKey& key) {
    served.push_back(key.computerID);
    if (key.computerID == 2)
      stop.SetEvent();
  });
  EXPECT_EQ(served, (std::vector<uint64_t>{1, 2}));
  served.clear();
  PersistentConnectionPasses::HeartbeatPass(
      keys, stop, [&](const ConnectionKey& key) { served.push_back(key.computerID); });
  EXPECT_TRUE(served.empty()) << "a pass that starts stopped serves nothing";
}

TEST_F(PersistentConnectionRegistrationPingTest, EnabledRegistersBothTasks) {
  Inbox inbox;
  ASSERT_NO_FATAL_FAILURE(SendTo(inbox.Port(), 1));
  SetPersistent("Enabled", 1);
  PersistentConnectionTable& table = Table();
  // The interval follows the setting; the heartbeat's number is the one read when the table was made.
  SetPersistent("KeepAliveSeconds", 2);
  CriticalLines critical;
  TaskScheduler scheduler;
  table.Ping().ScheduleTasks(scheduler, table);
  const PeriodicTask* heartbeat = scheduler.NextPeriodicTask();
  ASSERT_NE(heartbeat, nullptr);
  EXPECT_EQ(heartbeat->Name(), "PersistentConnectionHeartbeat");
  EXPECT_GT(heartbeat->WaitTime(), TimeInterval::Zero()) << "the first pass one interval after registration";
  EXPECT_LE(heartbeat->WaitTime(), TimeInterval(2 * 1000000));
  EXPECT_EQ(table.Ping().KeepAliveSeconds(), 600u);
  scheduler.Start();
  // The ping task runs on the pending event: the record goes out without anyone calling SendPing.
  table.Ping().SendPersistentConnectionMessage(kLoopback, ClientNotificationMaker::IndexedDownload(5), 1);
  const std::optional<std::string> got = inbox.Next();
  scheduler.Stop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Decode(*got).arg1, 5u);
  EXPECT_EQ(critical.Lines(),
            (std::vector<std::string>{"critical:Persistent Connection Registration enabled."}));
}

TEST_F(PersistentConnectionRegistrationPingTest, DisabledRegistersNothing) {
  for (const bool set : {false, true}) {
    if (set)
      SetPersistent("Enabled", 0);
    PersistentConnectionTable& table = Table();
    CriticalLines critical;
    TaskScheduler scheduler;
    table.Ping().ScheduleTasks(scheduler, table);
    EXPECT_EQ(scheduler.NextPeriodicTask(), nullptr);
    EXPECT_TRUE(critical.Lines().empty());
  }
}

} // namespace
