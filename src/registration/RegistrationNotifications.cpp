/*
 * Folds the commands queued for one computer into marks and one report range, so the order and
 * number of commands are lost.
 */
#include "registration/RegistrationNotifications.h"

void ClientNotificationHistory::Add(const ClientNotification& notification) {
  switch (notification.command) {
  case ClientCommand::Register:
    RegisterMark = true;
    break;
  case ClientCommand::ForceRefresh:
  case ClientCommand::ForceRefreshMV:
    ForceRefreshMark = true;
    break;
  case ClientCommand::ResendReport: {
    const uint32_t first = notification.arg1.value_or(0);
    const uint32_t second = notification.arg2.value_or(0);
    // The first command sets both ends: 5 to 9, then 3 to 7, gives 3 to 9.
    if (!ResendReportMark) {
      ResendReportMark = true;
      LowestReport = first;
      HighestReport = second;
    } else {
      if (first < LowestReport)
        LowestReport = first;
      if (second > HighestReport)
        HighestReport = second;
    }
    break;
  }
  default:
    break;
  }
}
