#pragma once

// The consumer of the incoming notification queue: one event task takes the merged news from the parent and
// hands each piece to the component that acts on it (gather state, download pings, mailbox state, fast
// questions) or passes client commands on below. The components are reached through a small interface so
// that the routing can be checked, and fuzzed, against recorded calls; the relay's adapter over the real
// components is made by ScheduleNotificationTask.
//
// One merged batch mixes unrelated news, so a piece whose component throws ends that piece only: the rest of
// the batch is still acted on, and the first failure is then thrown on to the scheduler, which logs it.

#include <cstdint>
#include <vector>

#include "core/MailboxVersion.h"
#include "crypto/Digest.h"
#include "net/ClientCommandID.h"
#include "net/URL.h"
#include "notify/ForwardedClientNotification.h"
#include "notify/IncomingNotificationQueue.h"
#include "notify/RelayNotification.h"
#include "notify/SerializedFastQuestion.h"
#include "platform/Event.h"
#include "tasks/TaskScheduler.h"

class ClientRegistrationList;
class OutgoingNotificationQueue;
class GatherState;
class DownloadCache;
class ServiceDownloadManager;
class DownloadSettingsProvider;
class MailboxState;

// What the news is handed to; results of the components are of no interest here.
class IncomingNotificationTargets {
public:
  virtual ~IncomingNotificationTargets() = default;

  virtual void NewActionSiteVersion(uint32_t version, bool isCRC) = 0;
  virtual void NewSiteVersionByHash(uint32_t version, uint32_t urlHash, bool isCRC) = 0;
  virtual void IndexedDownloadPing(uint32_t actionID) = 0;
  virtual void DynamicDownloadPing(uint32_t digestChecksum) = 0;
  virtual void MailboxNotification(const std::vector<MailboxVersion>& versions) = 0;
  // True when the question was newly stored.
  virtual bool AddFastQuestion(const SerializedFastQuestion& question) = 0;
  virtual void NewFastQuestion(const SerializedFastQuestion& question) = 0;
  virtual void Forward(const ForwardedClientNotification& command) = 0;
};

// The commands passed on below as they came: 4, 7, 12, 14, 20, 22, 24 and every number from 30 on.
bool IsForwardedCommand(ClientCommandID command) noexcept;

// The CRC-32 (core/Checksum.h) of the URL's UTF-8 text, as the gather state keys its sites.
uint32_t URLChecksum(const URL& url);
// The same over the digest's raw bytes, as the download state keys its dynamic downloads.
uint32_t DigestChecksum(const OpenSSLHashValue& digest);

// Acts on one notification: the local actions (action site, local and external sites, indexed and dynamic
// downloads, the mailboxes in one call, the forwarded commands that act here), then the fast questions (a
// new one is passed on), then the forwarded commands that go on below, each group in the record's order.
void ProcessIncomingNotification(const RelayNotification& notification, IncomingNotificationTargets& targets);
// The same on the relay's components.
void ProcessIncomingNotification(const RelayNotification& notification,
                                 const ClientRegistrationList& registrations,
                                 OutgoingNotificationQueue& outgoing, GatherState& gatherState,
                                 const DownloadCache& cache, ServiceDownloadManager& downloads,
                                 const DownloadSettingsProvider& downloadSettings, MailboxState& mailboxes,
                                 const UnixPlatform::Event& stop);

// One run of the task: takes and processes what waits until nothing does or the stop event is set; a batch
// queued meanwhile is taken by the same run.
void DrainIncomingNotifications(IncomingNotificationQueue& queue, IncomingNotificationTargets& targets,
                                const UnixPlatform::Event& stop);

// The event task "ProcessIncomingNotifications" on the queue's Pending event, one thread. The targets
// outlive the scheduler's threads.
void ScheduleNotificationTask(TaskScheduler& scheduler, IncomingNotificationQueue& queue,
                              IncomingNotificationTargets& targets);
// The same on the relay's components, which outlive the scheduler's threads.
void ScheduleNotificationTask(TaskScheduler& scheduler, IncomingNotificationQueue& queue,
                              const ClientRegistrationList& registrations,
                              OutgoingNotificationQueue& outgoing, GatherState& gatherState,
                              const DownloadCache& cache, ServiceDownloadManager& downloads,
                              const DownloadSettingsProvider& downloadSettings, MailboxState& mailboxes);
