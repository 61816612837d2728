#include "notify/PersistentConnectionRegistrationPing.h"

#include <string>
#include <utility>

#include "config/RegistryImplementation.h"
#include "log/NamedLog.h"
#include "notify/ClientNotificationMaker.h"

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

} // namespace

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
