// Random forwarded commands through OutgoingNotificationQueue::Forward over a random tree of registrations
// (relays, agents, proxy agents, wake-on-LAN forwarders, loops and computers below unregistered parents),
// with a random path limit. What must hold: nothing but the queues is touched; no queued path holds this
// relay twice, lacks it at its end or is longer than the limit + 1; every agent queued is one this relay
// addresses itself, every relay route a registered direct child (or the proxy route); and every command
// addressed below a child relay that passes the path tests waits, with its extended path, in that route's
// batch.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/ConfigurationRegistry.h"
#include "net/ClientCommandID.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/FileOperations.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ParentRequestSettings.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/ThrottleTestSupport.h"
#include "support/TextTestSupport.h"

using FuzzSupport::Check;
using TestSupport::Ref;

namespace {

constexpr uint64_t kIds = 40;
// The parent of computers that hang below nothing this relay knows.
constexpr uint64_t kUnregistered = 9999;
const char* const kSubnets[] = {"10.9.0.0/16", "192.168.1.0/24"};

std::string Run(const std::string& command) {
  return std::system(command.c_str()) == 0 ? "" : command;
}

// A settings root of its own (refresh broadcasts allowed, so that they travel too) and a registration
// database in it, removed at exit.
struct World {
  World() {
    root = FuzzSupport::ScratchDirectory("ForwardRoutingFuzzer");
    Check(Run("mkdir -p " + root + "/var/opt/QRNRelay " + root + "/var/opt/QRNClient").empty());
    FILE* config = std::fopen((root + "/var/opt/QRNRelay/qrnrelay.config").c_str(), "w");
    Check(config != nullptr);
    std::fputs(
        "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Notify_AllowExpensiveBroadcast]\n"
        "value = 1\n",
        config);
    Check(std::fclose(config) == 0);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(Ref(root)));
    ConfigurationRegistryTesting::Reset();
    const FileLocation database(Ref(root + "/registrationlist.db"));
    InitializeRelayRegistrationDatabase(database);
    list = std::make_unique<RelayRegistrationList>(database);
    requester = std::make_unique<RelayHTTPRequester>(throttle, tls12, stop);
  }
  std::string root;
  std::unique_ptr<RelayRegistrationList> list;
  TestSupport::ThrottleSettings throttle;
  UnixPlatform::Event stop;
  FixedTLS12Requirement tls12{true};
  std::unique_ptr<RelayHTTPRequester> requester;
  DisabledPersistentConnections persistent;
};

World& TheWorld() {
  // Lives to the end of the process: the list writes its database when destroyed.
  static World* world = new World;
  return *world;
}

