#pragma once

// What kind of service this program is. Components of every subsystem ask, so the answers live here, below
// all of them, rather than with the process entry that fixes them.

#include <cstdint>

enum QRNServiceType : uint32_t {
  QRNServiceTypeRelay = 1,
};

// Never the root server.
constexpr bool IsQRNRootServer() {
  return false;
}

constexpr QRNServiceType GetQRNServiceType() {
  return QRNServiceTypeRelay;
}
