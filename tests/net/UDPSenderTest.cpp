#include "net/UDPSender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/SecureRandom.h"
#include "net/UDPReceiver.h"
#include "platform/NamedLogLine.h"
#include "support/TextTestSupport.h"

namespace {

IPAddressUnified P(const char* s) {
  return TestSupport::AddressOf(s);
}

using TestSupport::HostListsIPv6;

struct Receiver : TestSupport::UDPReceiver {
  explicit Receiver(int family) : UDPReceiver(family, 300) {}
};

class PersistentDouble : public PersistentRelayConnections {
public:
  bool IsEnabled() override { return enabled; }
  bool SendMessage(const BufferOfSize<512>& message, const IPAddressUnified& address, uint32_t seq,
                   uint64_t computerID) override {
    messages.push_back(MakeString(message.Written()));
    addresses.push_back(address);
    seqs.push_back(seq);
    computers.push_back(computerID);
    return false;
  }
  int32_t CheckPersistentConnectionEligibility(uint64_t, const IPAddressUnified&, bool) override { return 1; }
  bool enabled = true;
  std::vector<std::string> messages;
  std::vector<IPAddressUnified> addresses;
  std::vector<uint32_t> seqs;
  std::vector<uint64_t> computers;
};

// Collects the named-log lines written while it lives.
class LogCapture {
public:
  LogCapture() {
    Lines().clear();
    SetNamedLogLineWriter(&Write);
  }
  ~LogCapture() { SetNamedLogLineWriter(nullptr); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const std::string& l : Lines())
      if (l == line)
        return true;
    return false;
  }

private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static void Write(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(EncodingCast<std::string>(name) + ": " + EncodingCast<std::string>(line));
  }
};

ClientNotification Command(ClientCommandID id, std::optional<uint32_t> first = {},
                           std::optional<uint32_t> second = {}) {
  ClientNotification n;
  n.command = id;
  n.arg1 = first;
  n.arg2 = second;
  return n;
}

// Payloads are encoded by a plain RFC 4648 encoder here; the sender's decoding is what is under test.
std::string Base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v =
        (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k)
      out += alphabet[(v >> (6 * k)) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Macs(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i)
    for (int b = 0; b < 6; ++b)
      bytes += static_cast<char>(0x10 * b + i);
  return bytes;
}

ClientNotification WakeOnLan(const char* subnet, unsigned char prefix, const std::string& payload) {
  ClientNotification n;
  n.command = ClientCommand::WakeOnLanForward;
  n.subnet = IPSubnetUnified(P(subnet), prefix);
  n.payload = CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(payload));
  return n;
}

std::string Be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

TEST(UDPSenderTest, DownloadAvailableBytesOnBothLoopbacks) {
  const std::string expected = "51 52 4e 31 30 00 00 00 01 00 00 00 08 00 00 00 05 44 4f 4e 45";
  std::vector<const char*> targets = {"127.0.0.1"};
  if (HostListsIPv6())
    targets.push_back("::1");
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    Receiver receiver(std::strchr(target, ':') ? AF_INET6 : AF_INET);
    PersistentDouble persistent;
    LogCapture log;
    UDPSender sender(receiver.Port(), 1);
    sender.SendMessageUsingSEQ(Command(8, 5), P(target), 1, 77, persistent);
    const std::vector<std::string> got = receiver.ReceiveAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(TestSupport::SpacedHex(got[0]), expected);
    ASSERT_EQ(persistent.messages.size(), 1u);
    EXPECT_EQ(TestSupport::SpacedHex(persistent.messages[0]), expected);
    EXPECT_EQ(persistent.seqs[0], 1u);
    EXPECT_EQ(persistent.computers[0], 77u);
    EXPECT_TRUE(persistent.addresses[0] == P(target));
    EXPECT_TRUE(LogCapture::Has(std::string("debug: Sent UDP ping to ") + target + " command id=8, seq#=1"));
  }
}

