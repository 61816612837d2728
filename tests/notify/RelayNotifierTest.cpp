// The relay notifier end to end: batches taken from the queue by the real scheduler (or by one run of the
// sender) and delivered to python3 child relays on 127.0.0.2, which inflate and parse what they get, to the
// proxy agent's listener on 127.0.0.1, and over kept connections read back by the relay's own reader.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/Compression.h"
#include "notify/NotificationDelivery.h"
#include "notify/PersistentConnectionTestSupport.h"
#include "notify/RelayNotificationQueue.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "support/ServerTestSupport.h"
#include "tasks/TaskScheduler.h"

namespace {

using namespace KeptTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

ManyVersionOfSize<128u> Version(uint32_t a) {
  ManyVersionOfSize<128u> v;
  v[0] = a;
  return v;
}

ForwardedClientNotification Command(uint32_t command) {
  ClientNotification n;
  n.command = command;
  return ForwardedClientNotification(n);
}

ClientRoute Relay(uint64_t id) {
  return {ClientRoute::ViaRelay, id};
}

// One request as the child recorded it.
struct Received {
  std::string method, target, transport, json;
  std::vector<std::string> headers;

  RelayNotification Notification() const {
    RelayNotification record;
    ParseRelayNotification(Ref(json), record);
    return record;
  }
};

// A python3 child relay's (or the proxy agent's) notification listener (tests/support/notify_child.py).
class Listener {
public:
  Listener(const std::string& host, const std::string& record, int status, int answerBytes = 2)
      : record_(record) {
    const TestSupport::TestCertificates& files = *TestSupport::TLSTestEnvironment::Certificates();
    process_ = std::make_unique<TestSupport::PeerProcess>(
        std::vector<std::string>{"python3", TestSupport::SupportFile("notify_child.py"), host,
                                 files.certificate, files.key, record, std::to_string(status),
                                 std::to_string(answerBytes)},
        "the python3 child relay");
  }
  uint32_t Port() const { return static_cast<uint32_t>(process_->Port()); }

  std::vector<Received> Requests() const {
    std::vector<Received> found;
    if (!TestSupport::Exists(record_))
      return found;
    std::istringstream lines(TestSupport::ReadFileBytes(record_));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      fields.push_back(line.substr(start));
      Received r{fields.at(0), fields.at(1), fields.at(2), fields.at(3), {}};
      r.headers.assign(fields.begin() + 4, fields.end());
      found.push_back(r);
    }
    return found;
  }
  std::vector<Received> WaitFor(std::size_t count) const {
    EXPECT_TRUE(Eventually([&] { return Requests().size() >= count; })) << "requests: " << Requests().size();
    return Requests();
  }

private:
  std::string record_;
  std::unique_ptr<TestSupport::PeerProcess> process_;
};

// The headers the relay added, in the order sent.
std::vector<std::string> BodyHeaders(const Received& r) {
  std::vector<std::string> found;
  for (const std::string& h : r.headers)
    if (h.rfind("Content-Encoding:", 0) == 0 || h.rfind("Content-Type:", 0) == 0)
      found.push_back(h);
  return found;
}

class RelayNotifierTest : public PersistentConnectionTest {
protected:
  void SetUp() override {
    PersistentConnectionTest::SetUp();
    requester_ = std::make_unique<RelayHTTPRequester>(throttle_, tls12_, requesterStop_);
  }
  void TearDown() override {
    if (scheduler_)
      scheduler_->Stop();
  }

  static void Setting(const char* application, const char* section, const char* name, uint32_t value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, Ref(application), Ref(section),
                                                    Ref(name), Ref(std::to_string(value))));
  }
  static void ClientRegister(const char* name, uint32_t value) {
    Setting("Razedaredu Riraro", "ClientRegister", name, value);
  }

  // A child relay as its registration records it.
  void Child(uint64_t id, const std::string& address, const WinVersion& version) {
    RegisterMeRequest request;
    request.ComputerID = id;
    request.IsRelay = true;
    request.RelayVersion = version;
    list_->Register(request, Address(address));
  }

  // The queue over the table as the settings stand now.
  RelayNotificationQueue& Queue() {
    if (!table_)
      Table();
    if (!queue_)
      queue_ = std::make_unique<RelayNotificationQueue>(*list_, configuration_, *requester_, *table_);
    return *queue_;
  }
  // The queue's sender task on a real scheduler, started.
  void StartSenders() {
    scheduler_ = std::make_unique<TaskScheduler>();
    Queue().ScheduleTasks(*scheduler_);
    scheduler_->Start();
  }
  std::string Record() { return files_ / ("child" + std::to_string(++children_)); }

  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{true};
  UnixPlatform::Event requesterStop_;
  UnixPlatform::Event stop_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  ClientRegisterConfiguration configuration_;
  std::unique_ptr<RelayNotificationQueue> queue_;
  std::unique_ptr<TaskScheduler> scheduler_;
  int children_ = 0;
};

