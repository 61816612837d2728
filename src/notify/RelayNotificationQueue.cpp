#include "notify/RelayNotificationQueue.h"

#include "notify/NotificationDelivery.h"
#include "text/WinVersion.h"

namespace {

constexpr int32_t kServerRoute = 4;

} // namespace

RelayNotificationQueue::RelayNotificationQueue(const ClientRegistrationList& registrations,
                                               const ClientRegisterConfiguration& configuration,
                                               const RelayHTTPRequester& requester,
                                               PersistentRelayConnections& connections)
    : registrations_(registrations), configuration_(configuration), cursor_(batches_.end()),
      requester_(requester), connections_(connections) {}

RelayNotificationBatch& RelayNotificationQueue::BatchFor(const ClientRoute& route) {
  std::shared_ptr<RelayNotificationBatch>& batch = batches_[route];
  if (!batch)
    batch = std::make_shared<RelayNotificationBatch>(route);
  return *batch;
}

void RelayNotificationQueue::QueueActionSite(const std::vector<ClientRoute>& routes,
                                             const ManyVersionOfSize<128u>& version) {
  std::scoped_lock lock(mutex_);
  for (const ClientRoute& route : routes)
    BatchFor(route).notification.actionSite = version;
  pending_.SetEvent();
}

void RelayNotificationQueue::QueueLocalSite(const std::vector<ClientRoute>& routes, const URL& site,
                                            const ManyVersionOfSize<128u>& version) {
  std::scoped_lock lock(mutex_);
  for (const ClientRoute& route : routes)
    BatchFor(route).notification.localSites[site] = version;
  pending_.SetEvent();
}

void RelayNotificationQueue::QueueExternalSite(const std::vector<ClientRoute>& routes, const URL& site,
                                               uint32_t version) {
  std::scoped_lock lock(mutex_);
  for (const ClientRoute& route : routes)
    BatchFor(route).notification.externalSites[site] = version;
  pending_.SetEvent();
}

void RelayNotificationQueue::QueueIndexedDownload(const std::vector<ClientRoute>& routes, uint32_t id) {
  std::scoped_lock lock(mutex_);
  for (const ClientRoute& route : routes)
    BatchFor(route).notification.indexedDownloads.insert(id);
  pending_.SetEvent();
}

void RelayNotificationQueue::QueueDynamicDownload(const std::vector<ClientRoute>& routes,
                                                  const OpenSSLHashValue& hash) {
  std::scoped_lock lock(mutex_);
  for (const ClientRoute& route : routes)
    BatchFor(route).notification.dynamicDownloads.insert(hash);
  pending_.SetEvent();
}

void RelayNotificationQueue::QueueFastQuestion(const std::vector<ClientRoute>& routes,
                                               const SerializedFastQuestion& question) {
  std::scoped_lock lock(mutex_);
  for (const ClientRoute& route : routes)
    BatchFor(route).notification.queries.insert(question);
  pending_.SetEvent();
}

void RelayNotificationQueue::QueueMailboxes(
    const std::map<ClientRoute, std::vector<MailboxVersion>>& routed) {
  std::scoped_lock lock(mutex_);
  for (const auto& [route, versions] : routed) {
    RelayNotification& notification = BatchFor(route).notification;
    for (const MailboxVersion& mailbox : versions)
      notification.mailboxes[mailbox.ComputerID] = mailbox.Version;
  }
  pending_.SetEvent();
}

void RelayNotificationQueue::Queue(const ClientRoute& route, const ForwardedClientNotification& command) {
  std::scoped_lock lock(mutex_);
  if (BatchFor(route).notification.forwarded.insert(command).second)
    pending_.SetEvent();
}

void RelayNotificationQueue::QueueAll(const std::vector<ClientRoute>& routes,
                                      const ForwardedClientNotification& command) {
  std::scoped_lock lock(mutex_);
  bool added = false;
  for (const ClientRoute& route : routes)
    added = BatchFor(route).notification.forwarded.insert(command).second || added;
  if (added)
    pending_.SetEvent();
}

std::shared_ptr<RelayNotificationBatch> RelayNotificationQueue::ConsumeBatch() {
  std::scoped_lock lock(mutex_);
  if (cursor_ == batches_.end())
    cursor_ = batches_.begin();
  std::shared_ptr<RelayNotificationBatch> taken;
  if (cursor_ != batches_.end()) {
    taken = cursor_->second;
    cursor_ = batches_.erase(cursor_);
  }
  if (batches_.empty())
    pending_.ResetEvent();
  return taken;
}

void RelayNotificationQueue::ScheduleTasks(TaskScheduler& scheduler) {
  const uint32_t threads = configuration_.IntegerSetting(
      U8("RelayNotificationThreadCount"), 10, configuration_.GetOverrides().RelayNotificationThreadCount);
  if (threads == 0)
    return;
  scheduler.Whenever(pending_)
      .Name("RelayNotifier")
      .ThreadCount(threads)
      .Run([this](const UnixPlatform::Event& stop) { SendBatch(stop); });
}

void RelayNotificationQueue::SendBatch(const UnixPlatform::Event& stop) {
  const uint32_t notifyPort = configuration_.RelayNotifyPort();
  // The stop event first: once it is set no further batch leaves, however many wait.
  while (!stop.IsSet() && pending_.IsSet()) {
    const std::shared_ptr<RelayNotificationBatch> batch = ConsumeBatch();
    if (!batch)
      return;
    Deliver(*batch, notifyPort, stop);
  }
}

void RelayNotificationQueue::Deliver(const RelayNotificationBatch& batch, uint32_t notifyPort,
                                     const UnixPlatform::Event& stop) {
  const IPAddressUnified none;
  switch (batch.route.Type) {
  case ClientRoute::ViaProxy: {
    URLBuilder url;
    url.Scheme("http").Host("127.0.0.1").Port(ProxyNotificationPort());
    SendBatchRelayNotification(batch.notification, url.Finish(), requester_, stop, 0, none, connections_);
    return;
  }
  case ClientRoute::ViaRelay: {
    IPAddressUnified address;
    WinVersion version(0, 0, 0, 0, 4);
    // Not (or no longer) registered: the news has nowhere to go.
    if (!registrations_.TryIPAddressAndRelayVersion(batch.route.ComputerID, address, version))
      return;
    // Only the parts both versions have count: 9.0 and a version without parts read batches.
    if (version >= WinVersion(9, 0, 0, 0, 4)) {
      const auto host = IPAddressToText(address);
      URLBuilder url;
      url.Scheme("https").Host(host.CString()).Port(notifyPort);
      SendBatchRelayNotification(batch.notification, url.Finish(), requester_, stop, batch.route.ComputerID,
                                 address, connections_);
      return;
    }
    for (const ForwardedClientNotification& command : batch.notification.MakePreTorvinNotifications())
      SendPreTorvinRelayNotification(command, address, notifyPort, requester_, stop);
    return;
  }
  case kServerRoute: {
    URL server;
    if (!registrations_.TryServerURL(static_cast<uint8_t>(batch.route.ComputerID & 0xFFu), server))
      return;
    URLBuilder url(server);
    url.Scheme("https").Port(notifyPort);
    SendBatchRelayNotification(batch.notification, url.Finish(), requester_, stop, 0, none, connections_);
    return;
  }
  default:
    return;
  }
}
