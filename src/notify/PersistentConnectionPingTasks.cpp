// The ping component's two task bodies and their registration. They call back into the table that owns
// the component, so they live apart from the queueing: the component's own unit never includes the table.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigurationString.h"
#include "log/NamedLog.h"
#include "net/UDPSender.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/NotificationDelivery.h"
#include "notify/PersistentConnectionRegistrationPing.h"
#include "notify/PersistentConnectionTable.h"
#include "notify/internal/PersistentHeartbeatPass.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

// Cut short by the stop event. A set stop event or no delay skips the wait: a wait that finds its event set
// costs an exception, and with "BatchDelay" 0 there would be one after every burst.
void Pause(const UnixPlatform::Event& stop, TimeInterval delay) {
  if (stop.IsSet() || delay <= TimeInterval::Zero())
    return;
  UnixPlatform::WaitForSingleEvent(stop, delay);
}

void LogPingFailure(uint64_t computerID, const UStringRef<UTF8>& why) noexcept {
  try {
    if (IsLogging(U8("debug")))
      LogLine(U8("debug"), "Persistent connection ping failed for client " + std::to_string(computerID) +
                               ": " + EncodingCast<std::string>(why));
  } catch (...) {
    // A lost line must not cost the records after it.
  }
}

// Sends the ping task's records through the thread's UDP sender, whose datagrams wait to go out several to a
// system call (one sendto per datagram would cost more than the rest of the work). What waits goes before
// every pause, and whenever the repeat count changes (the thread's sender is made per count, and a flush
// it made itself would throw for records before the one it was given). A failure costs only its own
// records: a destination the system refused is named against each record that waited for it.
class RecordSender {
public:
  RecordSender(uint32_t port, PersistentRelayConnections& connections)
      : port_(port), connections_(connections) {}
  RecordSender(const RecordSender&) = delete;
  RecordSender& operator=(const RecordSender&) = delete;
  // What waits still goes when the task ends by an exception.
  ~RecordSender() { Flush(); }

  void Send(const AddressesToPing& record) {
    if (!waiting_.empty() && waiting_.back().repeatCount != record.repeatCount)
      Flush();
    try {
      QueueClientNotification(record.notification, record.address, port_, record.repeatCount,
                              record.computerID, connections_);
    } catch (...) {
      LogPingFailure(record.computerID, MakeDiagnosticMessage().Ref());
      return;
    }
    waiting_.push_back(Waiting{record.computerID, record.address, record.repeatCount});
  }

  void Flush() noexcept {
    try {
      FlushClientNotifications();
    } catch (const UDPSendError& e) {
      for (const UDPSendFailure& failure : e.Failures()) {
        const UDPSendError one({failure});
        for (const Waiting& record : waiting_)
          if (record.address == failure.address)
            LogPingFailure(record.computerID, one.uwhat());
      }
    } catch (...) {
      for (const Waiting& record : waiting_)
        LogPingFailure(record.computerID, U8("Error: socket operation failed."));
    }
    waiting_.clear();
  }

private:
  // What a failure names; copied, since the records may be gone before the last flush.
  struct Waiting {
    uint64_t computerID;
    IPAddressUnified address;
    uint8_t repeatCount;
  };

  uint32_t port_;
  PersistentRelayConnections& connections_;
  std::vector<Waiting> waiting_;
};

} // namespace

namespace PersistentConnectionPasses {

void HeartbeatPass(const std::set<ConnectionKey>& keys, const UnixPlatform::Event& stop,
                   const std::function<void(const ConnectionKey&)>& serve) {
  for (const ConnectionKey& key : keys) {
    if (stop.IsSet())
      return;
    try {
      serve(key);
    } catch (...) {
      try {
        if (IsLogging(U8("debug")))
          LogLine(U8("debug"), "Persistent connection keep alive ping failed for client " +
                                   std::to_string(key.computerID));
      } catch (...) {
        // A lost line must not cost the keys after it.
      }
    }
  }
}

} // namespace PersistentConnectionPasses

void PersistentConnectionRegistrationPing::SendPing(PersistentConnectionTable& connections,
                                                    const UnixPlatform::Event& stop) {
  RecordSender sender(udpMessagePort_, connections);
  // Wide enough that a repeat count added to a count at the limit cannot wrap.
  uint64_t sinceLastPause = 0;
  for (;;) {
    // Stop first: when both are set, the task ends. The flags are read directly (see Pause).
    if (stop.IsSet() || !pendingEvent_.IsSet()) {
      if (sinceLastPause > 0)
        Pause(stop, batchDelay_);
      return;
    }
    std::vector<AddressesToPing> batch;
    {
      // Nothing is sent while the mutex is held: producers never wait behind the network.
      const std::lock_guard<std::recursive_mutex> hold(mutex_);
      batch.swap(pending_);
      pendingEvent_.ResetEvent();
    }
    for (const AddressesToPing& record : batch) {
      sender.Send(record);
      sinceLastPause += record.repeatCount;
      if (sinceLastPause > batchCount_) {
        sender.Flush();
        Pause(stop, batchDelay_);
        sinceLastPause = 0;
      }
    }
    sender.Flush();
  }
}

void PersistentConnectionRegistrationPing::SendHeartbeat(PersistentConnectionTable& connections,
                                                         const UnixPlatform::Event& stop) {
  std::set<ConnectionKey> keys;
  connections.GetAllPersistentConnectedClients(keys);
  // The number read at start-up, not the interval the scheduler follows now.
  const ClientNotification heartbeat = ClientNotificationMaker::PersistentHeartbeat(keepAliveSeconds_);
  PersistentConnectionPasses::HeartbeatPass(keys, stop, [&](const ConnectionKey& key) {
    if (key.isRelay)
      // A relay that cannot take it is removed by the table; nothing more to do here.
      (void)connections.SendRelayNotification(key, PersistentRelayHeartbeatMessage());
    else
      SendPersistentConnectionMessage(key.computerID, heartbeat, 1);
  });
}

void PersistentConnectionRegistrationPing::ScheduleTasks(TaskScheduler& scheduler,
                                                         PersistentConnectionTable& connections) {
  const ConfigurationNumber enabled(ConfigurationTypeClient, U8("QRNRelay"), U8("PersistentConnection"),
                                    U8("Enabled"), 0);
  if (enabled == 0)
    return;
  LogLine(U8("critical"), U8("Persistent Connection Registration enabled."));
  scheduler.Whenever(pendingEvent_)
      .Name("PersistentConnectionPing")
      .Run([this, &connections](const UnixPlatform::Event& stop) { SendPing(connections, stop); });
  scheduler.Every("QRNRelay", "PersistentConnection", "KeepAliveSeconds")
      .Units(TimeInterval(kMicrosecondsPerSecond))
      .Default(TimeInterval(600 * kMicrosecondsPerSecond))
      .Name("PersistentConnectionHeartbeat")
      .Run([this, &connections](const UnixPlatform::Event& stop) { SendHeartbeat(connections, stop); });
}