// News queued before the senders start is merged: the child gets one deflated JSON POST holding the later
// version of each key and each equal question or command once.
TEST_F(RelayNotifierTest, MergedNewsReachesTheChildAsOneDeflatedJSONPost) {
  const Listener child("127.0.0.2", Record(), 200);
  ClientRegister("PingRequestPort", child.Port());
  Child(20, "127.0.0.2", WinVersion(9, 0, 0, 0, 2));
  RelayNotificationQueue& queue = Queue();
  const URL site(Ref("http://sites.example/local/a"));
  // Read back, a question has a (here empty) target list.
  const SerializedFastQuestion question(12, 1, U8("q"), SerializedFastQuestion::Targets());
  queue.QueueActionSite({Relay(20)}, Version(1));
  queue.QueueLocalSite({Relay(20)}, site, Version(3));
  queue.QueueActionSite({Relay(20)}, Version(2));
  queue.QueueLocalSite({Relay(20)}, site, Version(4));
  queue.QueueFastQuestion({Relay(20)}, question);
  queue.QueueFastQuestion({Relay(20)}, question);
  queue.Queue(Relay(20), Command(7));
  queue.QueueAll({Relay(20)}, Command(7));
  StartSenders();

  const std::vector<Received> got = child.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/notify");
  EXPECT_EQ(got[0].transport, "tls");
  EXPECT_EQ(BodyHeaders(got[0]),
            (std::vector<std::string>{"Content-Encoding: deflate", "Content-Type: application/json"}));
  RelayNotification expected;
  expected.actionSite = Version(2);
  expected.localSites[site] = Version(4);
  expected.queries.insert(question);
  expected.forwarded.insert(Command(7));
  EXPECT_TRUE(got[0].Notification() == expected) << got[0].json;
}

// The version decides the form: 9 and later (compared over the common parts) read batches; older relays
// get one old-style GET per command. The notify port is "PingRequestPort", else "UDPMessagePort".
TEST_F(RelayNotifierTest, TheChildsVersionChoosesBatchOrOldStyleRequests) {
  struct Case {
    const char* name;
    WinVersion version;
    bool portFromUDPSetting;
    bool batch;
  };
  const Case cases[] = {
      {"9.0", WinVersion(9, 0, 0, 0, 2), false, true},
      {"9.0.1.2", WinVersion(9, 0, 1, 2, 4), true, true},
      {"no parts", WinVersion(0, 0, 0, 0, 0), false, true},
      {"8.2.1.0", WinVersion(8, 2, 1, 0, 4), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listener child("127.0.0.2", Record(), 200);
    ClientRegister("PingRequestPort", c.portFromUDPSetting ? 0 : child.Port());
    ClientRegister("UDPMessagePort", c.portFromUDPSetting ? child.Port() : 9);
    Child(20, "127.0.0.2", c.version);
    queue_.reset();
    RelayNotificationQueue& queue = Queue();
    queue.QueueActionSite({Relay(20)}, Version(5));
    queue.QueueIndexedDownload({Relay(20)}, 31);
    queue.Queue(Relay(20), Command(9));
    RelayNotification sent;
    sent.actionSite = Version(5);
    sent.indexedDownloads.insert(31);
    sent.forwarded.insert(Command(9));
    queue.SendBatch(stop_);

    // Delivery is synchronous: what the child records is all it will get.
    const std::vector<Received> got = child.Requests();
    if (c.batch) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method + " " + got[0].target + " " + got[0].transport, "POST /notify tls");
      EXPECT_TRUE(got[0].Notification() == sent) << got[0].json;
      continue;
    }
    std::vector<std::string> expected;
    for (const ForwardedClientNotification& command : sent.MakePreTorvinNotifications())
      expected.push_back("GET /cgi-bin/kventerprise/ClientRegister.exe?" +
                         TestSupport::Str(command.MakeQuery().Text()) + " plain -");
    std::vector<std::string> requests;
    for (const Received& r : got)
      requests.push_back(r.method + " " + r.target + " " + r.transport + " " + r.json);
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(expected.size(), 3u);
  }
}

