#include "notify/ClientNotificationQueue.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "net/ClientNotificationTestSupport.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/NotificationDelivery.h"
#include "notify/UDPAgentSupport.h"
#include "platform/NamedLogLine.h"
#include "registration/RelayRegistrationList.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"
#include "tasks/TaskScheduler.h"

namespace {

using NotificationTesting::N;
using TestSupport::Loc;
using TestSupport::Ref;
using UDPAgentTesting::Datagram;
using UDPAgentTesting::Decode;
using UDPAgentTesting::Message;
using UDPAgentTesting::UDPAgents;
using UDPAgentTesting::WallNanoseconds;

constexpr uint64_t kLocal = 100;
constexpr int64_t kMillisecond = 1000000; // in nanoseconds

std::vector<uint32_t> Commands(const std::vector<ClientNotification>& list) {
  std::vector<uint32_t> out;
  for (const ClientNotification& n : list)
    out.push_back(n.command);
  return out;
}

std::vector<Message> Messages(const std::vector<Datagram>& datagrams) {
  std::vector<Message> out;
  for (const Datagram& d : datagrams)
    out.push_back(Decode(d.bytes));
  return out;
}

// The agent side of the persistent connections: enabled, it records every message offered to it.
class RecordingConnections : public PersistentRelayConnections {
public:
  bool IsEnabled() override { return true; }
  bool SendMessage(const BufferOfSize<512>& message, const IPAddressUnified&, uint32_t seq,
                   uint64_t computerID) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const ConstData bytes = message.Written();
    sent.push_back(
        {computerID, seq, std::string(reinterpret_cast<const char*>(bytes.Start()), bytes.Length())});
    return true;
  }
  int32_t CheckPersistentConnectionEligibility(uint64_t, const IPAddressUnified&, bool) override { return 0; }

  struct Sent {
    uint64_t computerID;
    uint32_t seq;
    std::string bytes;
  };
  std::mutex mutex_;
  std::vector<Sent> sent;
};

TEST(ClientNotificationBatch, SendingOrderIsCommandThenSiteThenDownloadThenArrival) {
  ClientNotificationBatch batch(5);
  EXPECT_EQ(batch.ComputerID(), 5u);
  EXPECT_TRUE(batch.Notifications().empty());
  batch.Add(ClientNotificationMaker::Register());
  batch.Add(ClientNotificationMaker::IndexedDownload(3));
  batch.Add(N(16, 99, 7));
  batch.Add(N(13, 1));
  batch.Add(N(4));
  EXPECT_EQ(Commands(batch.Notifications()), (std::vector<uint32_t>{4, 13, 16, 8, 7}));
}

TEST(ClientNotificationBatch, RepeatedNewsMergesToTheLatest) {
  ClientNotificationBatch batch(5);
  batch.Add(N(16, 1, 7));
  batch.Add(N(16, 2, 7)); // the same site again: the later arguments
  batch.Add(N(9, 3, 8));  // another site
  batch.Add(N(8, 4));     // download 4
  batch.Add(N(21, 4));    // a dynamic download with the same key replaces it
  batch.Add(N(13, 10));
  batch.Add(N(13, 11)); // one per merged command number
  batch.Add(ClientNotificationMaker::Register());
  batch.Add(ClientNotificationMaker::Register()); // never merged
  batch.Add(N(12, 10, 20));
  batch.Add(N(12, 5, 12));
  const std::vector<ClientNotification> list = batch.Notifications();
  ASSERT_EQ(Commands(list), (std::vector<uint32_t>{12, 13, 16, 9, 21, 7, 7}));
  EXPECT_EQ(list[0].arg1, 5u);
  EXPECT_EQ(list[0].arg2, 12u);
  EXPECT_EQ(list[1].arg1, 11u);
  EXPECT_EQ(list[2].arg1, 2u);
  EXPECT_EQ(list[2].arg2, 7u);
  EXPECT_EQ(list[3].arg2, 8u);
}

