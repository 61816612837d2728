#include "notify/ClientNotificationQueue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/Prefetch.h"
#include "core/Time.h"
#include "net/UDPSender.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/NotificationDelivery.h"
#include "relay/DeploymentMasthead.h"

namespace {

constexpr int64_t kMicrosecondsPerMinute = 60000000;

} // namespace

void ClientNotificationBatch::Add(const ClientNotification& notification) {
  switch (notification.command) {
  case ClientCommand::GatherAction:
  case ClientCommand::ForceRefresh:
  case ClientCommand::ResendReport:
  case ClientCommand::GatherActionMV:
  case ClientCommand::ForceRefreshMV:
  case ClientCommand::WakeFromDeepSleep:
    byCommand_.insert_or_assign(notification.command, notification);
    return;
  case ClientCommand::DownloadAvailable:
  case ClientCommand::DownloadCRC:
    // A forwarded command may lack its key: it waits unmerged rather than merging under a made-up one.
    if (notification.arg1) {
      byFirstArgument_.insert_or_assign(*notification.arg1, notification);
      return;
    }
    break;
  case ClientCommand::GatherHash:
  case ClientCommand::GatherHashMV:
    if (notification.arg2) {
      bySecondArgument_.insert_or_assign(*notification.arg2, notification);
      return;
    }
    break;
  default:
    break;
  }
  others_.push_back(notification);
}

void ClientNotificationBatch::FetchNotifications() const noexcept {
  if (!byCommand_.empty())
    PrefetchNodeEntry(&*byCommand_.begin());
  if (!bySecondArgument_.empty())
    PrefetchNodeEntry(&*bySecondArgument_.begin());
  if (!byFirstArgument_.empty())
    PrefetchNodeEntry(&*byFirstArgument_.begin());
  if (!others_.empty())
    PrefetchNodeEntry(&others_.front());
}

std::vector<ClientNotification> ClientNotificationBatch::Notifications() const {
  std::vector<ClientNotification> out;
  out.reserve(byCommand_.size() + bySecondArgument_.size() + byFirstArgument_.size() + others_.size());
  ForEachNotification([&out](const ClientNotification& notification) { out.push_back(notification); });
  return out;
}

ClientNotificationQueue::ClientNotificationQueue(const ClientRegistrationList& registrations,
                                                 const ClientRegisterConfiguration& configuration,
                                                 PersistentRelayConnections& connections,
                                                 GatherURLSource gatherURL)
    : registrations_(registrations), configuration_(configuration), connections_(connections),
      gatherURL_(std::move(gatherURL)), cursor_(batches_.end()) {
  if (!gatherURL_)
    gatherURL_ = [] { return TheDeploymentMasthead().GatherURL(); };
}

ClientNotificationBatch& ClientNotificationQueue::BatchFor(unsigned long long computerID) {
  auto found = batches_.find(computerID);
  if (found == batches_.end())
    found = batches_.emplace(computerID, std::make_shared<ClientNotificationBatch>(computerID)).first;
  return *found->second;
}

void ClientNotificationQueue::QueueLocked(unsigned long long computerID,
                                          const ClientNotification& notification) {
  BatchFor(computerID).Add(notification);
  histories_[computerID].Add(notification);
}

void ClientNotificationQueue::Queue(unsigned long long computerID, const ClientNotification& notification) {
  std::scoped_lock lock(mutex_);
  QueueLocked(computerID, notification);
  pending_.SetEvent();
}

void ClientNotificationQueue::QueueAll(const std::vector<unsigned long long>& computerIDs,
                                       const ClientNotification& notification) {
  std::scoped_lock lock(mutex_);
  for (const unsigned long long computerID : computerIDs)
    QueueLocked(computerID, notification);
  pending_.SetEvent();
}

void ClientNotificationQueue::QueueAll(const std::vector<MailboxVersion>& mailboxes) {
  // The masthead has a lock of its own: read it before ours so the two are never held together.
  const URL gatherURL = gatherURL_();
  std::vector<std::pair<unsigned long long, ClientNotification>> made;
  made.reserve(mailboxes.size());
  for (const MailboxVersion& mailbox : mailboxes)
    made.emplace_back(mailbox.ComputerID, ClientNotificationMaker::Mailbox(mailbox, gatherURL));
  std::scoped_lock lock(mutex_);
  for (const auto& [computerID, notification] : made)
    BatchFor(computerID).Add(notification);
  pending_.SetEvent();
}

std::shared_ptr<ClientNotificationBatch> ClientNotificationQueue::ConsumeBatch() {
  std::scoped_lock lock(mutex_);
  if (cursor_ == batches_.end())
    cursor_ = batches_.begin();
  std::shared_ptr<ClientNotificationBatch> taken;
  if (cursor_ != batches_.end()) {
    taken = std::move(cursor_->second);
    cursor_ = batches_.erase(cursor_);
    FetchAhead();
  }
  if (batches_.empty())
    pending_.ResetEvent();
  return taken;
}

