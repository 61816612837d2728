#include "notify/OutgoingNotificationQueue.h"

#include <set>
#include <string>
#include <utility>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "log/NamedLog.h"
#include "net/ClientCommandID.h"
#include "notify/ClientNotificationMaker.h"
#include "relay/DeploymentMasthead.h"

namespace {

constexpr uint32_t kDefaultMaxRelayPathLength = 32;

bool ExpensiveBroadcastAllowed() {
  const ConfigurationNumber setting(ConfigurationTypeClient, U8("QRNRelay"), U8("Notify"),
                                    U8("AllowExpensiveBroadcast"), 0);
  return setting.Value() == 1;
}

} // namespace

OutgoingNotificationQueue::OutgoingNotificationQueue(const ClientRegistrationList& registrations,
                                                     const ClientRegisterConfiguration& configuration,
                                                     const RelayHTTPRequester& requester,
                                                     PersistentRelayConnections& connections,
                                                     ClientNotificationQueue::GatherURLSource gatherURL)
    : registrations_(registrations), configuration_(configuration),
      gatherURL_(gatherURL ? std::move(gatherURL) : ClientNotificationQueue::GatherURLSource([] {
        return TheDeploymentMasthead().GatherURL();
      })),
      clientQueue_(registrations_, configuration_, connections, gatherURL_),
      relayQueue_(registrations_, configuration_, requester, connections) {}

OutgoingNotificationQueue::BroadcastPingStatus OutgoingNotificationQueue::EnableBroadcasts() const {
  ReparseConfigFile();
  const ConfigurationNumber setting(ConfigurationTypeClient, U8("QRNGather"), U8("Download"),
                                    U8("BroadcastPings"), 1);
  switch (setting.Value()) {
  case 0:
    return BroadcastsOff;
  case 2:
    return BroadcastsOnToo;
  default:
    return BroadcastsOn;
  }
}

template <class QueueRelays>
void OutgoingNotificationQueue::Distribute(const ClientRoutes& routes, const ClientNotification& command,
                                           QueueRelays queueRelays) {
  if (!routes.Routes.empty())
    queueRelays(routes.Routes);
  // The list keeps computer IDs as uint64_t, the client queue as unsigned long long.
  if (!routes.Clients.empty())
    clientQueue_.QueueAll(std::vector<unsigned long long>(routes.Clients.begin(), routes.Clients.end()),
                          command);
}

template <class QueueRelays>
void OutgoingNotificationQueue::NewContent(const ClientNotification& command, QueueRelays queueRelays) {
  if (EnableBroadcasts() == BroadcastsOff) {
    clientQueue_.Queue(registrations_.LocalComputerID(), command);
    return;
  }
  Distribute(registrations_.DirectChildren(), command, queueRelays);
}

void OutgoingNotificationQueue::NewActionSite(const ManyVersionOfSize<128u>& version) {
  NewContent(ClientNotificationMaker::ActionSite(version),
             [&](const std::vector<ClientRoute>& routes) { relayQueue_.QueueActionSite(routes, version); });
}

void OutgoingNotificationQueue::NewLocalSite(const URL& site, const ManyVersionOfSize<128u>& version) {
  NewContent(ClientNotificationMaker::LocalSite(site, version), [&](const std::vector<ClientRoute>& routes) {
    relayQueue_.QueueLocalSite(routes, site, version);
  });
}

void OutgoingNotificationQueue::NewExternalSite(const URL& site, uint32_t version) {
  NewContent(
      ClientNotificationMaker::ExternalSite(site, version),
      [&](const std::vector<ClientRoute>& routes) { relayQueue_.QueueExternalSite(routes, site, version); });
}

void OutgoingNotificationQueue::NewIndexedDownload(uint32_t id) {
  NewContent(ClientNotificationMaker::IndexedDownload(id),
             [&](const std::vector<ClientRoute>& routes) { relayQueue_.QueueIndexedDownload(routes, id); });
}

