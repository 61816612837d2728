#pragma once

// The notification queues as the registration endpoint reaches them: its news queries onto the incoming
// queue, its command poll from the client queue's history.

#include <cstdint>

#include "notify/ClientNotificationQueue.h"
#include "notify/IncomingNotificationQueue.h"
#include "registration/RegistrationNotifications.h"

class RegistrationQueues final : public RegistrationNotifications {
public:
  // Both must outlive this object.
  RegistrationQueues(IncomingNotificationQueue& incoming, ClientNotificationQueue& clients) noexcept
      : incoming_(incoming), clients_(clients) {}

  void QueueNotificationQuery(const CGIParameterMgr& query) override;
  ClientNotificationHistory TakeCommandHistory(uint64_t computerID) override;

private:
  IncomingNotificationQueue& incoming_;
  ClientNotificationQueue& clients_;
};