// A route the registration list does not know (or no longer) loses its batch without a word; later news
// forms a new batch. Server routes have no URL in this relay, and other kinds go nowhere.
TEST_F(RelayNotifierTest, BatchesWithoutADestinationAreDroppedAndLaterNewsStartsAgain) {
  const Listener child("127.0.0.2", Record(), 200);
  ClientRegister("PingRequestPort", child.Port());
  RelayNotificationQueue& queue = Queue();
  queue.QueueActionSite({Relay(21), {4, 0x101}, {7, 0}}, Version(1));
  queue.SendBatch(stop_);
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
  EXPECT_TRUE(child.Requests().empty());

  Child(21, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  queue.QueueIndexedDownload({Relay(21)}, 4);
  queue.SendBatch(stop_);
  const std::vector<Received> got = child.Requests();
  ASSERT_EQ(got.size(), 1u);
  RelayNotification later;
  later.indexedDownloads.insert(4);
  EXPECT_TRUE(got[0].Notification() == later) << got[0].json;
}

TEST_F(RelayNotifierTest, TheProxyNotificationPortIsTheOverrideElseTheRelaysPortPlusThree) {
  EXPECT_EQ(ProxyNotificationPort(), 52314u);
  Setting("QRNRelay", "HTTPServer", "PortNumber", 40000);
  EXPECT_EQ(ProxyNotificationPort(), 40003u);
  Setting("ProxyAgent", "Notifications", "PortOverride", 52400);
  EXPECT_EQ(ProxyNotificationPort(), 52400u);
}

// The proxy agent's batch goes by POST to its listener on 127.0.0.1, never over a kept connection, even
// when one from that address is held.
TEST_F(RelayNotifierTest, TheProxyAgentGetsAPlainPostOnItsListener) {
  Enable();
  Table();
  RelayReader reader(port_);
  KeptRelay(0, reader);
  const Listener agent("127.0.0.1", Record(), 200);
  for (const bool viaOverride : {false, true}) {
    SCOPED_TRACE(viaOverride);
    if (viaOverride) {
      Setting("QRNRelay", "HTTPServer", "PortNumber", 9);
      Setting("ProxyAgent", "Notifications", "PortOverride", agent.Port());
    } else {
      Setting("QRNRelay", "HTTPServer", "PortNumber", agent.Port() - 3);
    }
    Queue().QueueExternalSite({{ClientRoute::ViaProxy, 0}}, URL(Ref("http://sites.example/x")), 17);
    Queue().SendBatch(stop_);
  }
  const std::vector<Received> got = agent.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const Received& r : got) {
    EXPECT_EQ(r.method + " " + r.target + " " + r.transport, "POST /notify plain");
    EXPECT_EQ(r.Notification().externalSites.size(), 1u);
  }
  for (const std::string& line : DebugLines())
    EXPECT_EQ(line.find("Persistent connection found"), std::string::npos) << line;
}

