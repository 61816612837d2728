#include "registration/RegistrationNotifications.h"

#include <gtest/gtest.h>

#include "net/ClientNotificationTestSupport.h"

namespace {

using NotificationTesting::N;

TEST(ClientNotificationHistory, RecordsTheCommandsThePollReports) {
  ClientNotificationHistory fresh;
  EXPECT_FALSE(fresh.RegisterMark);
  EXPECT_FALSE(fresh.ForceRefreshMark);
  EXPECT_FALSE(fresh.ResendReportMark);
  EXPECT_EQ(fresh.LowestReport, 0u);
  EXPECT_EQ(fresh.HighestReport, 0u);

  ClientNotificationHistory h;
  for (const ClientNotification& n : {N(2), N(8, 3), N(16, 1, 7), N(13, 5), N(22), N(25)})
    h.Add(n);
  EXPECT_FALSE(h.RegisterMark || h.ForceRefreshMark || h.ResendReportMark);

  h.Add(N(ClientCommand::ResendReport, 10, 20));
  h.Add(N(ClientCommand::ResendReport, 5, 12));
  h.Add(N(ClientCommand::ResendReport, 8, 30));
  EXPECT_TRUE(h.ResendReportMark);
  EXPECT_EQ(h.LowestReport, 5u);
  EXPECT_EQ(h.HighestReport, 30u);
  EXPECT_FALSE(h.RegisterMark);

  // The first ResendReport sets both bounds, whatever they are.
  ClientNotificationHistory high;
  high.Add(N(ClientCommand::ResendReport, 40, 2));
  EXPECT_EQ(high.LowestReport, 40u);
  EXPECT_EQ(high.HighestReport, 2u);

  for (const ClientCommandID refresh : {4u, 14u}) {
    ClientNotificationHistory r;
    r.Add(N(refresh));
    EXPECT_TRUE(r.ForceRefreshMark) << refresh;
    EXPECT_FALSE(r.RegisterMark) << refresh;
  }
  ClientNotificationHistory reg;
  reg.Add(N(ClientCommand::Register));
  EXPECT_TRUE(reg.RegisterMark);
  EXPECT_FALSE(reg.ForceRefreshMark);
}

} // namespace
