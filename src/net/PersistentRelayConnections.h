#pragma once

// The kept-open TCP connections of clients and child relays, as the senders of client messages see them.
// The notification subsystem, above this library, implements it; the UDP sender only hands messages over.

#include <cstdint>

#include "core/Bytes.h"
#include "net/IPAddress.h"

class PersistentRelayConnections {
public:
  virtual ~PersistentRelayConnections() = default;

  // Switched on and not shut down.
  virtual bool IsEnabled() = 0;
  // Writes the message on the computer's open persistent connections; false when it was not sent.
  virtual bool SendMessage(const BufferOfSize<512>& message, const IPAddressUnified& address, uint32_t seq,
                           uint64_t computerID) = 0;
};
