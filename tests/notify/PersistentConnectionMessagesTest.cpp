#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/Compression.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/IncomingNotificationPlugIn.h"
#include "notify/IncomingNotificationQueue.h"
#include "notify/NotificationDelivery.h"
#include "notify/PersistentConnectionTable.h"
#include "notify/PersistentConnectionTestSupport.h"
#include "notify/RelayNotification.h"
#include "notify/UDPAgentSupport.h"

namespace {

using namespace KeptTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

const char kSubnet[] = "10.7.0.0/16";

std::string Local(uint64_t host) {
  return "127.0.0." + std::to_string(host);
}

std::string BigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// A client message of the given length: a head, filler, the trailer "DONE".
BufferOfSize<512> Message(uint32_t length) {
  std::string bytes = "QRN10" + BigEndian(7) + BigEndian(25);
  while (bytes.size() + 4 < length)
    bytes += static_cast<char>('a' + bytes.size() % 26);
  bytes += "DONE";
  bytes.resize(length);
  BufferOfSize<512> message;
  message << ConstData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return message;
}

std::string Text(const BufferOfSize<512>& message) {
  const ConstData written = message.Written();
  return std::string(reinterpret_cast<const char*>(written.Start()), written.Length());
}

// The wrapper a neighbour gets for the target at the address.
std::string Wrapped(const BufferOfSize<512>& message, uint32_t seq, const std::string& address) {
  const std::string inner = Text(message);
  return "QRN13" + BigEndian(seq) + BigEndian(26) + BigEndian(static_cast<uint32_t>(address.size())) +
         BigEndian(static_cast<uint32_t>(inner.size() - 4)) + address + inner;
}

class MessagesTest : public PersistentConnectionTest {
protected:
  void SetUp() override {
    PersistentConnectionTest::SetUp();
    Enable();
    Table();
  }
  // Registered in the subnet from its own address and kept from there.
  KeptPeer Neighbour(uint64_t id) {
    Register(id, Local(id), Local(id), kSubnet);
    return Kept(id, Local(id));
  }
  uint32_t Reopens(uint64_t id) {
    uint32_t n = 0;
    for (const AddressesToPing& record : table_->Ping().Pending())
      n += record.computerID == id && record.notification.command == 28 ? 1 : 0;
    return n;
  }
  // Proves that nothing else reached the peer: a direct message after which its stream holds only that.
  void ExpectOnly(KeptPeer& peer, uint64_t id, const std::string& before) {
    const BufferOfSize<512> marker = Message(40);
    ASSERT_TRUE(table_->SendMessage(marker, Address(Local(id)), 99, id));
    EXPECT_EQ(peer.WaitFor(before.size() + 40), before + Text(marker)) << id;
  }
};

TEST_F(MessagesTest, AnOwnConnectionGetsExactlyTheDatagramsBytesThroughTLS) {
  UDPAgentTesting::UDPAgents agents;
  ASSERT_NE(agents.Port(), 0u);
  KeptPeer own = Neighbour(42);
  // 127.0.0.2 is no loopback address to the table, but reaches the agents' second socket.
  SendClientNotification(ClientNotificationMaker::PersistentHeartbeat(600), Address("127.0.0.2"),
                         agents.Port(), 1, 42, *table_);
  const std::vector<UDPAgentTesting::Datagram> datagrams = agents.Finish();
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(own.WaitFor(datagrams[0].bytes.size()), datagrams[0].bytes);
  EXPECT_TRUE(Logged("Sent TCP message to client 42"));
}

TEST_F(MessagesTest, WhatThePeerSentIsDrainedThroughTheSession) {
  Register(42, Local(42), Local(42), kSubnet);
  KeptPeer own = Kept(42, Local(42), false, "chatter");
  pollfd record{own.request->socket.Descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&record, 1, 30000), 1);
  // The probes before the writes drop the 40,000 bytes, 16 KiB at a time; the messages all go, whole.
  std::string expected;
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    const BufferOfSize<512> message = Message(100 + seq);
    ASSERT_TRUE(table_->SendMessage(message, Address(Local(42)), seq, 42));
    expected += Text(message);
  }
  EXPECT_EQ(own.WaitFor(expected.size()), expected);
}