// The child's own kept connection, else every relay connection from its address, carries the batch as one
// notification frame; no POST is made. When every write fails, the POST still delivers it.
TEST_F(RelayNotifierTest, KeptConnectionsCarryTheBatchAndAFailedWriteFallsBackToThePost) {
  Enable();
  Table();
  const Listener child("127.0.0.2", Record(), 200);
  ClientRegister("PingRequestPort", child.Port());
  RelayNotification sent;
  sent.actionSite = Version(8);

  const auto frame = [&](RelayReader& reader) {
    const PersistentRelayMessage message = reader.Next();
    const auto* notification = std::get_if<PersistentRelayNotification>(&message);
    if (notification == nullptr)
      return false;
    RelayNotification record;
    ParseRelayNotification(Ref(Decompress(ConstData(notification->body.data(),
                                                    static_cast<uint32_t>(notification->body.size())))),
                           record);
    return record == sent;
  };

  // Its own key (the registration names another address than the connection's).
  RelayReader own(port_);
  KeptRelay(30, own);
  Child(30, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  Queue().QueueActionSite({Relay(30)}, Version(8));
  Queue().SendBatch(stop_);
  EXPECT_TRUE(frame(own));
  EXPECT_TRUE(Logged("Persistent connection found with client Id 30"));

  // No key of its own: both relay connections from its address.
  RelayReader first(port_), second(port_);
  KeptRelay(31, first);
  KeptRelay(32, second);
  Child(33, "127.0.0.1", WinVersion(9, 0, 0, 0, 4));
  Queue().QueueActionSite({Relay(33)}, Version(8));
  Queue().SendBatch(stop_);
  EXPECT_TRUE(frame(first));
  EXPECT_TRUE(frame(second));
  EXPECT_TRUE(Logged("Send relay notification for client Id 33 - address 127.0.0.1"));
  EXPECT_TRUE(child.Requests().empty());

  // The child's connection is gone but still in the table: the write fails, the POST goes.
  auto gone = std::make_unique<RelayReader>(port_);
  const std::shared_ptr<HTTPRequestParameters> request = KeptRelay(34, *gone);
  Child(34, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  const int descriptor = request->socket.Descriptor();
  gone.reset();
  ASSERT_TRUE(PeerClosed(descriptor));
  Queue().QueueActionSite({Relay(34)}, Version(8));
  Queue().SendBatch(stop_);
  const std::vector<Received> got = child.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "POST /notify");
  EXPECT_TRUE(got[0].Notification() == sent) << got[0].json;
  EXPECT_EQ(Keys().count(ConnectionKey{34, true}), 0u);
}

// A 503 reaches the scheduler, which logs it; the batch is not sent again, and the next batch still goes.
TEST_F(RelayNotifierTest, AFailedDeliveryIsLoggedByTheSchedulerAndNotRetried) {
  const TestSupport::NamedLogCapture log;
  const Listener refusing("127.0.0.2", Record(), 503);
  ClientRegister("PingRequestPort", refusing.Port());
  Child(40, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  Queue().QueueActionSite({Relay(40)}, Version(1));
  StartSenders();
  ASSERT_EQ(refusing.WaitFor(1).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return !log.Lines("critical").empty(); }));
  const std::string line = log.Lines("critical").at(0);
  const std::string head = "Error running task RelayNotifier";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  const std::size_t colon = line.find(": ");
  const int thread = std::stoi(line.substr(head.size(), colon - head.size()));
  EXPECT_GE(thread, 1);
  EXPECT_LE(thread, 10);
  EXPECT_EQ(line.substr(colon), ": Unexpected HTTP response: 503 Status");

  // The answer that follows is this second batch, not the first again.
  Queue().QueueIndexedDownload({Relay(40)}, 2);
  const std::vector<Received> got = refusing.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Notification().indexedDownloads, (std::set<uint32_t>{2}));
  EXPECT_FALSE(got[1].Notification().actionSite.has_value());
}

// An answer of 200 is all that counts: a long body is cut off, not an error.
TEST_F(RelayNotifierTest, ALongAnswerIsCutOffWithoutAnError) {
  const Listener talkative("127.0.0.2", Record(), 200, 1 << 20);
  ClientRegister("PingRequestPort", talkative.Port());
  Child(41, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  Queue().QueueActionSite({Relay(41)}, Version(1));
  EXPECT_NO_THROW(Queue().SendBatch(stop_));
  EXPECT_EQ(talkative.Requests().size(), 1u);
}

// A set stop event ends the run at its first poll: nothing leaves, and the batches still wait.
TEST_F(RelayNotifierTest, ASetStopEventEndsTheRunBeforeAnyBatch) {
  const Listener child("127.0.0.2", Record(), 200);
  ClientRegister("PingRequestPort", child.Port());
  Child(42, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  Child(43, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  Queue().QueueActionSite({Relay(42), Relay(43)}, Version(1));
  stop_.SetEvent();
  Queue().SendBatch(stop_);
  EXPECT_TRUE(child.Requests().empty());
  EXPECT_TRUE(Queue().Pending().IsSet());
  EXPECT_NE(Queue().ConsumeBatch(), nullptr);
  EXPECT_NE(Queue().ConsumeBatch(), nullptr);
}

// With no sender thread the news stays in its batch, while another task on the same event runs.
TEST_F(RelayNotifierTest, NoSenderThreadsMeansNothingIsDelivered) {
  ClientRegister("RelayNotificationThreadCount", 0);
  const Listener child("127.0.0.2", Record(), 200);
  ClientRegister("PingRequestPort", child.Port());
  Child(44, "127.0.0.2", WinVersion(9, 0, 0, 0, 4));
  scheduler_ = std::make_unique<TaskScheduler>();
  Queue().ScheduleTasks(*scheduler_);
  std::atomic<bool> woken{false};
  scheduler_->Whenever(Queue().Pending()).Name("Witness").Run([&](const UnixPlatform::Event& stop) {
    woken = true;
    UnixPlatform::WaitForSingleEvent(stop, TimeInterval(60 * 1000000));
  });
  scheduler_->Start();
  Queue().QueueActionSite({Relay(44)}, Version(1));
  ASSERT_TRUE(Eventually([&] { return woken.load(); }));
  scheduler_->Stop();
  scheduler_.reset();
  EXPECT_TRUE(child.Requests().empty());
  EXPECT_NE(Queue().ConsumeBatch(), nullptr);
}

} // namespace