TEST(ClientNotificationBatch, ForwardedCommandWithoutItsKeyWaitsUnmerged) {
  // Keyed by a made-up 0, the second would silently replace the first, and the key-0 download as well.
  ClientNotificationBatch batch(5);
  batch.Add(N(8, 0));
  batch.Add(N(8));
  batch.Add(N(21));
  batch.Add(N(16, 1));
  batch.Add(N(9, 2));
  batch.Add(N(16, 3));
  batch.Add(N(7));
  const std::vector<ClientNotification> list = batch.Notifications();
  ASSERT_EQ(Commands(list), (std::vector<uint32_t>{8, 8, 21, 16, 9, 16, 7}));
  EXPECT_EQ(list[0].arg1, 0u);
  EXPECT_FALSE(list[1].arg1.has_value());
  EXPECT_EQ(list[3].arg1, 1u);
  EXPECT_EQ(list[5].arg1, 3u);
}

class ClientNotificationQueueTest : public ::testing::Test {
protected:
  std::unique_ptr<RelayRegistrationList> MakeList(TimeInterval expiration = TimeInterval(3600 * 1000000LL)) {
    auto list = std::make_unique<RelayRegistrationList>(Loc(db_), expiration);
    list->OverrideLocalComputerID(kLocal);
    return list;
  }
  static void Register(RelayRegistrationList& list, uint64_t id, const char* address = "127.0.0.1") {
    RegisterMeRequest request(URL(Ref("/x?Body=" + std::to_string(id) + "&ParentID=0")), HTTPHeaders());
    list.Register(request, UTextToIPAddress(Ref(address)));
  }
  static void Set(const char* name, uint32_t value) {
    ASSERT_TRUE(RegistryImplementation::WriteInteger(ConfigurationTypeClient, Ref("Razedaredu Riraro"),
                                                     Ref("ClientRegister"), Ref(name), value));
  }
  // The agents' port and a short pause, so that a test sends at once and waits little.
  void Agents(uint32_t delayMilliseconds = 1) {
    ASSERT_NE(agents_.Port(), 0u) << "python3 did not start";
    Set("UDPMessagePort", agents_.Port());
    Set("BatchDelay", delayMilliseconds);
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir dir_;
  const std::string db_ = dir_ / "registrationlist.db";
  std::unique_ptr<RelayRegistrationList> list_ = (InitializeRelayRegistrationDatabase(Loc(db_)), MakeList());
  ClientRegisterConfiguration configuration_;
  DisabledPersistentConnections noConnections_;
  UDPAgents agents_;
  UnixPlatform::Event stop_;
};

TEST_F(ClientNotificationQueueTest, BatchesAreTakenInTurnByComputer) {
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
  EXPECT_FALSE(queue.Pending().IsSet());

  queue.Queue(5, N(7));
  queue.Queue(9, N(7));
  EXPECT_TRUE(queue.Pending().IsSet());
  const auto five = queue.ConsumeBatch();
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->ComputerID(), 5u);
  // Behind the cursor: waits until the turn comes round again.
  queue.Queue(3, N(7));
  queue.Queue(5, N(4)); // 5's batch was taken: a new one starts
  std::vector<unsigned long long> order;
  while (const auto batch = queue.ConsumeBatch())
    order.push_back(batch->ComputerID());
  EXPECT_EQ(order, (std::vector<unsigned long long>{9, 3, 5}));
  EXPECT_FALSE(queue.Pending().IsSet());

  // An empty list still sets the event; the next take finds nothing and clears it.
  queue.QueueAll(std::vector<unsigned long long>{}, N(7));
  EXPECT_TRUE(queue.Pending().IsSet());
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
  EXPECT_FALSE(queue.Pending().IsSet());
}