TEST_F(MessagesTest, APeerThatEndedItsSessionIsDeadThoughItsSocketStaysOpen) {
  Register(42, Local(42), Local(42), kSubnet);
  KeptPeer own = Kept(42, Local(42), false, "shutdown");
  // Its alert has come: waiting on the socket, or read already with the end of the handshake.
  ASSERT_TRUE(Eventually([&] {
    pollfd record{own.request->socket.Descriptor(), POLLIN, 0};
    return ::poll(&record, 1, 0) == 1 ||
           (SSL_get_shutdown(own.request->socket.Session()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }));
  // Only the session knows the close: its alert is a record like any other to the descriptor.
  EXPECT_FALSE(table_->SendMessage(Message(30), Address(Local(42)), 1, 42));
  EXPECT_TRUE(Keys().empty());
}

TEST_F(MessagesTest, AClientWithoutAConnectionIsReachedThroughTheLowerNeighbour) {
  Register(50, Local(50), Local(50), kSubnet);
  KeptPeer six = Neighbour(6);
  KeptPeer five = Neighbour(5);
  const BufferOfSize<512> message = Message(30);
  ASSERT_TRUE(table_->SendMessage(message, Address(Local(50)), 1234, 50));
  const std::string wrapped = Wrapped(message, 1234, Local(50));
  EXPECT_EQ(five.WaitFor(wrapped.size()), wrapped);
  EXPECT_TRUE(Logged("Sent TCP message to client 5"));
  ExpectOnly(six, 6, "");
  // Both neighbours were chosen, so both remember the target.
  table_->SendReopenMessage(5);
  table_->SendReopenMessage(6);
  EXPECT_EQ(Reopens(50), 2u);

  // The first neighbour dies: its ring is asked to reopen, it goes, the second carries the message.
  five.Leave();
  ASSERT_TRUE(table_->SendMessage(message, Address(Local(50)), 1235, 50));
  EXPECT_EQ(Reopens(50), 3u);
  EXPECT_TRUE(Logged("Removed persistent connection to client 5"));
  EXPECT_EQ(Keys(), (std::set<ConnectionKey>{{6, false}}));
  const std::string again = Wrapped(message, 1235, Local(50));
  const std::string direct = Text(Message(40));
  EXPECT_EQ(six.WaitFor(direct.size() + again.size()), direct + again);
}

TEST_F(MessagesTest, ADeadOwnConnectionIsRemovedAndNoNeighbourTried) {
  Register(42, Local(42), Local(42), kSubnet);
  KeptPeer own = Kept(42, Local(42));
  KeptPeer five = Neighbour(5);
  own.Leave();
  EXPECT_FALSE(table_->SendMessage(Message(30), Address(Local(42)), 1, 42));
  EXPECT_TRUE(Logged("Removed persistent connection to client 42"));
  EXPECT_EQ(Keys(), (std::set<ConnectionKey>{{5, false}}));
  ExpectOnly(five, 5, "");
}

TEST_F(MessagesTest, NoRoute) {
  KeptPeer own = Neighbour(42);
  KeptPeer five = Neighbour(5);
  Register(51, Local(51), "", kSubnet);   // no persistent address
  Register(52, Local(52), Local(52), ""); // no persistent subnet
  Register(0, Local(60), Local(60), kSubnet);
  struct Case {
    const char* address;
    uint64_t id;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", 42},
                                         {"::1", 42},
                                         {"::ffff:127.0.0.1", 42},
                                         {"127.0.0.60", 0},
                                         {"127.0.0.53", 53},
                                         {"127.0.0.51", 51},
                                         {"127.0.0.52", 52}})
    EXPECT_FALSE(table_->SendMessage(Message(30), Address(c.address), 1, c.id)) << c.address;
  ExpectOnly(own, 42, "");
  ExpectOnly(five, 5, "");
}

TEST_F(MessagesTest, AWrappedMessageGoesOnlyWhenItFitsWhole) {
  Register(50, Local(50), Local(50), kSubnet);
  KeptPeer five = Neighbour(5);
  // 21 bytes of head and the 10 of "127.0.0.50" leave 481 for the message.
  const BufferOfSize<512> fits = Message(481);
  ASSERT_TRUE(table_->SendMessage(fits, Address(Local(50)), 8, 50));
  const std::string wrapped = Wrapped(fits, 8, Local(50));
  EXPECT_EQ(wrapped.size(), 512u);
  EXPECT_EQ(five.WaitFor(wrapped.size()), wrapped);
  EXPECT_FALSE(table_->SendMessage(Message(482), Address(Local(50)), 9, 50));
  ExpectOnly(five, 5, wrapped);
  // Sent direct, any length goes whole.
  KeptPeer own = Kept(50, Local(50));
  ASSERT_TRUE(table_->SendMessage(Message(512), Address(Local(50)), 10, 50));
  EXPECT_EQ(own.WaitFor(512), Text(Message(512)));
}

TEST_F(MessagesTest, RelayFramesReadByTheRelaysOwnReader) {
  RelayReader reader(port_);
  KeptRelay(9, reader);
  ASSERT_TRUE(table_->SendRelayNotification({9, true}, PersistentRelayHeartbeatMessage()));
  EXPECT_TRUE(Logged("Sent persistent message to relay 9"));
  EXPECT_EQ(reader.Bytes(17), std::string("\x01\0\0\0\x09\0\0\0HEARTBEAT", 17));

  RelayNotification sent;
  sent.indexedDownloads = {3, 1};
  sent.mailboxes[12] = RelayNotification::Version();
  sent.mailboxes[12][0] = 4;
  const AutoUString<UTF8> json = JSONSerialize(sent);
  const PersistentRelayMessage frame{
      PersistentRelayNotification{Compress(ConstData(json.begin(), json.SizeInUnits()))}};
  ASSERT_TRUE(table_->SendRelayNotification({9, true}, frame));
  const PersistentRelayMessage read = reader.Next();
  ASSERT_EQ(read.index(), 0u);
  IncomingNotificationQueue queue;
  QueuePersistentNotification(queue, std::get<PersistentRelayNotification>(read));
  const std::unique_ptr<RelayNotification> received = queue.ConsumeBatch();
  ASSERT_NE(received, nullptr);
  EXPECT_TRUE(*received == sent);

  // No entry: false, no line.
  const std::size_t lines = DebugLines().size();
  EXPECT_FALSE(table_->SendRelayNotification({10, true}, PersistentRelayHeartbeatMessage()));
  EXPECT_EQ(DebugLines().size(), lines);
}

TEST_F(MessagesTest, WritersOfOneConnectionNeverInterleave) {
  RelayReader reader(port_);
  KeptRelay(9, reader);
  // Each frame larger than a TLS record and than what the socket takes at once.
  const std::vector<PersistentRelayMessage> frames{
      PersistentRelayHeartbeat{TestSupport::PatternBytes(300000, 1)},
      PersistentRelayHeartbeat{TestSupport::PatternBytes(200000, 2)}};
  constexpr int kEach = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (const PersistentRelayMessage& frame : frames)
    writers.emplace_back([&, frame] {
      for (int i = 0; i < kEach; ++i)
        if (!table_->SendRelayNotification({9, true}, frame))
          ++failed;
    });
  std::vector<std::string> texts;
  try {
    for (int i = 0; i < 2 * kEach; ++i)
      texts.push_back(std::get<PersistentRelayHeartbeat>(reader.Next()).text);
  } catch (...) {
    ADD_FAILURE() << "frame " << texts.size() << " did not read";
  }
  for (std::thread& t : writers)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(texts.size(), 2u * kEach);
  for (const std::string& text : texts)
    EXPECT_TRUE(text == std::get<PersistentRelayHeartbeat>(frames[0]).text ||
                text == std::get<PersistentRelayHeartbeat>(frames[1]).text);
}

TEST_F(MessagesTest, AChildThatStopsReadingIsGivenUpAtTheLimit) {
  Register(9, Local(9), "", "", true);
  KeptPeer child = Kept(9, Local(9), true, "stall");
  const PersistentRelayMessage big{PersistentRelayNotification{TestSupport::PatternBytes(16u << 20, 3)}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(table_->SendRelayNotification({9, true}, big));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(Keys().empty());
  // Gone from the table, a later frame fails at once.
  EXPECT_FALSE(table_->SendRelayNotification({9, true}, PersistentRelayHeartbeatMessage()));
}

} // namespace
