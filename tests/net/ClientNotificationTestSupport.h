#pragma once

// The short maker of a client notification from its command and arguments, for the tests of the queues and
// records that take them (the makers of the sources build them from poll answers and records only).

#include <cstdint>
#include <optional>

#include "net/ClientNotification.h"

namespace NotificationTesting {

inline ClientNotification N(ClientCommandID command, std::optional<uint32_t> arg1 = std::nullopt,
                            std::optional<uint32_t> arg2 = std::nullopt) {
  ClientNotification n;
  n.command = command;
  n.arg1 = arg1;
  n.arg2 = arg2;
  return n;
}

} // namespace NotificationTesting
