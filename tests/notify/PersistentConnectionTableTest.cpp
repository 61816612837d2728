#include "notify/PersistentConnectionTable.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/Numerals.h"
#include "notify/PersistentConnectionTestSupport.h"

namespace {

using namespace KeptTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

const char kMaxLine[] =
    "Exceeded the allowed number of persistent connections. Reset to default value. Maximum value allowed is "
    "5000";
const char kPerSubnetLine[] = "Exceeded the allowed number of persistent connections per subnet. Reset to "
                              "default value. Maximum value allowed is 5000";

// Registered in the subnet from its own address (no address translation) and kept from there.
const char kSubnetA[] = "10.1.0.0/16";
const char kSubnetB[] = "10.2.0.0/16";

std::string Local(uint64_t host) {
  return "127.0.0." + std::to_string(host);
}

class TableTest : public PersistentConnectionTest {
protected:
  KeptPeer KeptIn(uint64_t id, const char* subnet) {
    Register(id, Local(id), Local(id), subnet);
    return Kept(id, Local(id));
  }
  // The records waiting in the ping component for the computer ID (0: by address) and command.
  uint32_t Queued(uint64_t id, uint32_t command) {
    uint32_t n = 0;
    for (const AddressesToPing& record : table_->Ping().Pending())
      n += record.computerID == id && record.notification.command == command ? 1 : 0;
    return n;
  }
};

TEST_F(TableTest, SettingsAndTheirLimits) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> settings; // application "QRNRelay" unless "K:" prefix
    bool root;
    bool enabled;
    uint32_t perSubnet;
    uint32_t max;
    bool openParent;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, false, false, 3, 100, false, {}},
      {{{"Enabled", "1"}, {"MaxNumber", "6000"}, {"NumberPerSubnet", "5001"}},
       false,
       true,
       3,
       100,
       false,
       {kMaxLine, kPerSubnetLine}},
      {{{"Enabled", "1"}, {"MaxNumber", "5000"}, {"NumberPerSubnet", "5000"}},
       false,
       true,
       5000,
       5000,
       false,
       {}},
      {{{"Enabled", "1"}, {"NumberPerSubnet", "0"}}, false, true, 0, 100, false, {}},
      {{{"Enabled", "1"}, {"OpenParent", "1"}}, true, false, 3, 100, false, {}},
      {{{"Enabled", "1"}, {"OpenParent", "1"}, {"AllowRoot", "1"}}, true, true, 3, 100, false, {}},
      {{{"OpenParent", "1"}}, false, false, 3, 100, true, {}},
      {{{"K:OpenParent", "1"}}, false, false, 3, 100, true, {}},
  };
  for (const Case& c : cases) {
    for (const char* name : {"Enabled", "MaxNumber", "NumberPerSubnet", "OpenParent", "AllowRoot"})
      Set("QRNRelay", name, "");
    Set("QRNKeystage", "OpenParent", "");
    for (const auto& [name, value] : c.settings) {
      const std::string n = name;
      if (n.rfind("K:", 0) == 0)
        Set("QRNKeystage", n.substr(2).c_str(), value);
      else
        Set("QRNRelay", name, value);
    }
    const std::size_t before = DebugLines().size();
    PersistentConnectionTable& table = Table(c.root);
    const std::vector<std::string> all = DebugLines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const std::string label = c.settings.empty() ? "defaults" : std::string(c.settings.back().first);
    EXPECT_EQ(table.IsEnabled(), c.enabled) << label;
    EXPECT_EQ(table.NumberPerSubnet(), c.perSubnet) << label;
    EXPECT_EQ(table.MaxNumber(), c.max) << label;
    EXPECT_EQ(table.OpenParent(), c.openParent) << label;
    EXPECT_EQ(lines, c.lines) << label;
    EXPECT_EQ(table.GetHeartbeatFrequency(), 600u);
  }
}

