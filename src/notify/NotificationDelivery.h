#pragma once

// One piece of news carried to one peer, on the caller's thread. Nothing is caught here: a failure reaches
// the caller (for the queues' tasks, the scheduler, which logs it).

#include <cstdint>

#include "net/ClientNotification.h"
#include "net/IPAddress.h"
#include "net/PersistentRelayConnections.h"

// Sends the command to the client's UDP port `repetitions` times (only its low byte counts) with one
// sequence number, each sending offered to the persistent connections first when they are enabled. A count
// of 0 sends nothing; 255.255.255.255 (a client reached only through a persistent connection) gets no
// datagram. Each call has its own socket.
void SendClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                            uint32_t port, uint32_t repetitions, uint64_t computerID,
                            PersistentRelayConnections& connections);

// As SendClientNotification, but the datagrams may wait (in order) for FlushClientNotifications, to go out
// several to a system call; the persistent connections are offered each message at once.
void QueueClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                             uint32_t port, uint32_t repetitions, uint64_t computerID,
                             PersistentRelayConnections& connections);
// Sends what QueueClientNotification left waiting on this thread. A destination the system refuses costs
// only its own datagrams; the destinations that failed since the last flush are thrown as UDPSendError
// after the others went.
void FlushClientNotifications();