void ClientNotificationQueue::FetchAhead() const noexcept {
  // Between two batches the sender's system calls push the next ones out of the caches, and each step of the
  // walk would wait for memory several times. So the loads start in stages: the batch two ahead was fetched
  // by the previous call, so its commands can be found now; the one three ahead is fetched for the next
  // call. Only the map and its batches are read, which producers change only under the lock held here.
  auto ahead = cursor_;
  for (int distance = 1; distance <= 3 && ahead != batches_.end(); ++distance, ++ahead) {
    const ClientNotificationBatch* batch = ahead->second.get();
    if (distance == 2) {
      batch->FetchNotifications();
    } else if (distance == 3) {
      // The shared count is made beside the batch and is read when the batch is let go.
      PrefetchBytesBefore(batch, 2 * sizeof(void*), sizeof(ClientNotificationBatch));
      PrefetchSuccessorLinks(ahead);
    }
  }
}

ClientNotificationHistory ClientNotificationQueue::ConsumeHistory(unsigned long long computerID) {
  std::scoped_lock lock(mutex_);
  ClientNotificationHistory history;
  const auto found = histories_.find(computerID);
  if (found != histories_.end()) {
    history = found->second;
    histories_.erase(found);
  }
  return history;
}

void ClientNotificationQueue::GarbageCollectHistory() {
  std::vector<uint64_t> computers;
  {
    std::scoped_lock lock(mutex_);
    computers.reserve(histories_.size());
    for (const auto& [computerID, history] : histories_)
      computers.push_back(computerID);
  }
  // The registration list takes its own lock; ours is not held meanwhile.
  const std::vector<uint64_t> gone = registrations_.SelectNonDescendants(computers);
  std::scoped_lock lock(mutex_);
  for (const uint64_t computerID : gone)
    histories_.erase(computerID);
}

void ClientNotificationQueue::SendBatch(const UnixPlatform::Event& stop) {
  const ClientRegisterConfiguration::Overrides& overrides = configuration_.GetOverrides();
  const uint32_t batchCount = configuration_.IntegerSetting(U8("BatchCount"), 100, overrides.BatchCount);
  const uint32_t port = configuration_.IntegerSetting(U8("UDPMessagePort"), 52311, overrides.UDPMessagePort);
  const uint32_t repetitions =
      configuration_.IntegerSetting(U8("PingRepetitionCount"), 1, overrides.PingRepetitionCount);
  const TimeInterval delay = configuration_.UDPBatchDelay();
  const bool udpDisabled = configuration_.UDPDisabled();

  uint64_t sinceLastPause = 0;
  // A set stop event is found first: shut-down ends the run before the next batch. The flags are read
  // directly: a zero-length wait on a set event costs an exception.
  // What was queued before a failure still goes out, in order, before the failure is passed on.
  struct FlushOnFailure {
    int before = std::uncaught_exceptions();
    ~FlushOnFailure() {
      if (std::uncaught_exceptions() > before) {
        try {
          FlushClientNotifications();
        } catch (...) {
        }
      }
    }
  } flushOnFailure;
  // A destination that cannot be reached costs only its own datagrams: the run goes on with the other
  // computers and names the failed addresses once at its end.
  std::vector<UDPSendFailure> failures;
  const auto flush = [&failures] {
    try {
      FlushClientNotifications();
    } catch (const UDPSendError& e) {
      for (const UDPSendFailure& failure : e.Failures())
        if (std::none_of(failures.begin(), failures.end(),
                         [&](const UDPSendFailure& f) { return f.address == failure.address; }))
          failures.push_back(failure);
    }
  };
  while (!stop.IsSet() && pending_.IsSet()) {
    const std::shared_ptr<ClientNotificationBatch> batch = ConsumeBatch();
    if (!batch)
      break;
    IPAddressUnified address;
    if (!registrations_.TryIPAddress(batch->ComputerID(), address))
      continue;
    if (udpDisabled && !address.isLoopbackAddress())
      continue;
    batch->ForEachNotification([&](const ClientNotification& notification) {
      // The datagrams of several computers wait to go out together; everything queued is sent before
      // a pause.
      QueueClientNotification(notification, address, port, repetitions, batch->ComputerID(), connections_);
      sinceLastPause += repetitions;
      if (sinceLastPause > batchCount) {
        flush();
        UnixPlatform::WaitForSingleEvent(stop, delay);
        sinceLastPause = 0;
      }
    });
  }
  flush();
  if (sinceLastPause != 0)
    UnixPlatform::WaitForSingleEvent(stop, delay);
  if (!failures.empty())
    throw UDPSendError(std::move(failures));
}

void ClientNotificationQueue::ScheduleTasks(TaskScheduler& scheduler) {
  scheduler.Whenever(pending_).Name("ClientNotifier").Run([this](const UnixPlatform::Event& stop) {
    SendBatch(stop);
  });
  scheduler.Every("QRNRelay", "ClientNotifier", "HistoryCleanupIntervalMinutes")
      .Units(TimeInterval(kMicrosecondsPerMinute))
      .Default(TimeInterval(15 * kMicrosecondsPerMinute))
      .Name("ClientNotificationHistoryCleaner")
      .Run([this](const UnixPlatform::Event&) { GarbageCollectHistory(); });
}
