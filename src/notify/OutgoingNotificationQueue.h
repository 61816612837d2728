#pragma once

// The one place through which the relay tells the computers below it about news. For each piece of news it
// asks the registration list which direct children must hear of it and in which form: an agent gets a
// client command on the client queue, a child relay (or the proxy route) the news itself on the relay
// queue. Nothing is kept here but the two queues: every decision reads the registration list and the
// settings at the time of the call, so a changed configuration file counts at the next call. The class has
// no lock; the list, the queues and the settings store guard themselves, and no call here holds one of
// their locks while taking another.

#include <cstdint>
#include <vector>

#include "core/MailboxVersion.h"
#include "core/ManyVersion.h"
#include "crypto/Digest.h"
#include "net/ClientNotification.h"
#include "net/PersistentRelayConnections.h"
#include "net/URL.h"
#include "notify/ClientNotificationQueue.h"
#include "notify/ForwardedClientNotification.h"
#include "notify/RelayNotificationQueue.h"
#include "notify/SerializedFastQuestion.h"
#include "registration/ClientRegistration.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

class OutgoingNotificationQueue {
public:
  // "BroadcastPings": 0 off; 1 and 2 on, alike.
  enum BroadcastPingStatus : uint32_t { BroadcastsOff = 0, BroadcastsOn = 1, BroadcastsOnToo = 2 };

  // The gather URL of the mailbox commands; by default the process's deployment masthead.
  OutgoingNotificationQueue(const ClientRegistrationList& registrations,
                            const ClientRegisterConfiguration& configuration,
                            const RelayHTTPRequester& requester, PersistentRelayConnections& connections,
                            ClientNotificationQueue::GatherURLSource gatherURL = {});
  virtual ~OutgoingNotificationQueue() = default;
  OutgoingNotificationQueue(const OutgoingNotificationQueue&) = delete;
  OutgoingNotificationQueue& operator=(const OutgoingNotificationQueue&) = delete;

  // "BroadcastPings" of "QRNGather" / "Download" (1), the configuration files re-read when they changed;
  // any other value than 0, 1 or 2 counts as 1.
  BroadcastPingStatus EnableBroadcasts() const;

  // New content: with broadcasts on, the news for every direct child relay and the command for every
  // agent addressed directly (the relay's own among them while it is registered); with broadcasts off,
  // the command for the relay's own agent only.
  virtual void NewActionSite(const ManyVersionOfSize<128u>& version);
  virtual void NewLocalSite(const URL& site, const ManyVersionOfSize<128u>& version);
  virtual void NewExternalSite(const URL& site, uint32_t version);
  // With broadcasts off only the entries of the relay's own computer, as mailbox commands for its agent.
  virtual void NewMailboxes(const std::vector<MailboxVersion>& versions);
  virtual void NewIndexedDownload(uint32_t id);
  virtual void NewDynamicDownload(const OpenSSLHashValue& hash);
  // Passes a command down the tree with this relay appended to its path. Dropped without a word: a path
  // that holds this relay already (a loop) or more relays than "MaxRelayPathLength" (32), a destination
  // without a route, a refresh broadcast unless "AllowExpensiveBroadcast" is 1, a wake-on-LAN forward
  // without subnet or payload.
  virtual void Forward(ForwardedClientNotification notification);
  // A command of this relay's own for every direct child, through Forward.
  virtual void Send(const ClientNotification& command);
  // To the targets the query names (none or an empty list: every direct child). Broadcasts off:
  // ExceptionPL "Queries cannot be issued because Broadcast Pings are disabled", nothing queued.
  virtual void NewFastQuestion(const SerializedFastQuestion& query);

  // The Register command for the relay's own agent, whatever "BroadcastPings" says.
  void LocalClientRegister();
  // The client queue's tasks, then the relay queue's sender.
  void ScheduleTasks(TaskScheduler& scheduler);

  ClientNotificationQueue& ClientQueue() noexcept { return clientQueue_; }
  RelayNotificationQueue& RelayQueue() noexcept { return relayQueue_; }
  const ClientRegisterConfiguration& ClientConfig() const noexcept { return configuration_; }

private:
  // The command for the agents of the routing answer, the news through queueRelays for its relays.
  template <class QueueRelays>
  void Distribute(const ClientRoutes& routes, const ClientNotification& command, QueueRelays queueRelays);
  // New content by the broadcast rule.
  template <class QueueRelays>
  void NewContent(const ClientNotification& command, QueueRelays queueRelays);

  const ClientRegistrationList& registrations_;
  const ClientRegisterConfiguration configuration_;
  ClientNotificationQueue::GatherURLSource gatherURL_;
  ClientNotificationQueue clientQueue_;
  RelayNotificationQueue relayQueue_;
};
