#include "notify/IncomingNotificationQueue.h"

#include <string>
#include <vector>

#include "log/AuditFields.h"
#include "log/NamedLog.h"
#include "net/ClientCommandID.h"

namespace {

std::size_t Entries(const RelayNotification& n) {
  return n.localSites.size() + n.externalSites.size() + n.mailboxes.size() + n.indexedDownloads.size() +
         n.dynamicDownloads.size() + n.queries.size();
}

// Logged after the lock is released.
void LogLosses(std::size_t dropped, std::size_t leftOut, const IncomingNotificationQueue::Bounds& bounds) {
  if (dropped > 0)
    LogLine(U8("critical"), "Incoming notification queue holds " + std::to_string(bounds.forwarded) +
                                " forwarded commands: dropped the " + std::to_string(dropped) + " oldest");
  if (leftOut > 0)
    LogLine(U8("critical"), "Incoming notification queue holds up to " + std::to_string(bounds.entries) +
                                " entries: left out the " + std::to_string(leftOut) + " of a notification");
}

} // namespace

std::size_t IncomingNotificationQueue::DropOldest() {
  std::size_t dropped = 0;
  while (arrival_.size() > bounds_.forwarded) {
    batch_->forwarded.erase(arrival_.front());
    arrival_.pop_front();
    ++dropped;
  }
  return dropped;
}

void IncomingNotificationQueue::Queue(const RelayNotification& notification) {
  std::size_t dropped = 0;
  std::size_t leftOut = 0;
  {
    std::scoped_lock lock(mutex_);
    if (!batch_)
      batch_ = std::make_unique<RelayNotification>();
    RelayNotification& batch = *batch_;
    // The commands not waiting yet, known by their age once merged.
    std::vector<const ForwardedClientNotification*> fresh;
    for (const ForwardedClientNotification& f : notification.forwarded)
      if (batch.forwarded.count(f) == 0)
        fresh.push_back(&f);
    const std::size_t entries = Entries(notification);
    const std::size_t waiting = Entries(batch);
    if (waiting <= bounds_.entries && entries <= bounds_.entries - waiting) {
      batch.CombineWith(notification);
    } else {
      if (notification.actionSite)
        batch.actionSite = notification.actionSite;
      for (const ForwardedClientNotification* f : fresh)
        batch.forwarded.insert(*f);
      leftOut = entries;
    }
    for (const ForwardedClientNotification* f : fresh)
      arrival_.push_back(batch.forwarded.find(*f));
    dropped = DropOldest();
    pending_.SetEvent();
  }
  LogLosses(dropped, leftOut, bounds_);
}

void IncomingNotificationQueue::Queue(const ForwardedClientNotification& forwarded) {
  if (IsSendRefreshCommand(forwarded.notification.command) && IsLogging(U8("audit"))) {
    LogStreamHandler(U8("audit"), AuditMessageVersion1, static_cast<AuditMessagePriority>(2), U8(""),
                     static_cast<AuditEventSource>(4), static_cast<AuditEventLabel>(6),
                     static_cast<AuditEventType>(5), U8(""), U8(""))
        << (forwarded.dest ? "Unknown user sent a refresh to 1 computer"
                           : "Unknown user sent a refresh to all computers");
  }
  std::size_t dropped = 0;
  {
    std::scoped_lock lock(mutex_);
    if (!batch_)
      batch_ = std::make_unique<RelayNotification>();
    const auto [at, inserted] = batch_->forwarded.insert(forwarded);
    if (inserted) {
      arrival_.push_back(at);
      dropped = DropOldest();
      pending_.SetEvent();
    }
  }
  LogLosses(dropped, 0, bounds_);
}

RelayNotification IncomingNotificationQueue::Peek() const {
  std::scoped_lock lock(mutex_);
  return batch_ ? *batch_ : RelayNotification();
}

std::unique_ptr<RelayNotification> IncomingNotificationQueue::ConsumeBatch() {
  std::scoped_lock lock(mutex_);
  pending_.ResetEvent();
  arrival_.clear();
  return std::move(batch_);
}
