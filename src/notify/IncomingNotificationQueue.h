#pragma once

// The news this relay receives from its parent ("notify" batches, the older NotifyClient /
// NotifyAllClients queries, the persistent connection) waits here, merged into one batch, until the
// notification task takes it. A burst of news becomes one unit of work in which duplicates have vanished,
// and the threads that receive news never wait for the processing of a batch.

#include <memory>

#include "notify/ForwardedClientNotification.h"
#include "notify/RelayNotification.h"
#include "platform/Event.h"
#include "platform/Mutex.h"

class IncomingNotificationQueue {
public:
  IncomingNotificationQueue() = default;
  IncomingNotificationQueue(const IncomingNotificationQueue&) = delete;
  IncomingNotificationQueue& operator=(const IncomingNotificationQueue&) = delete;

  // Merges into the waiting batch (a fresh one when none waits) and sets Pending, also for an empty one.
  void Queue(const RelayNotification& notification);
  // Adds one forwarded command; sets Pending only when an equal command was not waiting already. A refresh
  // command is audited (when the "audit" log is written) before the lock is taken.
  void Queue(const ForwardedClientNotification& forwarded);

  // Set while a batch waits.
  const UnixPlatform::Event& Pending() const noexcept { return pending_; }

  // A copy of the waiting batch (empty when none waits); the batch stays.
  RelayNotification Peek() const;
  // Hands the waiting batch over without copying and leaves the queue empty, Pending clear; null when
  // nothing waits.
  std::unique_ptr<RelayNotification> ConsumeBatch();

private:
  mutable UnixPlatform::Mutex mutex_;
  UnixPlatform::Event pending_;
  std::unique_ptr<RelayNotification> batch_;
};
