#pragma once

// The small maintenance commands of the kept-open connections, paced: reachability pings after an eligible
// registration, requests to reopen for the clients last reached through a connection that died, and the
// heartbeats of every kept connection. Commands for clients are queued here from any thread and sent by one
// event task ("PersistentConnectionPing"), which pauses "BatchDelay" after more than "BatchCount"
// transmissions; child relays get their heartbeat frame at once from the periodic task
// ("PersistentConnectionHeartbeat"). The table owns one of these and calls in while it holds its own lock, so
// nothing here calls into the table while holding the queue's mutex.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "core/Time.h"
#include "net/ClientNotification.h"
#include "net/IPAddress.h"
#include "platform/Event.h"
#include "relay/PersistentRelayMessage.h"

class PersistentConnectionTable;
class TaskScheduler;

// One queued command: by address (computer ID 0), or by computer ID with the placeholder address
// 255.255.255.255, which the UDP sender never sends a datagram to.
struct AddressesToPing {
  uint64_t computerID = 0;
  IPAddressUnified address;
  ClientNotification notification;
  uint8_t repeatCount = 1;
};

// The one heartbeat frame of the process ("HEARTBEAT", index 1), shared read-only.
const PersistentRelayMessage& PersistentRelayHeartbeatMessage();

class PersistentConnectionRegistrationPing {
public:
  // Reads "UDPMessagePort" (52311), "BatchCount" (100), "BatchDelay" (1000 ms) of "ClientRegister" and
  // "KeepAliveSeconds" (600) of "PersistentConnection"; a value that is absent or no number keeps its
  // default.
  PersistentConnectionRegistrationPing();
  PersistentConnectionRegistrationPing(const PersistentConnectionRegistrationPing&) = delete;
  PersistentConnectionRegistrationPing& operator=(const PersistentConnectionRegistrationPing&) = delete;

  // Queue one command and return at once; never wait for the network.
  void SendPersistentConnectionMessage(const IPAddressUnified& address,
                                       const ClientNotification& notification, uint8_t repeatCount);
  void SendPersistentConnectionMessage(uint64_t computerID, const ClientNotification& notification,
                                       uint8_t repeatCount);
  // One ReopenPersistent command per computer, in ascending order; the event is set even for an empty set.
  void SendReopenPersistentConnection(std::set<uint64_t> computerIDs);

  // The bodies of the two tasks; stop is the scheduler's stop event.
  void SendPing(PersistentConnectionTable& connections, const UnixPlatform::Event& stop);
  void SendHeartbeat(PersistentConnectionTable& connections, const UnixPlatform::Event& stop);
  // Registers both tasks when "Enabled" is set (critical "Persistent Connection Registration enabled.").
  void ScheduleTasks(TaskScheduler& scheduler, PersistentConnectionTable& connections);

  uint32_t KeepAliveSeconds() const noexcept { return keepAliveSeconds_; }
  uint32_t UDPMessagePort() const noexcept { return udpMessagePort_; }
  uint32_t BatchCount() const noexcept { return batchCount_; }
  TimeInterval BatchDelay() const noexcept { return batchDelay_; }
  // Set while records wait for the ping task.
  const UnixPlatform::Event& PendingEvent() const noexcept { return pendingEvent_; }
  // A copy of what waits, in order.
  std::vector<AddressesToPing> Pending() const;

private:
  uint32_t udpMessagePort_;
  uint32_t batchCount_;
  uint32_t keepAliveSeconds_;
  TimeInterval batchDelay_;
  mutable std::recursive_mutex mutex_;
  UnixPlatform::Event pendingEvent_;
  std::vector<AddressesToPing> pending_;
};
