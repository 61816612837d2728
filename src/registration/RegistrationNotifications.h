#pragma once

// What the registration endpoint needs of the notification queues, which lie above registration: the news
// queries it takes (NotifyClient / NotifyAllClients) go onto the incoming queue, and the command poll takes
// the commands queued for a computer since its last poll. The notify library implements it over its queues
// (notify/RegistrationQueues.h) and the start-up hands that to the endpoint.

#include <cstdint>

#include "httpserver/CGIParameterMgr.h"
#include "net/ClientNotification.h"

// The commands queued for one computer since its history was last taken.
struct ClientNotificationHistory {
  bool RegisterMark = false;     // Register (7)
  bool ForceRefreshMark = false; // ForceRefresh (4) or ForceRefreshMV (14)
  bool ResendReportMark = false; // ResendReport (12)
  uint32_t LowestReport = 0;     // the smallest arg1 of the ResendReport commands
  uint32_t HighestReport = 0;    // the largest arg2 of the ResendReport commands

  ClientNotificationHistory() = default;
  void Add(const ClientNotification& notification);
};

class RegistrationNotifications {
public:
  virtual ~RegistrationNotifications() = default;

  // The query as one forwarded command on the incoming queue. A query that does not parse throws before
  // anything is queued.
  virtual void QueueNotificationQuery(const CGIParameterMgr& query) = 0;
  // The commands queued for the computer since the last call for it; they are forgotten.
  virtual ClientNotificationHistory TakeCommandHistory(uint64_t computerID) = 0;
};