TEST(UDPSenderTest, RepeatsShareOneRandomSequenceNumber) {
  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  persistent.enabled = false;
  UDPSender sender(receiver.Port(), 3);
  sender.SendMessage(Command(4), P("127.0.0.1"), 1, persistent);
  const std::vector<std::string> first = receiver.ReceiveAll();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(first[1], first[2]);
  EXPECT_TRUE(persistent.messages.empty());
  sender.SendMessage(Command(4), P("127.0.0.1"), 1, persistent);
  const std::vector<std::string> second = receiver.ReceiveAll();
  ASSERT_EQ(second.size(), 3u);
  // The sequence number is bytes 5 to 8; two draws of 32 random bits do not repeat in practice.
  EXPECT_NE(first[0].substr(5, 4), second[0].substr(5, 4));

  // The sequence number is the generator's draw.
  SecureRandomTesting::SetByteSource([](unsigned char* b, int n) {
    for (int i = 0; i < n; ++i)
      b[i] = static_cast<unsigned char>(0xA0 + i);
    return 1;
  });
  sender.SendMessage(Command(4), P("127.0.0.1"), 1, persistent);
  SecureRandomTesting::SetByteSource(nullptr);
  const std::vector<std::string> drawn = receiver.ReceiveAll();
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(TestSupport::SpacedHex(drawn[0].substr(5, 4)), "a0 a1 a2 a3");

  UDPSender never(receiver.Port(), 0);
  never.SendMessage(Command(4), P("127.0.0.1"), 1, persistent);
  EXPECT_TRUE(receiver.ReceiveAll().empty());
}

TEST(UDPSenderTest, MessageLayouts) {
  BufferOfSize<512> m;
  ASSERT_TRUE(UDPSender::BuildMessage(Command(9), 7, m));
  EXPECT_EQ(MakeString(m.Written()), "QRN11" + Be32(7) + Be32(9) + Be32(0) + Be32(0) + "DONE");
  ASSERT_TRUE(UDPSender::BuildMessage(Command(16, 1, 2), 7, m));
  EXPECT_EQ(MakeString(m.Written()), "QRN11" + Be32(7) + Be32(16) + Be32(1) + Be32(2) + "DONE");
  ASSERT_TRUE(UDPSender::BuildMessage(Command(23, {}, 3), 7, m));
  EXPECT_EQ(MakeString(m.Written()), "QRN11" + Be32(7) + Be32(23) + Be32(0) + Be32(3) + "DONE");
  // Every other command, even with a second argument, is QRN10.
  ASSERT_TRUE(UDPSender::BuildMessage(Command(2, 0x01020304, 9), 0xFFFFFFFF, m));
  EXPECT_EQ(MakeString(m.Written()), "QRN10" + Be32(0xFFFFFFFF) + Be32(2) + Be32(0x01020304) + "DONE");

  ClientNotification push;
  push.command = ClientCommand::PushNotification;
  push.pushNotifyType = CopiedUString<UTF8>(U8("alert"));
  push.pushNotifyPayload = CopiedUString<UTF8>(U8("{\"a\":1}"));
  ASSERT_TRUE(UDPSender::BuildMessage(push, 5, m));
  EXPECT_EQ(MakeString(m.Written()), "QRN13" + Be32(5) + Be32(24) + Be32(5) + Be32(7) + "alert{\"a\":1}DONE");
  // The longest texts the push maker lets through: 344 bytes.
  push.pushNotifyType = CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(std::string(64, 't')));
  const std::string longPayload(255, 'p');
  push.pushNotifyPayload = CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(longPayload));
  ASSERT_TRUE(UDPSender::BuildMessage(push, 5, m));
  EXPECT_EQ(m.WrittenLength(), 344u);
  // Texts that cannot fit are refused rather than cut (a cut message would carry wrong lengths).
  const std::string tooLong(500, 'p');
  push.pushNotifyPayload = CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(tooLong));
  EXPECT_THROW(UDPSender::BuildMessage(push, 5, m), DataOverflow);
  // A push whose texts are absent goes out with two empty texts.
  ClientNotification bare;
  bare.command = ClientCommand::PushNotification;
  ASSERT_TRUE(UDPSender::BuildMessage(bare, 5, m));
  EXPECT_EQ(MakeString(m.Written()), "QRN13" + Be32(5) + Be32(24) + Be32(0) + Be32(0) + "DONE");
}

