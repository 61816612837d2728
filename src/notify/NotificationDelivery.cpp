#include "notify/NotificationDelivery.h"

#include "net/UDPSender.h"

void SendClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                            uint32_t port, uint32_t repetitions, uint64_t computerID,
                            PersistentRelayConnections& connections) {
  UDPSender sender(port, static_cast<unsigned char>(repetitions & 0xFFu));
  sender.SendMessage(notification, address, computerID, connections);
}