void OutgoingNotificationQueue::NewDynamicDownload(const OpenSSLHashValue& hash) {
  NewContent(ClientNotificationMaker::DynamicDownload(hash),
             [&](const std::vector<ClientRoute>& routes) { relayQueue_.QueueDynamicDownload(routes, hash); });
}

void OutgoingNotificationQueue::NewMailboxes(const std::vector<MailboxVersion>& versions) {
  if (EnableBroadcasts() == BroadcastsOff) {
    const uint64_t own = registrations_.LocalComputerID();
    const URL gatherURL = gatherURL_();
    for (const MailboxVersion& entry : versions)
      if (entry.ComputerID == own)
        clientQueue_.Queue(own, ClientNotificationMaker::Mailbox(entry, gatherURL));
    return;
  }
  const MailboxRoutes routes = registrations_.RouteMailboxes(versions);
  if (!routes.ByRoute.empty())
    relayQueue_.QueueMailboxes(routes.ByRoute);
  if (!routes.Clients.empty())
    clientQueue_.QueueAll(routes.Clients);
}

void OutgoingNotificationQueue::NewFastQuestion(const SerializedFastQuestion& query) {
  if (EnableBroadcasts() == BroadcastsOff)
    throw ExceptionPL(U8("Queries cannot be issued because Broadcast Pings are disabled"));
  const ClientNotification command =
      ClientNotificationMaker::FastQuestionRequest(query.QueryId(), query.OperatorId());
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8("")) << "Dispatching New Query. ID = " + std::to_string(query.QueryId());
  const std::optional<SerializedFastQuestion::Targets> targets = query.TargetedComputersList();
  ClientRoutes routes;
  if (targets && !targets->empty()) {
    std::set<uint32_t> ids;
    for (const ComputerID id : *targets)
      ids.insert(id.Value());
    routes = registrations_.RouteFastQuestion(ids);
  } else {
    routes = registrations_.DirectChildren();
  }
  Distribute(routes, command,
             [&](const std::vector<ClientRoute>& relays) { relayQueue_.QueueFastQuestion(relays, query); });
}

void OutgoingNotificationQueue::Forward(ForwardedClientNotification notification) {
  const uint64_t own = registrations_.LocalComputerID();
  if (notification.PathContains(own))
    return;
  const uint32_t limit = configuration_.IntegerSetting(U8("MaxRelayPathLength"), kDefaultMaxRelayPathLength,
                                                       configuration_.GetOverrides().MaxRelayPathLength);
  if (notification.path.size() > limit)
    return;
  notification.path.push_back(own);
  const ClientNotification& command = notification.notification;
  const auto toRelays = [&](const std::vector<ClientRoute>& relays) {
    relayQueue_.QueueAll(relays, notification);
  };

  if (notification.dest) {
    const ClientRoute route = registrations_.FirstHopTo(*notification.dest);
    switch (route.Type) {
    case ClientRoute::Direct:
      clientQueue_.Queue(route.ComputerID, command);
      break;
    case ClientRoute::ViaRelay:
    case ClientRoute::ViaProxy:
      relayQueue_.Queue(route, notification);
      break;
    default:
      break;
    }
    return;
  }
  if (command.command != ClientCommand::WakeOnLanForward) {
    if (IsSendRefreshCommand(command.command) && !ExpensiveBroadcastAllowed())
      return;
    Distribute(registrations_.DirectChildren(), command, toRelays);
    return;
  }
  if (!command.subnet || !command.payload)
    return;
  Distribute(registrations_.RouteWakeOnLAN(*command.subnet), command, toRelays);
}

void OutgoingNotificationQueue::Send(const ClientNotification& command) {
  Forward(ForwardedClientNotification(command));
}

void OutgoingNotificationQueue::LocalClientRegister() {
  clientQueue_.Queue(registrations_.LocalComputerID(), ClientNotificationMaker::Register());
}

void OutgoingNotificationQueue::ScheduleTasks(TaskScheduler& scheduler) {
  clientQueue_.ScheduleTasks(scheduler);
  relayQueue_.ScheduleTasks(scheduler);
}