TEST_F(TableTest, DisabledRefusesWithoutALine) {
  PersistentConnectionTable& table = Table();
  Register(42, Local(42), Local(42), kSubnetA);
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(42, Address(Local(42)), false), 1);
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(9, Address(Local(9)), true), 1);
  KeptPeer peer =
      Connect(Local(42), {{"x-qrn-persistent-header", "1"}, {"x-kelvar-itclient-computerid", "42"}});
  EXPECT_FALSE(table.IsPersistentConnection(peer.request));
  EXPECT_FALSE(table.AddConnectedSockets(peer.request, 42));
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(DebugLines(), std::vector<std::string>{});
  EXPECT_TRUE(table.Ping().Pending().empty());
}

TEST_F(TableTest, EligibilityCountsTheLiveClientsOfTheSubnet) {
  Enable();
  PersistentConnectionTable& table = Table();
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(42, Address(Local(42)), false), 2);
  EXPECT_TRUE(
      Logged("Failed adding a persistent connection to 42. No subnet information found for this computer."));
  Register(43, Local(43), Local(43), "");
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(43, Address(Local(43)), false), 2);

  KeptPeer a = KeptIn(1, kSubnetA);
  KeptPeer b = KeptIn(2, kSubnetA);
  KeptPeer c = KeptIn(3, kSubnetA);
  Register(42, Local(42), Local(42), kSubnetA);
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(42, Address(Local(42)), false), 3);
  EXPECT_TRUE(Logged("Client 42 will be served by an existing persistent connection."));
  EXPECT_EQ(Queued(0, 25), 0u);

  Register(44, Local(44), Local(44), kSubnetB);
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(44, Address(Local(44)), false), 0);
  const std::vector<AddressesToPing> pending = table.Ping().Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].computerID, 0u);
  EXPECT_TRUE(pending[0].address == Address(Local(44)));
  EXPECT_EQ(pending[0].notification.command, 25u);
  EXPECT_EQ(pending[0].repeatCount, 3);

  // A relay is always eligible, with no registration and beyond the limits.
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(77, Address(Local(77)), true), 0);
  EXPECT_EQ(table.GetNumberOfConnections(), 3u);
}

TEST_F(TableTest, AFullTableRefusesAndADeadPeerIsPrunedAtItsSubnetsNextCount) {
  Enable();
  Set("QRNRelay", "NumberPerSubnet", "2");
  Set("QRNRelay", "MaxNumber", "3");
  PersistentConnectionTable& table = Table();
  KeptPeer a = KeptIn(1, kSubnetA);
  KeptPeer b = KeptIn(2, kSubnetA);
  KeptPeer c = KeptIn(5, kSubnetB);
  Register(44, Local(44), Local(44), kSubnetB);
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(44, Address(Local(44)), false), 4);
  EXPECT_TRUE(Logged("Cannot open persistent connection to 44. Maximum number of persistent connections has "
                     "been reached for this relay."));

  c.Leave();
  EXPECT_EQ(table.GetNumberOfConnections(), 3u); // nothing looks until the subnet is counted
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(44, Address(Local(44)), false), 0);
  EXPECT_TRUE(Logged("Removed persistent connection to client 5"));
  EXPECT_EQ(Keys(), (std::set<ConnectionKey>{{1, false}, {2, false}}));
  EXPECT_EQ(Queued(0, 25), 1u);

  // Subnet A's two live clients still count.
  Register(42, Local(42), Local(42), kSubnetA);
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(42, Address(Local(42)), false), 3);
}

TEST_F(TableTest, ARegisteringClientLosesItsConnectionAtTheCheck) {
  Enable();
  PersistentConnectionTable& table = Table();
  KeptPeer a = KeptIn(1, kSubnetA);
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(1, Address(Local(1)), false), 0);
  EXPECT_TRUE(Logged("Removed existing persistent connection to client 1 during check eligibility"));
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(a.WaitClosed());
}

