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

UDPSender& SenderFor(uint32_t port, unsigned char count) {
  ThreadSender& mine = threadSender;
  if (!mine.sender || mine.port != port || mine.repetitions != count) {
    // What the old sender holds goes before anything of the new one.
    if (mine.sender)
      FlushClientNotifications();
    mine.sender = std::make_unique<UDPSender>(port, count);
    mine.port = port;
    mine.repetitions = count;
  }
  return *mine.sender;
}

// A failure does not end the sender: what it still holds for other addresses goes out with the next flush,
// and its sockets reopen themselves when they must.
template <typename Step>
void WithSender(uint32_t port, uint32_t repetitions, Step step) {
  step(SenderFor(port, static_cast<unsigned char>(repetitions & 0xFFu)));
}

} // namespace

void SendClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                            uint32_t port, uint32_t repetitions, uint64_t computerID,
                            PersistentRelayConnections& connections) {
  WithSender(port, repetitions,
             [&](UDPSender& sender) { sender.SendMessage(notification, address, computerID, connections); });
}

void QueueClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                             uint32_t port, uint32_t repetitions, uint64_t computerID,
                             PersistentRelayConnections& connections) {
  WithSender(port, repetitions,
             [&](UDPSender& sender) { sender.QueueMessage(notification, address, computerID, connections); });
}

void FlushClientNotifications() {
  ThreadSender& mine = threadSender;
  if (mine.sender)
    mine.sender->FlushMessages();
}
