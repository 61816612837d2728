#pragma once

// Tells a client that something new waits for it: a small command message, big-endian, with a random
// sequence number, sent as one UDP datagram to the client's message port and handed to the persistent
// connections as well. Repeats of one notification carry the same sequence number so the client can drop
// the copies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

protected:
  explicit UDPSocketError(const std::string& message);
};

// One destination whose datagrams did not go: the system refused one (error is its errno) or cut it short
// (EMSGSIZE).
struct UDPSendFailure {
  IPAddressUnified address;
  int error = 0;
};

// Queued datagrams that did not go, by destination: "Error: socket operation failed. Not sent to: " and
// each address with "(Error #" errno ")", the first few of them when there are many.
class UDPSendError : public UDPSocketError {
public:
  explicit UDPSendError(std::vector<UDPSendFailure> failures);
  const std::vector<UDPSendFailure>& Failures() const noexcept { return failures_; }

private:
  std::vector<UDPSendFailure> failures_;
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

  // As SendMessage, the persistent connections offered each message at once, but the datagrams wait in
  // order until FlushMessages (or until PendingCapacity wait) to go out several to a system call. The
  // sequence numbers come from a block drawn from the secure generator at once.
  void QueueMessage(const ClientNotification& notification, const IPAddressUnified& address,
                    uint64_t computerID, PersistentRelayConnections& persistent);
  // Sends the waiting datagrams in order. A datagram the system refuses costs only the datagrams waiting for
  // its address: they are dropped and the others still go. The destinations that failed since the last
  // flush (here or in the sends that a family change or a full queue made) are then thrown as one
  // UDPSendError; the sender stays usable.
  void FlushMessages();
  size_t PendingCount() const noexcept { return pending_.size(); }

  static constexpr size_t PendingCapacity = 64;

  // The socket of the last send (IPv4 targets have one, IPv6 targets another); the IPv4 one before any.
  const SocketUnified& Socket() const noexcept { return *last_; }

private:
  struct PendingDatagram {
    BufferOfSize<512> message;
    SocketIPAddressNode node;
    // For the line logged once it has gone.
    IPAddressUnified address;
    ClientCommandID command = 0;
    uint32_t seq = 0;
  };

  // Builds, offers to the persistent connections and checks the destination; false when no datagram goes.
  bool Prepare(const ClientNotification& notification, const IPAddressUnified& address, uint32_t seq,
               uint64_t computerID, PersistentRelayConnections& persistent, BufferOfSize<512>& message,
               SocketIPAddressNode& node);
  uint32_t PooledSequenceNumber();
  // Sends what waits, recording the destinations that fail instead of throwing; the queue is empty after.
  void SendPending();
  void RecordFailure(const IPAddressUnified& address, int error);
  // The socket for the family, opened if it is not; throws UDPSocketError when it cannot be.
  SocketUnified& OpenSocketFor(int family);

  uint32_t port_;
  unsigned char repeatCount_;
  std::unique_ptr<SocketUnified> socket4_;
  std::unique_ptr<SocketUnified> socket6_;
  SocketUnified* last_;
  std::vector<PendingDatagram> pending_;
  std::vector<uint32_t> sequencePool_;
  std::vector<UDPSendFailure> failures_;
};
