#pragma once

// The relay's agents hear of news through short client messages, sent by one task thread ("ClientNotifier")
// one computer at a time, with a pause after every so many messages. Producers only queue: a batch per
// computer, in which repeated news for the same site, download or command collapses to the latest. The
// queue also keeps, per computer, which register, refresh and resend-report commands were queued, for the
// agent's command poll; a periodic task forgets the computers that are no longer registered.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/MailboxVersion.h"
#include "net/ClientNotification.h"
#include "net/PersistentRelayConnections.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "registration/ClientRegistration.h"
#include "registration/RegistrationNotifications.h"
#include "relay/ClientRegisterConfiguration.h"
#include "tasks/TaskScheduler.h"

// The commands waiting for one computer. Repeated news merges: one command per command number for the
// refresh-like commands, one per download key, one per site URL checksum; the rest wait in arrival order.
class ClientNotificationBatch {
public:
  explicit ClientNotificationBatch(unsigned long long computerID) : computerID_(computerID) {}

  unsigned long long ComputerID() const noexcept { return computerID_; }
  void Add(const ClientNotification& notification);
  // By command number, then by site checksum, then by download key, then the others in arrival order.
  std::vector<ClientNotification> Notifications() const;
  // The same order, without copies.
  template <typename Visit>
  void ForEachNotification(Visit&& visit) const {
    for (const auto& entry : byCommand_)
      visit(entry.second);
    for (const auto& entry : bySecondArgument_)
      visit(entry.second);
    for (const auto& entry : byFirstArgument_)
      visit(entry.second);
    for (const ClientNotification& notification : others_)
      visit(notification);
  }
  // Starts loading the first command of each kind; a hint for the sender, which reads them soon.
  void FetchNotifications() const noexcept;

private:
  unsigned long long computerID_;
  std::map<uint32_t, ClientNotification> byFirstArgument_;  // 8, 21 by arg1
  std::map<uint32_t, ClientNotification> bySecondArgument_; // 9, 16 by arg2
  std::map<uint32_t, ClientNotification> byCommand_;        // 2, 4, 12, 13, 14, 22
  std::list<ClientNotification> others_;
};

class ClientNotificationQueue {
public:
  // Where the mailbox commands find the deployment's gather URL; by default the process's masthead.
  using GatherURLSource = std::function<URL()>;

  ClientNotificationQueue(const ClientRegistrationList& registrations,
                          const ClientRegisterConfiguration& configuration,
                          PersistentRelayConnections& connections, GatherURLSource gatherURL = {});
  ClientNotificationQueue(const ClientNotificationQueue&) = delete;
  ClientNotificationQueue& operator=(const ClientNotificationQueue&) = delete;

  // The computer's batch, made when it has none. Only with the mutex held.
  ClientNotificationBatch& BatchFor(unsigned long long computerID);

  void Queue(unsigned long long computerID, const ClientNotification& notification);
  // One command for each listed computer; Pending is set once, also for an empty list.
  void QueueAll(const std::vector<unsigned long long>& computerIDs, const ClientNotification& notification);
  // A mailbox command for the computer of each version; no history is touched.
  void QueueAll(const std::vector<MailboxVersion>& mailboxes);

  // The next batch in ascending computer-ID order, wrapping round; null when none waits.
  std::shared_ptr<ClientNotificationBatch> ConsumeBatch();
  // The computer's history (an empty one when it has none), forgotten here.
  ClientNotificationHistory ConsumeHistory(unsigned long long computerID);
  // Forgets the histories of computers the registration list no longer holds.
  void GarbageCollectHistory();
  // Sends the waiting batches, pausing after every "BatchCount" messages and once at the end.
  void SendBatch(const UnixPlatform::Event& stop);
  // "ClientNotifier" on Pending and "ClientNotificationHistoryCleaner" every
  // "HistoryCleanupIntervalMinutes".
  void ScheduleTasks(TaskScheduler& scheduler);

  // Set while batches wait.
  const UnixPlatform::Event& Pending() const noexcept { return pending_; }

private:
  using BatchMap = std::map<unsigned long long, std::shared_ptr<ClientNotificationBatch>>;

  void QueueLocked(unsigned long long computerID, const ClientNotification& notification);
  // Starts loading what the next batches' sending reads. Only with the mutex held.
  void FetchAhead() const noexcept;

  const ClientRegistrationList& registrations_;
  const ClientRegisterConfiguration& configuration_;
  PersistentRelayConnections& connections_;
  GatherURLSource gatherURL_;
  std::mutex mutex_;
  UnixPlatform::Event pending_;
  BatchMap batches_;
  // Where the next batch is taken; the map's end until the first one is.
  BatchMap::iterator cursor_;
  std::map<unsigned long long, ClientNotificationHistory> histories_;
};
