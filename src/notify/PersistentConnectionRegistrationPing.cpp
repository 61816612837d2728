#include "notify/PersistentConnectionRegistrationPing.h"

#include <cstdint>
#include <string>
#include <utility>

#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "log/NamedLog.h"
#include "net/UDPSender.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/NotificationDelivery.h"
#include "notify/PersistentConnectionTable.h"
#include "notify/internal/PersistentHeartbeatPass.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

namespace {

constexpr int64_t kMicrosecondsPerMillisecond = 1000;

uint32_t ClientRegisterNumber(const char* name, uint32_t defaultValue) {
  uint32_t value = defaultValue;
  RegistryImplementation::ReadInteger(ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"),
                                      EncodingCast<UStringRef<UTF8>>(name), value);
  return value;
}

uint32_t PersistentConnectionNumber(const char* name, uint32_t defaultValue) {
  uint32_t value = defaultValue;
  RegistryImplementation::ReadInteger(ConfigurationTypeClient, U8("QRNRelay"), U8("PersistentConnection"),
                                      EncodingCast<UStringRef<UTF8>>(name), value);
  return value;
}

// A record by computer ID reaches its computer only through kept connections: the UDP sender sends no
// datagram to this address.
const IPAddressUnified kNoDatagram(255, 255, 255, 255);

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

  // The record must live until the next Flush.
  void Send(const AddressesToPing& record) {
    if (!waiting_.empty() && waiting_.back()->repeatCount != record.repeatCount)
      Flush();
    try {
      QueueClientNotification(record.notification, record.address, port_, record.repeatCount,
                              record.computerID, connections_);
    } catch (...) {
      LogPingFailure(record.computerID, MakeDiagnosticMessage().Ref());
      return;
    }
    waiting_.push_back(&record);
  }

  void Flush() noexcept {
    try {
      FlushClientNotifications();
    } catch (const UDPSendError& e) {
      for (const UDPSendFailure& failure : e.Failures()) {
        const UDPSendError one({failure});
        for (const AddressesToPing* record : waiting_)
          if (record->address == failure.address)
            LogPingFailure(record->computerID, one.uwhat());
      }
    } catch (...) {
      for (const AddressesToPing* record : waiting_)
        LogPingFailure(record->computerID, U8("Error: socket operation failed."));
    }
    waiting_.clear();
  }

private:
  uint32_t port_;
  PersistentRelayConnections& connections_;
  std::vector<const AddressesToPing*> waiting_;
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
      if (IsLogging(U8("debug")))
        LogLine(U8("debug"),
                "Persistent connection keep alive ping failed for client " + std::to_string(key.computerID));
    }
  }
}

} // namespace PersistentConnectionPasses

const PersistentRelayMessage& PersistentRelayHeartbeatMessage() {
  static const PersistentRelayMessage heartbeat{PersistentRelayHeartbeat{"HEARTBEAT"}};
  return heartbeat;
}

PersistentConnectionRegistrationPing::PersistentConnectionRegistrationPing()
    : udpMessagePort_(ClientRegisterNumber("UDPMessagePort", 52311)),
      batchCount_(ClientRegisterNumber("BatchCount", 100)),
      keepAliveSeconds_(PersistentConnectionNumber("KeepAliveSeconds", 600)),
      batchDelay_(static_cast<int64_t>(ClientRegisterNumber("BatchDelay", 1000)) *
                  kMicrosecondsPerMillisecond) {}

void PersistentConnectionRegistrationPing::SendPersistentConnectionMessage(
    const IPAddressUnified& address, const ClientNotification& notification, uint8_t repeatCount) {
  AddressesToPing record{0, address, notification, repeatCount};
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  pending_.push_back(std::move(record));
  pendingEvent_.SetEvent();
}

void PersistentConnectionRegistrationPing::SendPersistentConnectionMessage(
    uint64_t computerID, const ClientNotification& notification, uint8_t repeatCount) {
  AddressesToPing record{computerID, kNoDatagram, notification, repeatCount};
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  pending_.push_back(std::move(record));
  pendingEvent_.SetEvent();
}

void PersistentConnectionRegistrationPing::SendReopenPersistentConnection(std::set<uint64_t> computerIDs) {
  const ClientNotification reopen = ClientNotificationMaker::ReopenPersistent();
  const bool debug = IsLogging(U8("debug"));
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (const uint64_t id : computerIDs) {
    pending_.push_back(AddressesToPing{id, kNoDatagram, reopen, 1});
    if (debug)
      LogLine(U8("debug"), "Sending request to open a persistent connection to client " + std::to_string(id));
  }
  pendingEvent_.SetEvent();
}

std::vector<AddressesToPing> PersistentConnectionRegistrationPing::Pending() const {
  const std::lock_guard<std::recursive_mutex> hold(mutex_);
  return pending_;
}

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
