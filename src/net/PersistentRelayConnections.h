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
  // Whether a computer that just registered may open a persistent connection: 0 eligible (always for a
  // relay), 1 persistent connections disabled, 2 no persistent subnet known, 3 served by an existing
  // connection of its subnet, 4 the table is full. An old connection of the computer may be closed.
  virtual int32_t CheckPersistentConnectionEligibility(uint64_t computerID, const IPAddressUnified& address,
                                                       bool relay) = 0;
};
