#include "notify/OutgoingNotificationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/SecureRandom.h"
#include "notify/OutgoingNotificationTestSupport.h"
#include "registration/RegistrationTestSupport.h"

namespace {

using namespace OutgoingTesting;
using CommandMap = std::map<uint64_t, std::vector<uint32_t>>;

ManyVersionOfSize<128u> Version(uint32_t a, uint32_t b = 0) {
  ManyVersionOfSize<128u> v;
  v[0] = a;
  v[1] = b;
  return v;
}

OpenSSLHashValue Hash() {
  return HashData(TestSupport::Bytes("abc"), NID_sha256);
}

class OutgoingNotificationQueueTest : public OutgoingTest {
protected:
  void SetUp() override {
    OutgoingTest::SetUp();
    Tree();
  }

  ForwardedClientNotification Forwarded(uint32_t command, std::optional<uint64_t> dest,
                                        std::vector<unsigned long long> path = {}) {
    ClientNotification n;
    n.command = command;
    ForwardedClientNotification f(n);
    f.dest = dest;
    f.path = std::move(path);
    return f;
  }
  static std::vector<unsigned long long> PathOf(uint32_t length) {
    std::vector<unsigned long long> path;
    for (uint32_t i = 1; i <= length; ++i)
      path.push_back(1000 + i);
    return path;
  }
  static std::vector<unsigned long long> Extended(std::vector<unsigned long long> path) {
    path.push_back(kOwn);
    return path;
  }
};

// Every kind of new content: with broadcasts on (1, and 2, 7 and an absent setting as 1) the agents addressed
// directly get the command and the child relay and the proxy route the news; off (0), the own agent only.
// Each setting is a change of the file, read at the next call.
TEST_F(OutgoingNotificationQueueTest, NewContentFollowsBroadcastPingsAtEachCall) {
  const URL site(Ref("http://sites.example/site/a"));
  struct News {
    const char* name;
    std::function<void(OutgoingNotificationQueue&)> call;
    ClientNotification command;
    std::function<bool(const RelayNotification&)> held;
  };
  const std::vector<News> news = {
      {"action site", [](auto& q) { q.NewActionSite(Version(7, 1)); },
       ClientNotificationMaker::ActionSite(Version(7, 1)),
       [](const RelayNotification& r) { return r.actionSite && *r.actionSite == Version(7, 1); }},
      {"local site", [&](auto& q) { q.NewLocalSite(site, Version(3)); },
       ClientNotificationMaker::LocalSite(site, Version(3)),
       [&](const RelayNotification& r) {
         return r.localSites.size() == 1 && r.localSites.at(site) == Version(3);
       }},
      {"external site", [&](auto& q) { q.NewExternalSite(site, 9); },
       ClientNotificationMaker::ExternalSite(site, 9),
       [&](const RelayNotification& r) {
         return r.externalSites.size() == 1 && r.externalSites.at(site) == 9u;
       }},
      {"indexed download", [](auto& q) { q.NewIndexedDownload(3); },
       ClientNotificationMaker::IndexedDownload(3),
       [](const RelayNotification& r) { return r.indexedDownloads == std::set<uint32_t>{3}; }},
      {"dynamic download", [](auto& q) { q.NewDynamicDownload(Hash()); },
       ClientNotificationMaker::DynamicDownload(Hash()),
       [](const RelayNotification& r) {
         return r.dynamicDownloads.size() == 1 && *r.dynamicDownloads.begin() == Hash();
       }},
  };
  for (const char* pings : {"0", "1", "0", "2", "7", ""}) {
    if (*pings == '\0')
      Settings({});
    else
      BroadcastPings(pings);
    const bool on = std::string(pings) != "0";
    for (const News& n : news) {
      SCOPED_TRACE(std::string(n.name) + ", BroadcastPings " + pings);
      n.call(*queue_);
      const ClientBatches clients = Clients();
      const std::vector<uint64_t> expected =
          on ? std::vector<uint64_t>{5, 6, kOwn} : std::vector<uint64_t>{kOwn};
      ASSERT_EQ(clients.size(), expected.size());
      for (uint64_t id : expected) {
        ASSERT_EQ(clients.count(id), 1u) << id;
        ASSERT_EQ(clients.at(id).size(), 1u) << id;
        EXPECT_TRUE(clients.at(id)[0] == n.command) << id;
      }
      const RelayBatches relays = Relays();
      if (!on) {
        EXPECT_TRUE(relays.empty());
        continue;
      }
      ASSERT_EQ(relays.size(), 2u);
      for (const ClientRoute& route : {Relay(20), kProxy}) {
        ASSERT_EQ(relays.count(route), 1u) << route.Type;
        EXPECT_TRUE(n.held(relays.at(route))) << route.Type;
      }
    }
  }
}

TEST_F(OutgoingNotificationQueueTest, WithBroadcastsOffMailboxesReachTheOwnAgentAndQueriesAreRefused) {
  const std::vector<MailboxVersion> versions = {{5, Version(1)}, {kOwn, Version(2, 2)}, {21, Version(3)}};
  BroadcastPings("0");
  queue_->NewMailboxes(versions);
  ClientBatches clients = Clients();
  ASSERT_EQ(Commands(clients), (CommandMap{{kOwn, {16}}}));
  EXPECT_TRUE(clients.at(kOwn)[0] == ClientNotificationMaker::Mailbox(versions[1], URL(Ref(kGatherURL))));
  EXPECT_TRUE(Relays().empty());

  const SerializedFastQuestion query(12, 3, U8("q"), std::nullopt);
  try {
    queue_->NewFastQuestion(query);
    ADD_FAILURE() << "no refusal";
  } catch (const ExceptionPL& e) {
    EXPECT_STREQ(e.what(), "Queries cannot be issued because Broadcast Pings are disabled");
  }
  EXPECT_TRUE(Clients().empty());
  EXPECT_TRUE(Relays().empty());

  // The own agent's registration is asked for whatever the setting says, and recorded for its poll.
  queue_->LocalClientRegister();
  EXPECT_EQ(Commands(Clients()), (CommandMap{{kOwn, {7}}}));
  EXPECT_TRUE(queue_->ClientQueue().ConsumeHistory(kOwn).RegisterMark);

  // On: each mailbox goes its own way, a child relay's computer in the relay's batch.
  BroadcastPings("1");
  queue_->NewMailboxes(versions);
  clients = Clients();
  EXPECT_EQ(Commands(clients), (CommandMap{{5, {16}}, {kOwn, {16}}}));
  EXPECT_TRUE(clients.at(5)[0] == ClientNotificationMaker::Mailbox(versions[0], URL(Ref(kGatherURL))));
  const RelayBatches relays = Relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.at(Relay(20)).mailboxes,
            (std::map<unsigned long long, ManyVersionOfSize<128u>>{{21, Version(3)}}));
}