TEST_F(ClientNotificationQueueTest, HistoriesAreTakenOnceAndMailboxesMakeNone) {
  MailboxVersion mailbox;
  mailbox.ComputerID = 6;
  mailbox.Version[0] = 3;
  const URL gather(Ref("http://deployment.test:52311/cgi-bin/gather.exe"));
  ClientNotificationQueue queue(*list_, configuration_, noConnections_, [&] { return gather; });
  queue.Queue(5, ClientNotificationMaker::Register());
  queue.QueueAll(std::vector<unsigned long long>{5, 8}, ClientNotificationMaker::ResendReport(10, 20));
  queue.Queue(5, ClientNotificationMaker::ResendReport(5, 12));
  queue.Queue(5, ClientNotificationMaker::ResendReport(8, 30));
  queue.QueueAll(std::vector<MailboxVersion>{mailbox});

  const ClientNotificationHistory five = queue.ConsumeHistory(5);
  EXPECT_TRUE(five.RegisterMark);
  EXPECT_TRUE(five.ResendReportMark);
  EXPECT_EQ(five.LowestReport, 5u);
  EXPECT_EQ(five.HighestReport, 30u);
  const ClientNotificationHistory again = queue.ConsumeHistory(5);
  EXPECT_FALSE(again.RegisterMark || again.ResendReportMark);
  EXPECT_EQ(again.HighestReport, 0u);
  const ClientNotificationHistory eight = queue.ConsumeHistory(8);
  EXPECT_EQ(eight.LowestReport, 10u);
  EXPECT_EQ(eight.HighestReport, 20u);
  EXPECT_FALSE(eight.RegisterMark);
  const ClientNotificationHistory six = queue.ConsumeHistory(6);
  EXPECT_FALSE(six.RegisterMark || six.ForceRefreshMark || six.ResendReportMark);

  // The batches hold the commands all the same; 6 has the mailbox command for its own site.
  std::vector<std::shared_ptr<ClientNotificationBatch>> batches;
  while (auto batch = queue.ConsumeBatch())
    batches.push_back(batch);
  ASSERT_EQ(batches.size(), 3u);
  const std::vector<ClientNotification> mail = batches[1]->Notifications();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_TRUE(mail[0] == ClientNotificationMaker::Mailbox(mailbox, gather));
}

TEST_F(ClientNotificationQueueTest, GatherURLIsReadBeforeTheQueueIsLocked) {
  // A gather URL source that needs another thread to queue (as the masthead's own lock can make a
  // producer wait) must not find the queue locked by the mailbox call.
  std::unique_ptr<ClientNotificationQueue> queue;
  bool otherQueued = false;
  // Outside the source: were the lock held, its end would wait for the blocked producer.
  std::future<void> other;
  queue = std::make_unique<ClientNotificationQueue>(*list_, configuration_, noConnections_, [&] {
    other = std::async(std::launch::async, [&] { queue->Queue(9, N(7)); });
    otherQueued = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return URL(Ref("http://deployment.test:52311/cgi-bin/gather.exe"));
  });
  MailboxVersion mailbox;
  mailbox.ComputerID = 6;
  queue->QueueAll(std::vector<MailboxVersion>{mailbox});
  ASSERT_TRUE(otherQueued);
  std::vector<unsigned long long> order;
  while (const auto batch = queue->ConsumeBatch())
    order.push_back(batch->ComputerID());
  EXPECT_EQ(order, (std::vector<unsigned long long>{6, 9}));
}

TEST_F(ClientNotificationQueueTest, CleanerForgetsComputersNoLongerRegistered) {
  Register(*list_, 5);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  queue.Queue(5, ClientNotificationMaker::Register());
  queue.Queue(6, ClientNotificationMaker::Register());
  queue.GarbageCollectHistory();
  EXPECT_TRUE(queue.ConsumeHistory(5).RegisterMark);
  EXPECT_FALSE(queue.ConsumeHistory(6).RegisterMark);
}

