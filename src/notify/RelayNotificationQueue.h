#pragma once

// News for the child relays waits here, one batch per next hop, merged while it waits, so that a child
// gets one combined notification for a burst of news instead of one delivery per item. Producers run on
// whatever thread learnt of the news; a sender takes the batches one route at a time, in turn, so a child
// with constant news cannot starve the others. The pending event is set and reset only under the mutex, so
// a reset can never hide a batch queued at the same moment.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/MailboxVersion.h"
#include "core/ManyVersion.h"
#include "crypto/Digest.h"
#include "net/PersistentRelayConnections.h"
#include "net/URL.h"
#include "notify/ForwardedClientNotification.h"
#include "notify/RelayNotification.h"
#include "notify/SerializedFastQuestion.h"
#include "platform/Event.h"
#include "registration/ClientRegistration.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "tasks/TaskScheduler.h"

// The news gathered for one route.
struct RelayNotificationBatch {
  explicit RelayNotificationBatch(const ClientRoute& r) : route(r) {}

  const ClientRoute route;
  RelayNotification notification;
};

class RelayNotificationQueue {
public:
  // The list, settings, requester and connections are what delivery to the routes needs.
  RelayNotificationQueue(const ClientRegistrationList& registrations,
                         const ClientRegisterConfiguration& configuration,
                         const RelayHTTPRequester& requester, PersistentRelayConnections& connections);
  RelayNotificationQueue(const RelayNotificationQueue&) = delete;
  RelayNotificationQueue& operator=(const RelayNotificationQueue&) = delete;

  // Each puts the item into every route's batch (the later version or number wins under one key, sets
  // unite) and sets the pending event, also for an empty route list.
  void QueueActionSite(const std::vector<ClientRoute>& routes, const ManyVersionOfSize<128u>& version);
  void QueueLocalSite(const std::vector<ClientRoute>& routes, const URL& site,
                      const ManyVersionOfSize<128u>& version);
  void QueueExternalSite(const std::vector<ClientRoute>& routes, const URL& site, uint32_t version);
  void QueueIndexedDownload(const std::vector<ClientRoute>& routes, uint32_t id);
  void QueueDynamicDownload(const std::vector<ClientRoute>& routes, const OpenSSLHashValue& hash);
  void QueueFastQuestion(const std::vector<ClientRoute>& routes, const SerializedFastQuestion& question);
  // The versions as the registration list sorted them by route, each under its computer.
  void QueueMailboxes(const std::map<ClientRoute, std::vector<MailboxVersion>>& routed);
  // A forwarded command; the pending event is set only when some batch did not hold an equal one.
  void Queue(const ClientRoute& route, const ForwardedClientNotification& command);
  void QueueAll(const std::vector<ClientRoute>& routes, const ForwardedClientNotification& command);

  // The next batch in route order after the one taken last (wrapping to the smallest), out of the queue;
  // null when none waits. Resets the pending event once the queue is empty.
  std::shared_ptr<RelayNotificationBatch> ConsumeBatch();

  // The sender task "RelayNotifier" on the pending event, "RelayNotificationThreadCount" threads (10; 0
  // starts none, and the news then waits).
  void ScheduleTasks(TaskScheduler& scheduler);
  // Delivers batches until none waits or the stop event is set (polled before each batch). A failing
  // delivery ends the run and loses its batch; the batches still waiting keep the event set.
  void SendBatch(const UnixPlatform::Event& stop);

  // Set while a batch may wait.
  const UnixPlatform::Event& Pending() const noexcept { return pending_; }

  const ClientRegistrationList& Registrations() const noexcept { return registrations_; }
  const ClientRegisterConfiguration& Configuration() const noexcept { return configuration_; }
  const RelayHTTPRequester& Requester() const noexcept { return requester_; }
  PersistentRelayConnections& Connections() const noexcept { return connections_; }

private:
  using Batches = std::map<ClientRoute, std::shared_ptr<RelayNotificationBatch>>;

  // The route's waiting batch, made when it has none; the caller holds the mutex.
  RelayNotificationBatch& BatchFor(const ClientRoute& route);
  void Deliver(const RelayNotificationBatch& batch, uint32_t notifyPort, const UnixPlatform::Event& stop);

  const ClientRegistrationList& registrations_;
  const ClientRegisterConfiguration& configuration_;
  mutable std::mutex mutex_;
  UnixPlatform::Event pending_;
  Batches batches_;
  Batches::iterator cursor_;
  const RelayHTTPRequester& requester_;
  PersistentRelayConnections& connections_;
};
