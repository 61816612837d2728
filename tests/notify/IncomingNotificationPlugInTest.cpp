#include "notify/IncomingNotificationPlugIn.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Compression.h"
#include "formats/JSONParser.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

PersistentRelayNotification Frame(const std::string& body) {
  return PersistentRelayNotification{body};
}

TEST(IncomingNotificationPlugIn, PersistentNotificationsAreInflatedReadAndQueued) {
  IncomingNotificationQueue queue;
  QueuePersistentNotification(
      queue, Frame(Compress(Bytes(R"({"indexedDownloads":[7],"forwarded":[{"command":4}]})"))));
  std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->indexedDownloads, (std::set<uint32_t>{7}));
  EXPECT_EQ(batch->forwarded.size(), 1u);
}

TEST(IncomingNotificationPlugIn, BadPersistentNotificationsThrowAndQueueNothing) {
  IncomingNotificationQueue queue;
  for (const std::string& body : {Compress(Bytes("[1,2]")), std::string("{}"), Compress(Bytes("[1,"))}) {
    EXPECT_ANY_THROW(QueuePersistentNotification(queue, Frame(body)));
    EXPECT_FALSE(queue.Pending().IsSet());
  }
}

} // namespace
