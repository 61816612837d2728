#pragma once

// One piece of news carried to one peer, on the caller's thread. Nothing is caught here: a failure reaches
// the caller (for the queues' tasks, the scheduler, which logs it).

#include <cstdint>

#include "net/ClientNotification.h"
#include "net/IPAddress.h"
#include "net/PersistentRelayConnections.h"
#include "net/URL.h"
#include "notify/ForwardedClientNotification.h"
#include "notify/RelayNotification.h"
#include "platform/Event.h"
#include "relay/RelayHTTPRequester.h"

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

// A relay notification as one compressed JSON document (the same bytes on every path). With a computer ID
// other than 0 and the kept connections enabled, it goes over the child relay's own kept connection, else
// over every relay connection from its address; when there is none, or every write failed, it is POSTed to
// "/notify" of the URL (its scheme, host and port; no query). The answer must be 200; at most 64 KiB of it
// is read, and dropped.
void SendBatchRelayNotification(const RelayNotification& notification, const URL& url,
                                const RelayHTTPRequester& requester, const UnixPlatform::Event& stop,
                                uint64_t computerID, const IPAddressUnified& address,
                                PersistentRelayConnections& connections);
// One old-style command to a child relay older than 9: a GET of its client-registration endpoint with the
// command in the query. The stop event given is not consulted; only the requester's own ends the GET.
void SendPreTorvinRelayNotification(const ForwardedClientNotification& command,
                                    const IPAddressUnified& address, uint32_t port,
                                    const RelayHTTPRequester& requester, const UnixPlatform::Event& stop);
// The port of the local proxy agent's notification listener: its "PortOverride", else the relay's own port
// plus 3. Read anew on every call.
uint32_t ProxyNotificationPort();
