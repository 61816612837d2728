#pragma once

// The news this relay receives from its parent ("notify" batches, the older NotifyClient /
// NotifyAllClients queries, the persistent connection) waits here, merged into one batch, until the
// notification task takes it. A burst of news becomes one unit of work in which duplicates have vanished,
// and the threads that receive news never wait for the processing of a batch. The waiting batch is bounded,
// because any admitted peer may post news and a consumer may fall behind: past the bound the oldest
// forwarded commands go, and the entries of a notification that would not fit are left out (each with a
// "critical" line that counts them).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "notify/ForwardedClientNotification.h"
#include "notify/RelayNotification.h"
#include "platform/Event.h"

class IncomingNotificationQueue {
public:
  struct Bounds {
    // Forwarded commands waiting.
    std::size_t forwarded = 16384;
    // Entries of the sites, mailboxes, downloads and queries waiting, together.
    std::size_t entries = 65536;
  };

  IncomingNotificationQueue() = default;
  explicit IncomingNotificationQueue(const Bounds& bounds) : bounds_(bounds) {}
  IncomingNotificationQueue(const IncomingNotificationQueue&) = delete;
  IncomingNotificationQueue& operator=(const IncomingNotificationQueue&) = delete;

  // Merges into the waiting batch (a fresh one when none waits) and sets Pending, also for an empty one.
  // When its entries would take the batch past the bound, only its action site and its forwarded commands
  // are merged.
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
  using Forwarded = std::set<ForwardedClientNotification>;

  // Under the lock: drops the oldest commands past the bound; how many went.
  std::size_t DropOldest();

  const Bounds bounds_{};
  mutable std::mutex mutex_;
  UnixPlatform::Event pending_;
  std::unique_ptr<RelayNotification> batch_;
  // The batch's forwarded commands, oldest first (a set's iterators stay valid while others come and go).
  std::deque<Forwarded::iterator> arrival_;
};