TEST_F(ClientNotificationQueueTest, BatchArrivesAsDatagramsInSendingOrder) {
  ASSERT_NO_FATAL_FAILURE(Agents());
  Set("PingRepetitionCount", 3);
  Register(*list_, 5);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  queue.Queue(5, ClientNotificationMaker::Register());
  queue.Queue(5, ClientNotificationMaker::IndexedDownload(3));
  queue.Queue(5, N(16, 0xA1B2C3D4u, 7));
  queue.Queue(5, N(13, 0x01020304u));
  queue.Queue(5, N(4));
  queue.SendBatch(stop_);
  EXPECT_FALSE(queue.Pending().IsSet());
  const std::vector<Datagram> got = agents_.Finish();
  ASSERT_EQ(got.size(), 15u);
  const std::vector<Message> m = Messages(got);
  const uint32_t order[] = {4, 13, 16, 8, 7};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].to, "127.0.0.1");
    EXPECT_EQ(m[i].command, order[i / 3]) << i;
    EXPECT_EQ(m[i].seq, m[i / 3 * 3].seq) << "repetitions share one sequence number";
    EXPECT_EQ(m[i].trailer, "DONE") << i;
    EXPECT_EQ(m[i].head, m[i].command == 16 ? "QRN11" : "QRN10") << i;
    EXPECT_EQ(m[i].size, m[i].command == 16 ? 25u : 21u) << i;
  }
  EXPECT_EQ(m[3].arg1, 0x01020304u);
  EXPECT_EQ(m[6].arg1, 0xA1B2C3D4u);
  EXPECT_EQ(m[6].arg2, 7u);
  EXPECT_EQ(m[9].arg1, 3u);
  // Big-endian on the wire.
  EXPECT_EQ(got[6].bytes.substr(13, 4), std::string("\xA1\xB2\xC3\xD4", 4));
  EXPECT_EQ(got[6].bytes.substr(9, 4), std::string("\0\0\0\x10", 4));
  // Distinct commands draw distinct sequence numbers (a clash of five random 32-bit draws is negligible).
  EXPECT_NE(m[0].seq, m[3].seq);
  EXPECT_NE(m[9].seq, m[12].seq);
}

TEST_F(ClientNotificationQueueTest, PersistentConnectionsGetTheSameBytes) {
  ASSERT_NO_FATAL_FAILURE(Agents());
  Register(*list_, 5);
  RecordingConnections connections;
  ClientNotificationQueue queue(*list_, configuration_, connections);
  queue.Queue(5, ClientNotificationMaker::ActionSite(ManyVersionOfSize<128u>()));
  queue.SendBatch(stop_);
  const std::vector<Datagram> got = agents_.Finish();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(connections.sent.size(), 1u);
  EXPECT_EQ(connections.sent[0].bytes, got[0].bytes);
  EXPECT_EQ(connections.sent[0].computerID, 5u);
  EXPECT_EQ(connections.sent[0].seq, Decode(got[0].bytes).seq);
}

TEST_F(ClientNotificationQueueTest, ChildUDPMessagesDisabledReachLoopbackAgentsOnly) {
  ASSERT_NO_FATAL_FAILURE(Agents());
  Register(*list_, 1, "127.0.0.1");
  Register(*list_, 2, "127.0.0.2");
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  queue.QueueAll(std::vector<unsigned long long>{1, 2}, ClientNotificationMaker::Register());
  queue.SendBatch(stop_);
  Set("DisableChildUDPMessages", 1);
  queue.QueueAll(std::vector<unsigned long long>{1, 2}, ClientNotificationMaker::IndexedDownload(4));
  queue.SendBatch(stop_);
  EXPECT_FALSE(queue.Pending().IsSet());
  std::vector<std::string> seen;
  for (const Datagram& d : agents_.Finish())
    seen.push_back(d.to + " " + std::to_string(Decode(d.bytes).command));
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1 7", "127.0.0.2 7", "127.0.0.1 8"}));
  EXPECT_TRUE(queue.ConsumeHistory(2).RegisterMark);
}

