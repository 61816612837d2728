#pragma once

// The fixture of the outgoing and relay notification queue tests: a real registration list over a temporary
// database, holding a small tree below this relay (computer 4711), settings over a temporary root written
// as configuration files, and the queues drained into plain maps for the assertions.
//
//   4711 (this relay, registered)  5 agent     6 agent, wake-on-LAN forwarder of 10.9.0.0/16
//   20 child relay -> 21 agent, 22 forwarder of 10.9.0.0/16
//   30 agent through the proxy agent           40 agent below 99, which is not registered

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "config/SettingsTestSupport.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ParentRequestSettings.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/ThrottleTestSupport.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"

namespace OutgoingTesting {

using TestSupport::Ref;

constexpr uint64_t kOwn = 4711;
const char kGatherURL[] = "http://root.example:52311/cgi-bin/kvgather/actionsite";
const char kSubnet[] = "10.9.0.0/16";

using ClientBatches = std::map<uint64_t, std::vector<ClientNotification>>;
using RelayBatches = std::map<ClientRoute, RelayNotification>;

inline ClientRoute Relay(uint64_t id) {
  return {ClientRoute::ViaRelay, id};
}
inline const ClientRoute kProxy{ClientRoute::ViaProxy, 0};

class OutgoingTest : public ::testing::Test {
protected:
  void SetUp() override {
    InitializeRelayRegistrationDatabase(TestSupport::Loc(db_));
    list_ = std::make_unique<RelayRegistrationList>(TestSupport::Loc(db_));
    list_->OverrideLocalComputerID(kOwn);
    requester_ = std::make_unique<RelayHTTPRequester>(throttle_, tls12_, stop_);
    Make();
  }

  // Builds the queue again (after overrides changed).
  void Make() {
    queue_.reset();
    queue_ = std::make_unique<OutgoingNotificationQueue>(*list_, ClientRegisterConfiguration(overrides_),
                                                         *requester_, persistent_,
                                                         [] { return URL(Ref(kGatherURL)); });
  }

  void Add(uint64_t id, uint64_t parent, const std::string& extra = "") {
    RegisterMeRequest request(
        URL(Ref("/x?Body=" + std::to_string(id) + "&ParentID=" + std::to_string(parent) + extra)),
        HTTPHeaders());
    list_->Register(request, UTextToIPAddress(Ref("10.0.0." + std::to_string(id % 250 + 1))));
  }
  void Tree() {
    Add(kOwn, 0);
    Add(5, kOwn);
    Add(6, kOwn, std::string("&AdapterInfo=00-11-22-33-44-06_") + kSubnet + "_10.9.0.6_1");
    Add(20, kOwn, "&IsRelay=1");
    Add(21, 20);
    Add(22, 20, std::string("&AdapterInfo=00-11-22-33-44-22_") + kSubnet + "_10.9.0.22_1");
    Add(30, kOwn, "&RequiresProxy=1");
    Add(40, 99);
  }

  // The relay's configuration file holds exactly these client-style settings ("QRNGather_Download_..."),
  // written as a file with a later modification time each time, as an administrator would change it.
  void Settings(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::string text;
    for (const auto& [key, value] : settings)
      text +=
          "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_" + key + "]\nvalue = " + value + "\n\n";
    const std::string path = root_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
    TestSupport::WriteFileBytes(path, text);
    const struct timeval times[2] = {{++stamp_, 0}, {stamp_, 0}};
    ::utimes(path.c_str(), times);
  }
  void BroadcastPings(const std::string& value) { Settings({{"QRNGather_Download_BroadcastPings", value}}); }

  ClientBatches Clients() {
    ClientBatches batches;
    while (const std::shared_ptr<ClientNotificationBatch> batch = queue_->ClientQueue().ConsumeBatch())
      batches[batch->ComputerID()] = batch->Notifications();
    return batches;
  }
  RelayBatches Relays() {
    RelayBatches batches;
    while (const std::shared_ptr<RelayNotificationBatch> batch = queue_->RelayQueue().ConsumeBatch())
      batches.emplace(batch->route, batch->notification);
    return batches;
  }
  // The command numbers of each client batch.
  static std::map<uint64_t, std::vector<uint32_t>> Commands(const ClientBatches& batches) {
    std::map<uint64_t, std::vector<uint32_t>> commands;
    for (const auto& [id, list] : batches)
      for (const ClientNotification& n : list)
        commands[id].push_back(n.command);
    return commands;
  }

  TestSupport::SettingsRoot root_;
  // Later than any time the store recorded, one second further at each change.
  time_t stamp_ = ::time(nullptr) + 100;
  TestSupport::TempDir files_;
  const std::string db_ = files_ / "registrationlist.db";
  std::unique_ptr<RelayRegistrationList> list_;
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{true};
  UnixPlatform::Event stop_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  DisabledPersistentConnections persistent_;
  ClientRegisterConfiguration::Overrides overrides_;
  std::unique_ptr<OutgoingNotificationQueue> queue_;
};

} // namespace OutgoingTesting
