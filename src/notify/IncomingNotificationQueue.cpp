#include "notify/IncomingNotificationQueue.h"

#include "log/AuditFields.h"
#include "log/NamedLog.h"
#include "net/ClientCommandID.h"

void IncomingNotificationQueue::Queue(const RelayNotification& notification) {
  AutoMutexAquisition lock(UnixPlatform::WaitForMutex(mutex_));
  if (!batch_)
    batch_ = std::make_unique<RelayNotification>();
  batch_->CombineWith(notification);
  pending_.SetEvent();
}

void IncomingNotificationQueue::Queue(const ForwardedClientNotification& forwarded) {
  if (IsSendRefreshCommand(forwarded.notification.command) && IsLogging(U8("audit"))) {
    LogStreamHandler(U8("audit"), AuditMessageVersion1, static_cast<AuditMessagePriority>(2), U8(""),
                     static_cast<AuditEventSource>(4), static_cast<AuditEventLabel>(6),
                     static_cast<AuditEventType>(5), U8(""), U8(""))
        << (forwarded.dest ? "Unknown user sent a refresh to 1 computer"
                           : "Unknown user sent a refresh to all computers");
  }
  AutoMutexAquisition lock(UnixPlatform::WaitForMutex(mutex_));
  if (!batch_)
    batch_ = std::make_unique<RelayNotification>();
  if (batch_->forwarded.insert(forwarded).second)
    pending_.SetEvent();
}

RelayNotification IncomingNotificationQueue::Peek() const {
  AutoMutexAquisition lock(UnixPlatform::WaitForMutex(mutex_));
  return batch_ ? *batch_ : RelayNotification();
}

std::unique_ptr<RelayNotification> IncomingNotificationQueue::ConsumeBatch() {
  AutoMutexAquisition lock(UnixPlatform::WaitForMutex(mutex_));
  pending_.ResetEvent();
  return std::move(batch_);
}