TEST_F(ClientNotificationQueueTest, UnregisteredOrExpiredComputersAreDroppedWithTheirHistoryKept) {
  ASSERT_NO_FATAL_FAILURE(Agents());
  auto shortList = MakeList(TimeInterval(1000000));
  Register(*shortList, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Register(*shortList, 4);
  ClientNotificationQueue queue(*shortList, configuration_, noConnections_);
  // 3 has expired, 5 never registered; 4 is current.
  queue.QueueAll(std::vector<unsigned long long>{3, 4, 5}, ClientNotificationMaker::Register());
  queue.SendBatch(stop_);
  EXPECT_FALSE(queue.Pending().IsSet());
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
  const std::vector<Datagram> got = agents_.Finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Decode(got[0].bytes).command, 7u);
  EXPECT_TRUE(queue.ConsumeHistory(3).RegisterMark);
  EXPECT_TRUE(queue.ConsumeHistory(5).RegisterMark);
}

// The gaps between consecutive arrivals, in nanoseconds; gaps[i] follows datagram i + 1.
std::vector<int64_t> Gaps(const std::vector<Datagram>& got) {
  std::vector<int64_t> gaps;
  for (std::size_t i = 1; i < got.size(); ++i)
    gaps.push_back(got[i].nanoseconds - got[i - 1].nanoseconds);
  return gaps;
}

// The datagram counts after which the sender paused: gaps of at least most of the pause.
std::vector<std::size_t> PausesAfter(const std::vector<Datagram>& got, int64_t pause) {
  std::vector<std::size_t> after;
  const std::vector<int64_t> gaps = Gaps(got);
  for (std::size_t i = 0; i < gaps.size(); ++i)
    if (gaps[i] >= pause * 9 / 10)
      after.push_back(i + 1);
  return after;
}

TEST_F(ClientNotificationQueueTest, SenderPausesAfterBatchCountMessagesAndAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Agents(200));
  Set("BatchCount", 100);
  Register(*list_, 5);
  Register(*list_, 6);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  // 150 messages over two batches: the count runs across batches.
  for (uint32_t i = 0; i < 80; ++i)
    queue.Queue(5, ClientNotificationMaker::IndexedDownload(i));
  for (uint32_t i = 0; i < 70; ++i)
    queue.Queue(6, ClientNotificationMaker::IndexedDownload(i));
  queue.SendBatch(stop_);
  const int64_t returned = WallNanoseconds();
  const std::vector<Datagram> got = agents_.Finish();
  ASSERT_EQ(got.size(), 150u);
  EXPECT_EQ(PausesAfter(got, 200 * kMillisecond), (std::vector<std::size_t>{101}));
  EXPECT_GE(returned - got.back().nanoseconds, 200 * kMillisecond * 9 / 10) << "the closing pause";
}

TEST_F(ClientNotificationQueueTest, RepetitionsCountTowardsThePause) {
  ASSERT_NO_FATAL_FAILURE(Agents(200));
  Set("BatchCount", 100);
  Set("PingRepetitionCount", 3);
  Register(*list_, 5);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  for (uint32_t i = 0; i < 40; ++i)
    queue.Queue(5, ClientNotificationMaker::IndexedDownload(i));
  queue.SendBatch(stop_);
  const std::vector<Datagram> got = agents_.Finish();
  ASSERT_EQ(got.size(), 120u);
  // After the 34th message, that is its third sending.
  EXPECT_EQ(PausesAfter(got, 200 * kMillisecond), (std::vector<std::size_t>{102}));
}

