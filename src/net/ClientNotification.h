#pragma once

// One command for a client, as the notification queues hand it to the UDP sender and the persistent
// connections: the command number and whatever fields that command carries. The makers, equality and order
// live with the notification records (notify/ClientNotificationMaker.h).

#include <cstdint>
#include <optional>

#include "core/UString.h"
#include "net/ClientCommandID.h"
#include "net/IPSubnet.h"

struct ClientNotification {
  ClientCommandID command = 0;
  std::optional<uint32_t> arg1;
  std::optional<uint32_t> arg2;
  // The target network of a wake-on-LAN forward.
  std::optional<IPSubnetUnified> subnet;
  // Base64 text: the MAC addresses of a wake-on-LAN forward.
  std::optional<CopiedUString<UTF8>> payload;
  // The texts of a push notification.
  std::optional<CopiedUString<UTF8>> pushNotifyType;
  std::optional<CopiedUString<UTF8>> pushNotifyPayload;
};
