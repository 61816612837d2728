#pragma once

// The registration endpoint's fixture with notify's queues behind it: its news queries land on a real
// incoming queue, its command poll reads the client queue of a real outgoing queue.

#include <memory>
#include <mutex>

#include "notify/IncomingNotificationQueue.h"
#include "notify/OutgoingNotificationQueue.h"
#include "notify/RegistrationQueues.h"
#include "registration/ClientRegisterTestSupport.h"

namespace ClientRegisterTesting {

class QueuedClientRegisterTest : public ClientRegisterTest {
protected:
  void SetUp() override {
    ClientRegisterTest::SetUp();
    outgoing_ = std::make_unique<OutgoingNotificationQueue>(
        *registrations_, ClientRegisterConfiguration(), *requester_, persistent_, [this] {
          std::lock_guard<std::mutex> lock(mastheadMutex_);
          return URL(Ref(gatherURL_));
        });
  }
  std::unique_ptr<RegistrationNotifications> Notifications() override {
    return std::make_unique<RegistrationQueues>(incoming_, outgoing_->ClientQueue());
  }

  IncomingNotificationQueue incoming_;
  std::unique_ptr<OutgoingNotificationQueue> outgoing_;
};

} // namespace ClientRegisterTesting
