#include "notify/NotificationDelivery.h"

#include <memory>

#include "net/UDPSender.h"

namespace {

// A sender (and its socket) per sending thread, kept while the port and the count stay the same: opening,
// binding and closing a socket for every datagram would cost more than the datagram itself.
struct ThreadSender {
  uint32_t port = 0;
  unsigned char repetitions = 0;
  std::unique_ptr<UDPSender> sender;
};
thread_local ThreadSender threadSender;

} // namespace

void SendClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                            uint32_t port, uint32_t repetitions, uint64_t computerID,
                            PersistentRelayConnections& connections) {
  const auto count = static_cast<unsigned char>(repetitions & 0xFFu);
  ThreadSender& mine = threadSender;
  if (!mine.sender || mine.port != port || mine.repetitions != count) {
    mine.sender.reset();
    mine.sender = std::make_unique<UDPSender>(port, count);
    mine.port = port;
    mine.repetitions = count;
  }
  try {
    mine.sender->SendMessage(notification, address, computerID, connections);
  } catch (...) {
    // A socket that failed is not used again.
    mine.sender.reset();
    throw;
  }
}
