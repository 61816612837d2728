#include "notify/RelayNotificationQueue.h"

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