TEST_F(ClientNotificationQueueTest, RunWithNothingSentEndsWithoutPause) {
  Set("BatchDelay", 5000);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  queue.Queue(5, ClientNotificationMaker::Register()); // unregistered: dropped
  const auto start = std::chrono::steady_clock::now();
  queue.SendBatch(stop_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  EXPECT_FALSE(queue.Pending().IsSet());
}

TEST_F(ClientNotificationQueueTest, SetStopEventEndsTheRunBeforeTheNextBatch) {
  ASSERT_NO_FATAL_FAILURE(Agents(10000));
  Set("BatchCount", 1);
  Register(*list_, 5);
  Register(*list_, 6);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  stop_.SetEvent();
  queue.Queue(5, ClientNotificationMaker::Register());
  queue.SendBatch(stop_); // stopped before it starts: nothing taken
  EXPECT_TRUE(queue.Pending().IsSet());
  stop_.ResetEvent();

  for (uint32_t i = 0; i < 3; ++i)
    queue.Queue(5, ClientNotificationMaker::IndexedDownload(i));
  queue.Queue(6, ClientNotificationMaker::Register());
  // The pause after the second message of 5 waits on the stop event: setting it cuts the pause short, the
  // batch in hand is finished and 6's waits for the next run.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.SetEvent();
  });
  const auto start = std::chrono::steady_clock::now();
  queue.SendBatch(stop_);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(took, std::chrono::milliseconds(10000));
  std::vector<uint32_t> commands;
  for (const Message& m : Messages(agents_.Finish()))
    commands.push_back(m.command);
  EXPECT_EQ(commands, (std::vector<uint32_t>{8, 8, 8, 7}));
  const auto waiting = queue.ConsumeBatch();
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->ComputerID(), 6u);
}

TEST_F(ClientNotificationQueueTest, ProducersNeverWaitForThePausingSender) {
  ASSERT_NO_FATAL_FAILURE(Agents(60000));
  Set("BatchCount", 0);
  Register(*list_, 5);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  queue.Queue(5, ClientNotificationMaker::Register());
  std::atomic<bool> senderDone{false};
  std::thread sender([&] {
    queue.SendBatch(stop_);
    senderDone = true;
  });
  // The batch is taken (and the event cleared) before the first message is sent; the pause follows it.
  while (queue.Pending().IsSet() && !senderDone)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> producers;
  for (unsigned t = 0; t < 8; ++t)
    producers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 200; ++i)
        queue.Queue(1000 + t, ClientNotificationMaker::IndexedDownload(i));
    });
  for (std::thread& p : producers)
    p.join();
  const bool pausing = !senderDone;
  stop_.SetEvent();
  sender.join();
  EXPECT_TRUE(pausing) << "every producer finished while the sender was in its pause";
  std::vector<unsigned long long> waiting;
  while (const auto batch = queue.ConsumeBatch()) {
    waiting.push_back(batch->ComputerID());
    EXPECT_EQ(batch->Notifications().size(), 200u);
  }
  EXPECT_EQ(waiting.size(), 8u);
}

TEST_F(ClientNotificationQueueTest, ScheduledTasksSendAndClean) {
  ASSERT_NO_FATAL_FAILURE(Agents());
  ASSERT_TRUE(RegistryImplementation::WriteInteger(ConfigurationTypeClient, Ref("QRNRelay"),
                                                   Ref("ClientNotifier"),
                                                   Ref("HistoryCleanupIntervalMinutes"), 1));
  Register(*list_, 5);
  ClientNotificationQueue queue(*list_, configuration_, noConnections_);
  TaskScheduler scheduler;
  queue.ScheduleTasks(scheduler);
  const PeriodicTask* cleaner = scheduler.NextPeriodicTask();
  ASSERT_NE(cleaner, nullptr);
  EXPECT_EQ(cleaner->Name(), "ClientNotificationHistoryCleaner");
  // One minute, not the default fifteen.
  EXPECT_GT(cleaner->WaitTime().Microseconds(), 50 * 1000000LL);
  EXPECT_LE(cleaner->WaitTime().Microseconds(), 60 * 1000000LL);
  scheduler.Start();
  queue.Queue(5, ClientNotificationMaker::Register());
  // The notifier runs on the pending event: the message arrives without anyone calling SendBatch.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queue.Pending().IsSet() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  scheduler.Stop();
  const std::vector<Datagram> got = agents_.Finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Decode(got[0].bytes).command, 7u);
}

// Lines written to the named logs in the child of the test below, one a line.
std::ofstream* childLog = nullptr;

void WriteChildLogLine(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  if (childLog != nullptr)
    *childLog << "log " << EncodingCast<std::string>(name) << ": " << EncodingCast<std::string>(line) << "\n"
              << std::flush;
}