TEST_F(TableTest, BehindAddressTranslationAHeldClientCountsOnlyFromTheSameAddress) {
  Enable();
  Set("QRNRelay", "NumberPerSubnet", "2");
  PersistentConnectionTable& table = Table();
  // Two clients of the private subnet 10.5.0.0/16 behind the public address 127.0.0.21.
  Register(1, Local(21), "10.5.0.1", "10.5.0.0/16");
  Register(2, Local(21), "10.5.0.2", "10.5.0.0/16");
  KeptPeer a = Kept(1, Local(21));
  KeptPeer b = Kept(2, Local(21));
  // The same private subnet behind another public address: nothing held counts against it.
  Register(3, Local(22), "10.5.0.3", "10.5.0.0/16");
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(3, Address(Local(22)), false), 0);
  // Behind the same one: both count.
  Register(4, Local(21), "10.5.0.4", "10.5.0.0/16");
  EXPECT_EQ(table.CheckPersistentConnectionEligibility(4, Address(Local(21)), false), 3);
  // A new client without translation still meets the held translated ones only at their address.
  EXPECT_EQ(
      table.NumberOfPCCsPerSubnet(NullOr<IPAddressUnified>(), Address(Local(22)), Subnet("10.5.0.0/16")), 0u);
  EXPECT_EQ(
      table.NumberOfPCCsPerSubnet(NullOr<IPAddressUnified>(), Address(Local(21)), Subnet("10.5.0.0/16")), 2u);
}

TEST_F(TableTest, TakeOver) {
  Enable();
  PersistentConnectionTable& table = Table();
  Register(42, Local(42), Local(42), kSubnetA);
  KeptPeer first =
      Connect(Local(42), {{"x-qrn-persistent-header", "1"}, {"x-kelvar-itclient-computerid", "42"}});
  EXPECT_TRUE(table.IsPersistentConnection(first.request));
  const std::string answer = "HTTP/1.1 200 OK\r\nx-kelvar-persistent-hb-frequency: 600\r\n\r\n";
  ASSERT_TRUE(table.AddConnectedSockets(first.request, 42,
                                        ConstData(answer.data(), static_cast<uint32_t>(answer.size()))));
  EXPECT_TRUE(Logged("Added persistent connection to 42 is relay 0"));
  EXPECT_EQ(Keys(), (std::set<ConnectionKey>{{42, false}}));
  EXPECT_EQ(first.WaitFor(answer.size()), answer);

  struct Refusal {
    std::string header; // "" for none
    std::optional<uint64_t> certificate;
    std::string fault; // the exception, "" when it returns false
    std::string line;  // "" for none
  };
  const std::vector<Refusal> refusals = {
      {"43", 42, "", ""},
      {"", 42, "", "Failed adding a persistent connection because no ComputerID was provided in request."},
      {"abc", std::nullopt, "NotANumeral", ""},
      {"18446744073709551616", std::nullopt, "NumeralTooLarge", ""},
      {"42", 41, "", ""},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::pair<std::string, std::string>> headers{{"x-qrn-persistent-header", "1"}};
    if (!r.header.empty())
      headers.emplace_back("x-kelvar-itclient-computerid", r.header);
    KeptPeer other = Connect(Local(43), headers);
    const std::size_t before = DebugLines().size();
    std::string fault;
    try {
      EXPECT_FALSE(table.AddConnectedSockets(other.request, r.certificate)) << r.header;
    } catch (const NotANumeral&) {
      fault = "NotANumeral";
    } catch (const NumeralTooLarge&) {
      fault = "NumeralTooLarge";
    }
    EXPECT_EQ(fault, r.fault) << r.header;
    const std::vector<std::string> lines = DebugLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line})
        << r.header;
    EXPECT_EQ(Keys(), (std::set<ConnectionKey>{{42, false}})) << r.header;
    EXPECT_TRUE(table.FindConnectedSocketByComputerID({42, false})->Request() == first.request);
  }

  // The largest ID parses; without a registration it is refused.
  KeptPeer largest = Connect(Local(43), {{"x-kelvar-itclient-computerid", "18446744073709551615"}});
  EXPECT_FALSE(table.AddConnectedSockets(largest.request, std::nullopt));
  EXPECT_TRUE(Logged("Failed adding a persistent connection to client 18446744073709551615. No subnet "
                     "information found for this computer."));

  // A new connection of the same computer replaces the old one, which is closed.
  KeptPeer second = Kept(42, Local(42));
  EXPECT_TRUE(Logged("Removed existing persistent connection to client 42 before adding new connection"));
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(table.FindConnectedSocketByComputerID({42, false})->Request() == second.request);
}