TEST(UDPSenderTest, WakeOnLanForwards) {
  BufferOfSize<512> m;
  ASSERT_TRUE(UDPSender::BuildMessage(WakeOnLan("192.168.1.0", 24, Base64(Macs(2))), 3, m));
  EXPECT_EQ(m.WrittenLength(), 146u);
  const std::string expected4 = "QRN12" + Be32(3) + Be32(20) + std::string("\xc0\xa8\x01\x00", 4) + "\x18" +
                                Be32(2) + Macs(2) + std::string(18 * 6, '\0') + "DONE";
  EXPECT_EQ(MakeString(m.Written()), expected4);

  ASSERT_TRUE(UDPSender::BuildMessage(WakeOnLan("fe80::", 64, Base64(Macs(2))), 3, m));
  EXPECT_EQ(m.WrittenLength(), 158u);
  EXPECT_EQ(MakeString(m.Written()).substr(13, 17),
            std::string("\xfe\x80", 2) + std::string(14, '\0') + "\x40");

  // 20 addresses: no zero entries. Bytes outside the alphabet are skipped.
  std::string twenty = Base64(Macs(20));
  twenty.insert(10, "\r\n");
  ASSERT_TRUE(UDPSender::BuildMessage(WakeOnLan("10.0.0.0", 8, twenty), 3, m));
  EXPECT_EQ(MakeString(m.Written()).substr(18), Be32(20) + Macs(20) + "DONE");

  // Dropped: 21 addresses, 13 decoded bytes, 119 decoded bytes; 121 bytes do not fit either.
  for (const std::string& payload : {Base64(Macs(21)), Base64(std::string(13, 'x')),
                                     Base64(std::string(119, 'x')), Base64(std::string(121, 'x'))}) {
    EXPECT_FALSE(UDPSender::BuildMessage(WakeOnLan("10.0.0.0", 8, payload), 3, m)) << payload;
  }

  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  LogCapture log;
  UDPSender sender(receiver.Port(), 1);
  sender.SendMessageUsingSEQ(WakeOnLan("10.0.0.0", 8, Base64(Macs(21))), P("127.0.0.1"), 1, 1, persistent);
  EXPECT_TRUE(receiver.ReceiveAll().empty());
  EXPECT_TRUE(persistent.messages.empty());

  ClientNotification missing;
  missing.command = ClientCommand::WakeOnLanForward;
  missing.subnet = IPSubnetUnified(P("10.0.0.0"), 8);
  sender.SendMessageUsingSEQ(missing, P("127.0.0.1"), 1, 1, persistent);
  EXPECT_TRUE(receiver.ReceiveAll().empty());
  EXPECT_TRUE(LogCapture::Has("critical: WakeOnLanForward request without payload discarded."));

  sender.SendMessageUsingSEQ(WakeOnLan("10.0.0.0", 8, Base64(Macs(1))), P("127.0.0.1"), 1, 1, persistent);
  const std::vector<std::string> sent = receiver.ReceiveAll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 146u);
  EXPECT_TRUE(LogCapture::Has("performance: Sending out WoLF packet to 127.0.0.1"));
}

TEST(UDPSenderTest, BroadcastGoesOnlyToPersistentConnections) {
  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  UDPSender sender(receiver.Port(), 1);
  sender.SendMessageUsingSEQ(Command(8, 5), P("255.255.255.255"), 1, 9, persistent);
  EXPECT_TRUE(receiver.ReceiveAll().empty());
  ASSERT_EQ(persistent.messages.size(), 1u);
  EXPECT_TRUE(persistent.addresses[0] == P("255.255.255.255"));
  EXPECT_FALSE(sender.Socket().IsOpen());
}

TEST(UDPSenderTest, SocketFailuresRaiseUDPSocketError) {
  PersistentDouble persistent;
  LogCapture log;
  // Port 0 is refused by sendto.
  UDPSender toPortZero(0, 1);
  try {
    toPortZero.SendMessageUsingSEQ(Command(8), P("127.0.0.1"), 1, 1, persistent);
    FAIL() << "no error";
  } catch (const UDPSocketError& e) {
    EXPECT_STREQ(e.what(), "Error: socket operation failed.");
  }
  EXPECT_TRUE(LogCapture::Has("critical: ERROR: unable to send packet (Error #" +
                              std::to_string(toPortZero.Socket().LastError()) + ").\n"));
  EXPECT_NE(toPortZero.Socket().LastError(), 0);
}

