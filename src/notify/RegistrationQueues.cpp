#include "notify/RegistrationQueues.h"

#include "notify/ForwardedClientNotification.h"

void RegistrationQueues::QueueNotificationQuery(const CGIParameterMgr& query) {
  // Parsed whole before the queue sees it, so a query that does not parse leaves the queue as it was.
  incoming_.Queue(ForwardedClientNotification(query));
}

ClientNotificationHistory RegistrationQueues::TakeCommandHistory(uint64_t computerID) {
  return clients_.ConsumeHistory(computerID);
}
