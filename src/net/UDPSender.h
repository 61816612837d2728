#pragma once

// Tells a client that something new waits for it: a small command message, big-endian, with a random
// sequence number, sent as one UDP datagram to the client's message port and handed to the persistent
// connections as well. Repeats of one notification carry the same sequence number so the client can drop
// the copies.

#include <cstdint>
#include <memory>

#include "core/Bytes.h"
#include "net/ClientNotification.h"
#include "net/IPAddress.h"
#include "net/PersistentRelayConnections.h"
#include "net/SocketUnified.h"
#include "text/Exceptions.h"

// "Error: socket operation failed."
class UDPSocketError : public ExceptionPL {
public:
  UDPSocketError();
};

class UDPSender {
public:
  static constexpr uint32_t MessageCapacity = 512;
  // At most 20 MAC addresses travel in a wake-on-LAN forward.
  static constexpr uint32_t WakeOnLanMACCapacity = 20;

  UDPSender(uint32_t port, unsigned char repeatCount);
  ~UDPSender();
  UDPSender(const UDPSender&) = delete;
  UDPSender& operator=(const UDPSender&) = delete;

  // Draws one sequence number and sends the message repeat-count times with it.
  void SendMessage(const ClientNotification& notification, const IPAddressUnified& address,
                   uint64_t computerID, PersistentRelayConnections& persistent);
  // Throws UDPSocketError when the datagram cannot be sent whole.
  void SendMessageUsingSEQ(const ClientNotification& notification, const IPAddressUnified& address,
                           uint32_t seq, uint64_t computerID, PersistentRelayConnections& persistent);

  // The message bytes for one notification, or false when the notification is dropped without a datagram
  // (a wake-on-LAN forward with missing, oversized or malformed data; logged where the caller expects it).
  // A message that would not fit the 512 bytes throws DataOverflow.
  static bool BuildMessage(const ClientNotification& notification, uint32_t seq, BufferOfSize<512>& message);

  const SocketUnified& Socket() const noexcept { return *socket_; }

private:
  uint32_t port_;
  unsigned char repeatCount_;
  std::unique_ptr<SocketUnified> socket_;
};