// Datagrams queued past the capacity go out in the order queued, repeats together with one number, and the
// persistent connections see every message as it is queued.
TEST(UDPSenderTest, QueuedMessagesGoOutInOrder) {
  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  LogCapture log;
  UDPSender sender(receiver.Port(), 2);
  const uint32_t count = UDPSender::PendingCapacity + 37;
  for (uint32_t i = 0; i < count; ++i)
    sender.QueueMessage(Command(8, 1000 + i), P("127.0.0.1"), i, persistent);
  EXPECT_EQ(persistent.messages.size(), 2 * count);
  // Two full loads have gone already; the rest waits for the flush.
  EXPECT_EQ(sender.PendingCount(), 2 * count % UDPSender::PendingCapacity);
  sender.FlushMessages();
  EXPECT_EQ(sender.PendingCount(), 0u);
  const std::vector<std::string> got = receiver.ReceiveAll();
  ASSERT_EQ(got.size(), 2 * count);
  std::vector<std::string> seqs;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& first = got[2 * i];
    EXPECT_EQ(first, got[2 * i + 1]);
    EXPECT_EQ(first, persistent.messages[2 * i]);
    EXPECT_EQ(first.substr(0, 5), "QRN10");
    EXPECT_EQ(first.substr(9, 8), Be32(8) + Be32(1000 + i)) << i;
    EXPECT_EQ(persistent.computers[2 * i], i);
    seqs.push_back(first.substr(5, 4));
    const uint32_t seq = (uint32_t(uint8_t(first[5])) << 24) | (uint32_t(uint8_t(first[6])) << 16) |
                         (uint32_t(uint8_t(first[7])) << 8) | uint8_t(first[8]);
    EXPECT_TRUE(
        LogCapture::Has("debug: Sent UDP ping to 127.0.0.1 command id=8, seq#=" + std::to_string(seq)));
  }
  // Each message has a number of its own.
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::unique(seqs.begin(), seqs.end()), seqs.end());
  sender.FlushMessages();
  EXPECT_TRUE(receiver.ReceiveAll().empty());
}

// The family and port of the socket the sender used last.
std::pair<int, uint16_t> LastSocket(const UDPSender& sender) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  if (::getsockname(sender.Socket().Descriptor(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return {-1, 0};
  const uint16_t port = at.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(at).sin_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in6&>(at).sin6_port);
  return {at.ss_family, port};
}

// IPv4 targets go through a plain IPv4 socket and IPv6 targets through another; mixing the two reopens
// neither, so each family keeps its source port.
TEST(UDPSenderTest, EachFamilyKeepsASocketOfItsOwn) {
  if (!HostListsIPv6())
    GTEST_SKIP() << "no IPv6 on this host";
  Receiver four(AF_INET);
  PersistentDouble persistent;
  persistent.enabled = false;
  // Nothing listens at that port on ::1: the IPv6 datagrams only show which socket sent them.
  UDPSender sender(four.Port(), 1);
  sender.SendMessageUsingSEQ(Command(8, 1), P("127.0.0.1"), 1, 1, persistent);
  const auto first = LastSocket(sender);
  EXPECT_EQ(first.first, AF_INET);
  sender.SendMessageUsingSEQ(Command(8, 2), P("::1"), 2, 2, persistent);
  const auto second = LastSocket(sender);
  EXPECT_EQ(second.first, AF_INET6);
  sender.QueueMessage(Command(8, 3), P("127.0.0.1"), 3, persistent);
  sender.QueueMessage(Command(8, 4), P("::1"), 4, persistent);
  sender.QueueMessage(Command(8, 5), P("127.0.0.1"), 5, persistent);
  sender.FlushMessages();
  EXPECT_EQ(LastSocket(sender), first);
  sender.SendMessageUsingSEQ(Command(8, 6), P("::1"), 6, 6, persistent);
  EXPECT_EQ(LastSocket(sender), second);
  const std::vector<std::string> got = four.ReceiveAll();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].substr(9, 8), Be32(8) + Be32(static_cast<uint32_t>(2 * i + 1))) << i;
}