TEST_F(OutgoingNotificationQueueTest, ForwardRoutesOrDropsByPathDestinationAndCommand) {
  ClientNotification wakeOnLAN;
  wakeOnLAN.command = ClientCommand::WakeOnLanForward;
  wakeOnLAN.subnet = UTextToIPSubnet(Ref(kSubnet));
  wakeOnLAN.payload = CopiedUString<UTF8>(U8("ABEiM0RV"));
  ForwardedClientNotification noSubnet(wakeOnLAN), noPayload(wakeOnLAN), lan(wakeOnLAN);
  noSubnet.notification.subnet.reset();
  noPayload.notification.payload.reset();
  lan.path = {77};

  struct Case {
    const char* name;
    std::string expensive; // "AllowExpensiveBroadcast"; empty: absent
    ForwardedClientNotification forwarded;
    CommandMap clients;
    std::vector<ClientRoute> relays;
  };
  const std::vector<ClientRoute> all = {Relay(20), kProxy};
  const CommandMap everyone4 = {{5, {4}}, {6, {4}}, {kOwn, {4}}};
  const std::vector<Case> cases = {
      {"loop", "", Forwarded(7, 5, {3, kOwn, 8}), {}, {}},
      {"32 relays pass", "", Forwarded(7, 21, PathOf(32)), {}, {Relay(20)}},
      {"33 relays are too many", "", Forwarded(7, 21, PathOf(33)), {}, {}},
      {"an agent of this relay", "", Forwarded(7, 5, {3}), {{5, {7}}}, {}},
      {"this relay's own agent", "", Forwarded(12, kOwn), {{kOwn, {12}}}, {}},
      {"below an unregistered relay", "", Forwarded(7, 40), {}, {}},
      {"unknown", "", Forwarded(7, 12345), {}, {}},
      {"below a child relay", "", Forwarded(7, 21, {3}), {}, {Relay(20)}},
      {"through the proxy agent", "", Forwarded(7, 30), {}, {kProxy}},
      {"refresh broadcast, absent", "", Forwarded(4, std::nullopt), {}, {}},
      {"refresh broadcast, 0", "0", Forwarded(4, std::nullopt), {}, {}},
      {"refresh broadcast, 2", "2", Forwarded(4, std::nullopt), {}, {}},
      {"refresh-MV broadcast, 11", "11", Forwarded(14, std::nullopt), {}, {}},
      {"refresh broadcast, 1", "1", Forwarded(4, std::nullopt), everyone4, all},
      {"addressed refresh", "", Forwarded(4, 5), {{5, {4}}}, {}},
      {"other broadcast", "", Forwarded(7, std::nullopt), {{5, {7}}, {6, {7}}, {kOwn, {7}}}, all},
      {"wake-on-LAN without subnet", "", noSubnet, {}, {}},
      {"wake-on-LAN without payload", "", noPayload, {}, {}},
      {"wake-on-LAN", "", lan, {{6, {20}}}, {Relay(20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expensive.empty())
      Settings({});
    else
      Settings({{"QRNRelay_Notify_AllowExpensiveBroadcast", c.expensive}});
    queue_->Forward(c.forwarded);
    EXPECT_EQ(Commands(Clients()), c.clients);
    const RelayBatches relays = Relays();
    ASSERT_EQ(relays.size(), c.relays.size());
    for (const ClientRoute& route : c.relays) {
      ASSERT_EQ(relays.count(route), 1u) << route.Type << " " << route.ComputerID;
      const auto& forwarded = relays.at(route).forwarded;
      ASSERT_EQ(forwarded.size(), 1u);
      ForwardedClientNotification expected = c.forwarded;
      expected.path = Extended(c.forwarded.path);
      EXPECT_TRUE(*forwarded.begin() == expected);
      EXPECT_EQ(forwarded.begin()->path.back(), kOwn);
    }
  }
}

// The limit is the setting, read at each call, unless the configuration the queue was built with overrides
// it.
TEST_F(OutgoingNotificationQueueTest, ThePathLimitIsTheSettingOrTheOverride) {
  Settings({{"Razedaredu Riraro_ClientRegister_MaxRelayPathLength", "2"}});
  queue_->Forward(Forwarded(7, 5, PathOf(2)));
  queue_->Forward(Forwarded(8, 5, PathOf(3)));
  EXPECT_EQ(Commands(Clients()), (CommandMap{{5, {7}}}));

  overrides_.MaxRelayPathLength = 3;
  Make();
  queue_->Forward(Forwarded(8, 5, PathOf(3)));
  queue_->Forward(Forwarded(9, 5, PathOf(4)));
  EXPECT_EQ(Commands(Clients()), (CommandMap{{5, {8}}}));
}

TEST_F(OutgoingNotificationQueueTest, SendReachesEachDirectChildUnderTheForwardingRules) {
  ClientNotification reachable = ClientNotificationMaker::Register();
  queue_->Send(reachable);
  EXPECT_EQ(Commands(Clients()), (CommandMap{{5, {7}}, {6, {7}}, {kOwn, {7}}}));
  const RelayBatches relays = Relays();
  ASSERT_EQ(relays.size(), 2u);
  for (const ClientRoute& route : {Relay(20), kProxy}) {
    ASSERT_EQ(relays.at(route).forwarded.size(), 1u);
    const ForwardedClientNotification& f = *relays.at(route).forwarded.begin();
    EXPECT_FALSE(f.dest);
    EXPECT_EQ(f.path, (std::vector<unsigned long long>{kOwn}));
    EXPECT_TRUE(f.notification == reachable);
  }
  ClientNotification refresh;
  refresh.command = ClientCommand::ForceRefresh;
  queue_->Send(refresh);
  EXPECT_TRUE(Clients().empty());
  EXPECT_TRUE(Relays().empty());
}

TEST_F(OutgoingNotificationQueueTest, FastQuestionsGoToTheirTargetsOnce) {
  using Targets = SerializedFastQuestion::Targets;
  struct Case {
    const char* name;
    std::optional<Targets> targets;
    CommandMap clients;
    std::vector<ClientRoute> relays;
  };
  const CommandMap everyone = {{5, {23}}, {6, {23}}, {kOwn, {23}}};
  const std::vector<Case> cases = {
      {"no list", std::nullopt, everyone, {Relay(20), kProxy}},
      {"an empty list", Targets{}, everyone, {Relay(20), kProxy}},
      {"targets named twice",
       Targets{ComputerID(5), ComputerID(21), ComputerID(5), ComputerID(21)},
       {{5, {23}}},
       {Relay(20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationTesting::LogCapture log;
    const SerializedFastQuestion query(12, 3, U8("q"), c.targets);
    queue_->NewFastQuestion(query);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug:Dispatching New Query. ID = 12"), 1);
    const ClientBatches clients = Clients();
    EXPECT_EQ(Commands(clients), c.clients);
    for (const auto& [id, list] : clients)
      EXPECT_TRUE(list[0] == ClientNotificationMaker::FastQuestionRequest(12, 3)) << id;
    const RelayBatches relays = Relays();
    ASSERT_EQ(relays.size(), c.relays.size());
    for (const ClientRoute& route : c.relays)
      EXPECT_TRUE(relays.at(route).queries == std::set<SerializedFastQuestion>{query}) << route.Type;
  }
}

} // namespace