TEST_F(TableTest, OnlyARegisteredRelayGetsARelayEntry) {
  Enable();
  Set("QRNRelay", "MaxNumber", "1");
  PersistentConnectionTable& table = Table();
  KeptPeer client = KeptIn(1, kSubnetA);
  // Registered as a relay: no subnet needed, and no limit.
  Register(9, Local(9), "", "", true);
  KeptPeer relay = Kept(9, Local(9), true);
  EXPECT_TRUE(Logged("Added persistent connection to 9 is relay 1"));
  // A client claiming to be a relay is held to the client's rules: no subnet, refused.
  Register(10, Local(10), "", "");
  KeptPeer claimed =
      Connect(Local(10), {{"x-qrn-persistentrelay-header", "1"}, {"x-kelvar-itclient-computerid", "10"}});
  EXPECT_FALSE(table.AddConnectedSockets(claimed.request, std::nullopt));
  EXPECT_TRUE(
      Logged("Failed adding a persistent connection to client 10. No subnet information found for this "
             "computer."));
  // An empty relay header makes a client request as well.
  Register(11, Local(11), Local(11), kSubnetB);
  KeptPeer empty =
      Connect(Local(11), {{"x-qrn-persistentrelay-header", ""}, {"x-kelvar-itclient-computerid", "11"}});
  EXPECT_FALSE(table.AddConnectedSockets(empty.request, std::nullopt));
  EXPECT_TRUE(
      Logged("Cannot open persistent connection to 11. Maximum number of persistent connections has been "
             "reached for this relay."));
  EXPECT_EQ(Keys(), (std::set<ConnectionKey>{{1, false}, {9, true}}));

  std::set<ConnectionKey> byAddress;
  table.FindConnectionKeysByIpAddress(Address(Local(9)), true, byAddress);
  EXPECT_EQ(byAddress, (std::set<ConnectionKey>{{9, true}}));
  table.FindConnectionKeysByIpAddress(Address(Local(1)), false, byAddress);
  EXPECT_EQ(byAddress, (std::set<ConnectionKey>{{1, false}, {9, true}}));
  EXPECT_EQ(table.FindConnectedSocketByComputerID({9, false}), nullptr);
}

TEST(PersistentSocketProbe, DrainsAtMost16KiBAndFindsTheEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  AutoSOCKET own(fds[0]);
  Sockets::SetNonBlocking(own);
  ConnectedSocket socket(own, nullptr, IPAddressUnified(127, 0, 0, 1), false);
  EXPECT_TRUE(CheckPersistentSocket(socket)); // nothing sent
  const std::string sent = TestSupport::PatternBytes(40000, 4);
  ASSERT_EQ(::send(fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  EXPECT_TRUE(CheckPersistentSocket(socket));
  std::string left(sent.size(), '\0');
  EXPECT_EQ(::recv(socket.Descriptor(), left.data(), left.size(), MSG_PEEK), 40000 - 16384);
  // The end behind more than one probe's worth: found by the probe that reaches it.
  ::close(fds[1]);
  EXPECT_TRUE(CheckPersistentSocket(socket));
  EXPECT_FALSE(CheckPersistentSocket(socket));
  socket.Reset();
  EXPECT_FALSE(CheckPersistentSocket(socket));
}

TEST(ConnectionData, TheRingHoldsThreeDistinctIDsOverwritingTheOldest) {
  PersistentRelayConnectionData data(nullptr, IPSubnetUnified(), false);
  std::set<uint64_t> held;
  EXPECT_EQ(data.GetLastContactedClients(held), 0u);
  for (const uint64_t id : {5, 6, 5, 7, 8})
    data.AddLastContactedClient(id);
  held = {99};
  EXPECT_EQ(data.GetLastContactedClients(held), 3u);
  EXPECT_EQ(held, (std::set<uint64_t>{6, 7, 8}));
  data.AddLastContactedClient(9);
  data.GetLastContactedClients(held);
  EXPECT_EQ(held, (std::set<uint64_t>{7, 8, 9}));
}

TEST(ConnectionKeys, ByIDThenClientsBeforeRelays) {
  const std::set<ConnectionKey> keys{{5, true}, {5, false}, {3, true}};
  EXPECT_EQ(std::vector<ConnectionKey>(keys.begin(), keys.end()),
            (std::vector<ConnectionKey>{{3, true}, {5, false}, {5, true}}));
}

} // namespace