bool DebugIsOff(const UStringRef<UTF8>& log) noexcept {
  return EncodingCast<std::string>(log) != "debug";
}

// With nobody reading the "debug" log its lines are not even made; the datagrams go out all the same.
TEST(UDPSenderTest, NoDebugLinesWhileTheDebugLogIsOff) {
  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  persistent.enabled = false;
  LogCapture log;
  SetNamedLogLineFilter(&DebugIsOff);
  UDPSender sender(receiver.Port(), 1);
  sender.SendMessageUsingSEQ(Command(8, 1), P("127.0.0.1"), 1, 1, persistent);
  sender.QueueMessage(Command(8, 2), P("127.0.0.1"), 2, persistent);
  sender.FlushMessages();
  SetNamedLogLineFilter(nullptr);
  EXPECT_EQ(receiver.ReceiveAll().size(), 2u);
  EXPECT_TRUE(LogCapture::Lines().empty());
  // Asked anew for each flush: once wanted again, the line is back.
  sender.QueueMessage(Command(8, 3), P("127.0.0.1"), 3, persistent);
  sender.FlushMessages();
  EXPECT_EQ(receiver.ReceiveAll().size(), 1u);
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_TRUE(LogCapture::Lines()[0].starts_with("debug: Sent UDP ping to 127.0.0.1 command id=8, seq#="));
}

// A datagram the system refuses (a broadcast without the socket's leave) costs only the datagrams to its
// address: those around it still go, in order, and the flush then names the address that failed. The
// sender goes on with the next ones.
TEST(UDPSenderTest, ARefusedDestinationCostsOnlyItsOwnDatagrams) {
  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  persistent.enabled = false;
  LogCapture log;
  UDPSender sender(receiver.Port(), 1);
  sender.QueueMessage(Command(8, 1), P("127.0.0.1"), 1, persistent);
  sender.QueueMessage(Command(8, 2), P("127.0.0.1"), 1, persistent);
  sender.QueueMessage(Command(8, 3), P("127.255.255.255"), 1, persistent);
  sender.QueueMessage(Command(8, 4), P("127.0.0.1"), 1, persistent);
  sender.QueueMessage(Command(8, 5), P("127.255.255.255"), 1, persistent);
  sender.QueueMessage(Command(8, 6), P("127.0.0.1"), 1, persistent);
  try {
    sender.FlushMessages();
    FAIL() << "no error";
  } catch (const UDPSendError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: socket operation failed. Not sent to: 127.255.255.255 (Error #" +
                                         std::to_string(EACCES) + ").");
    ASSERT_EQ(e.Failures().size(), 1u);
    EXPECT_EQ(e.Failures()[0].error, EACCES);
  }
  EXPECT_EQ(sender.PendingCount(), 0u);
  EXPECT_TRUE(
      LogCapture::Has("critical: ERROR: unable to send packet (Error #" + std::to_string(EACCES) + ").\n"));
  std::vector<std::string> got = receiver.ReceiveAll();
  ASSERT_EQ(got.size(), 4u);
  const uint32_t sent[] = {1, 2, 4, 6};
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].substr(13, 4), Be32(sent[i])) << i;
  // Reported once: the next flush has nothing to tell.
  sender.FlushMessages();

  sender.QueueMessage(Command(8, 7), P("127.0.0.1"), 1, persistent);
  // A datagram sent at once goes after those still waiting.
  sender.SendMessage(Command(8, 8), P("127.0.0.1"), 1, persistent);
  got = receiver.ReceiveAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(13, 4), Be32(7));
  EXPECT_EQ(got[1].substr(13, 4), Be32(8));
}