ForwardedClientNotification RandomCommand(FuzzedDataProvider& in) {
  static const ClientCommandID commands[] = {ClientCommand::ForceRefresh,      ClientCommand::ForceRefreshMV,
                                             ClientCommand::WakeOnLanForward,  ClientCommand::Register,
                                             ClientCommand::ResendReport,      ClientCommand::GatherAction,
                                             ClientCommand::DownloadAvailable, ClientCommand::GatherHashMV,
                                             ClientCommand::WakeFromDeepSleep, 99};
  ClientNotification n;
  n.command = commands[in.ConsumeIntegralInRange<size_t>(0, sizeof commands / sizeof commands[0] - 1)];
  if (in.ConsumeBool())
    n.arg1 = in.ConsumeIntegral<uint32_t>();
  if (in.ConsumeBool())
    n.subnet = UTextToIPSubnet(Ref(kSubnets[in.ConsumeBool() ? 1 : 0]));
  if (in.ConsumeBool())
    n.payload = CopiedUString<UTF8>(U8("ABEiM0RV"));
  ForwardedClientNotification f(n);
  if (in.ConsumeBool())
    f.dest = in.ConsumeIntegralInRange<uint64_t>(0, kIds + 2);
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, 40);
  for (size_t i = 0; i < length && in.remaining_bytes() > 0; ++i)
    f.path.push_back(in.ConsumeIntegralInRange<uint64_t>(0, kIds + 2));
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  World& world = TheWorld();
  RelayRegistrationList& list = *world.list;
  FuzzedDataProvider in(data, size);

  const uint64_t own = in.ConsumeIntegralInRange<uint64_t>(1, kIds);
  list.OverrideLocalComputerID(own);
  // Every computer is registered anew: in the tree, or below a parent this relay does not know.
  for (uint64_t id = 1; id <= kIds; ++id) {
    const uint8_t role = in.ConsumeIntegral<uint8_t>();
    uint64_t parent = kUnregistered;
    if ((role & 3) == 1)
      parent = 0;
    else if ((role & 3) == 2)
      parent = own;
    else if ((role & 3) == 3)
      parent = in.ConsumeIntegralInRange<uint64_t>(1, kIds);
    std::string query = "/x?Body=" + std::to_string(id) + "&ParentID=" + std::to_string(parent);
    if (role & 4)
      query += "&IsRelay=1";
    if (role & 8)
      query += "&RequiresProxy=1";
    if (role & 16)
      query += std::string("&AdapterInfo=00-11-22-33-44-55_") + kSubnets[(role >> 5) & 1] + "_10.9.0.5_1";
    RegisterMeRequest request(URL(Ref(query)), HTTPHeaders());
    list.Register(request, UTextToIPAddress(Ref("10.0.0." + std::to_string(id))));
  }

  ClientRegisterConfiguration::Overrides overrides;
  uint32_t limit = 32;
  if (in.ConsumeBool()) {
    limit = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    overrides.MaxRelayPathLength = limit;
  }
  OutgoingNotificationQueue queue(list, ClientRegisterConfiguration(overrides), *world.requester,
                                  world.persistent,
                                  [] { return URL(U8("http://root.example/cgi-bin/kvgather/actionsite")); });

  std::vector<ForwardedClientNotification> sent;
  const size_t count = in.ConsumeIntegralInRange<size_t>(1, 8);
  for (size_t i = 0; i < count; ++i) {
    sent.push_back(RandomCommand(in));
    queue.Forward(sent.back());
  }

  while (const std::shared_ptr<ClientNotificationBatch> batch = queue.ClientQueue().ConsumeBatch()) {
    const ClientRoute route = list.FirstHopTo(batch->ComputerID());
    Check(route.Type == ClientRoute::Direct && route.ComputerID == batch->ComputerID());
    Check(!batch->Notifications().empty());
  }
  std::map<ClientRoute, RelayNotification> relays;
  while (const std::shared_ptr<RelayNotificationBatch> batch = queue.RelayQueue().ConsumeBatch()) {
    Check(relays.emplace(batch->route, batch->notification).second);
    const ClientRoute& route = batch->route;
    if (route.Type == ClientRoute::ViaProxy) {
      Check(route.ComputerID == 0);
    } else {
      Check(route.Type == ClientRoute::ViaRelay);
      ClientRegistration r;
      Check(list.TryRegistration(route.ComputerID, r));
      Check(r.ParentID == 0 || r.ParentID == own);
    }
    for (const ForwardedClientNotification& f : batch->notification.forwarded) {
      Check(std::count(f.path.begin(), f.path.end(), own) == 1);
      Check(!f.path.empty() && f.path.back() == own);
      Check(f.path.size() <= static_cast<size_t>(limit) + 1);
      if (f.dest)
        Check(list.FirstHopTo(*f.dest) == route);
    }
    Check(batch->notification.actionSite == std::nullopt && batch->notification.queries.empty());
  }
  for (const ForwardedClientNotification& f : sent) {
    if (!f.dest || f.PathContains(own) || f.path.size() > limit)
      continue;
    const ClientRoute route = list.FirstHopTo(*f.dest);
    if (route.Type != ClientRoute::ViaRelay && route.Type != ClientRoute::ViaProxy)
      continue;
    ForwardedClientNotification extended = f;
    extended.path.push_back(own);
    const auto it = relays.find(route);
    Check(it != relays.end() && it->second.forwarded.count(extended) == 1);
  }
  Check(!queue.RelayQueue().Pending().IsSet() && !queue.ClientQueue().Pending().IsSet());
  return 0;
}