bool LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
  if (s >= 0)
    ::close(s);
  return up;
}

// An agent whose address has no route (an IPv6 one, in a network namespace of the test's own with only the
// loopback up) costs only its own datagram: the IPv4 agent after it, whose datagram waits while the IPv6
// one is sent, still gets its Register, and the task's error line names the address that failed.
TEST_F(ClientNotificationQueueTest, AnUnroutableAgentCostsOnlyItsOwnDatagrams) {
  Register(*list_, 5, "2001:db8::1");
  Register(*list_, 6, "127.0.0.1");
  const std::string results = dir_ / "results.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp())
      ::_exit(77);
    std::ofstream out(results);
    childLog = &out;
    SetNamedLogLineWriter(&WriteChildLogLine);
    {
      // The agents of the fixture live in the first namespace: these are started in the new one.
      UDPAgents agents;
      if (agents.Port() == 0)
        ::_exit(3);
      Set("UDPMessagePort", agents.Port());
      Set("BatchDelay", 1);
      ClientNotificationQueue queue(*list_, configuration_, noConnections_);
      TaskScheduler scheduler;
      queue.ScheduleTasks(scheduler);
      scheduler.Start();
      queue.QueueAll(std::vector<unsigned long long>{5, 6}, ClientNotificationMaker::Register());
      // The run ends with the error line; generous for a loaded machine.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const auto logged = [&] {
        std::ifstream in(results);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("Error running task ClientNotifier") != std::string::npos;
      };
      while ((queue.Pending().IsSet() || !logged()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      scheduler.Stop();
      out << "pending " << queue.Pending().IsSet() << "\n";
      for (const Datagram& d : agents.Finish())
        out << "datagram " << d.to << " " << Decode(d.bytes).command << "\n";
    }
    SetNamedLogLineWriter(nullptr);
    childLog = nullptr;
    out.close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "needs a private network namespace (unshare, as root) for an address without a route";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "python3 did not start in the namespace";
  std::vector<std::string> lines;
  {
    std::ifstream in(results);
    for (std::string line; std::getline(in, line);)
      // The debug lines of the datagrams that went carry random sequence numbers.
      if (!line.empty() && !line.starts_with("log debug: Sent UDP ping to "))
        lines.push_back(line);
  }
  const std::string unreachable = std::to_string(ENETUNREACH);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "log debug: Tasks scheduled: ClientNotifier, ClientNotificationHistoryCleaner",
                "log critical: ERROR: unable to send packet (Error #" + unreachable + ").",
                "log critical: Error running task ClientNotifier: Error: socket operation failed. Not sent "
                "to: 2001:db8::1 (Error #" +
                    unreachable + ").",
                "pending 0",
                "datagram 127.0.0.1 7",
            }));
}

TEST_F(ClientNotificationQueueTest, DeliverySendsTheLowByteOfTheRepetitionCount) {
  ASSERT_NO_FATAL_FAILURE(Agents());
  const IPAddressUnified loopback = UTextToIPAddress(Ref("127.0.0.1"));
  SendClientNotification(ClientNotificationMaker::Register(), loopback, agents_.Port(), 0x102, 5,
                         noConnections_);
  SendClientNotification(ClientNotificationMaker::IsReachable(), loopback, agents_.Port(), 0x100, 5,
                         noConnections_);
  // The placeholder of a client reached only through its persistent connection gets no datagram.
  RecordingConnections connections;
  SendClientNotification(ClientNotificationMaker::IndexedDownload(1),
                         UTextToIPAddress(Ref("255.255.255.255")), agents_.Port(), 1, 5, connections);
  EXPECT_EQ(connections.sent.size(), 1u);
  const std::vector<Message> messages = Messages(agents_.Finish());
  std::vector<uint32_t> commands;
  for (const Message& m : messages)
    commands.push_back(m.command);
  EXPECT_EQ(commands, (std::vector<uint32_t>{7, 7}));
  // The two sendings of one message are one message: the same sequence number.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].seq, messages[1].seq);
}

} // namespace