// The datagram set aside while those of the other family go is not lost when one of them is refused, and
// neither are those queued after it: the failure waits for the flush, which names every address that failed.
TEST(UDPSenderTest, AFailureBeforeAFamilyChangeKeepsTheDatagramsAfterIt) {
  if (!HostListsIPv6())
    GTEST_SKIP() << "no IPv6 on this host";
  std::optional<Receiver> four;
  std::optional<TestSupport::UDPReceiver> six;
  for (int attempt = 0; attempt < 100 && !(six && six->Bound()); ++attempt) {
    four.emplace(AF_INET);
    six.emplace(AF_INET6, 300, four->Port());
  }
  ASSERT_TRUE(six && six->Bound()) << "no port free on both loopbacks";
  PersistentDouble persistent;
  persistent.enabled = false;
  LogCapture log;
  UDPSender sender(four->Port(), 1);
  sender.QueueMessage(Command(8, 1), P("127.255.255.255"), 1, persistent);
  sender.QueueMessage(Command(8, 2), P("::1"), 1, persistent);
  sender.QueueMessage(Command(8, 3), P("127.0.0.1"), 1, persistent);
  sender.QueueMessage(Command(8, 4), P("::1"), 1, persistent);
  EXPECT_THROW(
      {
        try {
          sender.FlushMessages();
        } catch (const UDPSendError& e) {
          ASSERT_EQ(e.Failures().size(), 1u);
          EXPECT_TRUE(e.Failures()[0].address == P("127.255.255.255"));
          throw;
        }
      },
      UDPSendError);
  const std::vector<std::string> fromFour = four->ReceiveAll();
  const std::vector<std::string> fromSix = six->ReceiveAll();
  ASSERT_EQ(fromSix.size(), 2u);
  EXPECT_EQ(fromSix[0].substr(13, 4), Be32(2));
  EXPECT_EQ(fromSix[1].substr(13, 4), Be32(4));
  ASSERT_EQ(fromFour.size(), 1u);
  EXPECT_EQ(fromFour[0].substr(13, 4), Be32(3));
}

// A message dropped or refused while it is being made takes no place in the queue: what waits around it
// still goes out whole and in order.
TEST(UDPSenderTest, MessagesThatDoNotGoLeaveNoPlaceInTheQueue) {
  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  LogCapture log;
  UDPSender sender(receiver.Port(), 2);
  sender.QueueMessage(Command(8, 1), P("127.0.0.1"), 1, persistent);
  ClientNotification withoutPayload = WakeOnLan("10.0.0.0", 8, Base64(Macs(1)));
  withoutPayload.payload.reset();
  sender.QueueMessage(withoutPayload, P("127.0.0.1"), 2, persistent);
  sender.QueueMessage(Command(8, 3), P("255.255.255.255"), 3, persistent);
  ClientNotification tooLong = Command(ClientCommand::PushNotification);
  tooLong.pushNotifyType = CopiedUString<UTF8>(U8("t"));
  tooLong.pushNotifyPayload = CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(std::string(600, 'x')));
  EXPECT_THROW(sender.QueueMessage(tooLong, P("127.0.0.1"), 4, persistent), DataOverflow);
  sender.QueueMessage(Command(8, 5), P("127.0.0.1"), 5, persistent);
  EXPECT_EQ(sender.PendingCount(), 4u);
  EXPECT_TRUE(LogCapture::Has("critical: WakeOnLanForward request without payload discarded."));
  sender.FlushMessages();
  const std::vector<std::string> got = receiver.ReceiveAll();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), 21u) << i;
    EXPECT_EQ(got[i].substr(9, 8), Be32(8) + Be32(i < 2 ? 1 : 5)) << i;
  }
}

// Numbers drawn in a block are still the generator's: none repeats across blocks and each comes from it.
TEST(UDPSenderTest, QueuedSequenceNumbersComeFromTheGenerator) {
  Receiver receiver(AF_INET);
  PersistentDouble persistent;
  persistent.enabled = false;
  SecureRandomTesting::SetByteSource([](unsigned char* b, int n) {
    for (int i = 0; i < n; ++i)
      b[i] = static_cast<unsigned char>(i / 4 + 1);
    return 1;
  });
  UDPSender sender(receiver.Port(), 1);
  sender.QueueMessage(Command(4), P("127.0.0.1"), 1, persistent);
  sender.QueueMessage(Command(4), P("127.0.0.1"), 1, persistent);
  SecureRandomTesting::SetByteSource(nullptr);
  sender.FlushMessages();
  const std::vector<std::string> got = receiver.ReceiveAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(TestSupport::SpacedHex(got[0].substr(5, 4)), "01 01 01 01");
  EXPECT_EQ(TestSupport::SpacedHex(got[1].substr(5, 4)), "02 02 02 02");
}

} // namespace
