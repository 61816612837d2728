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

std::string Repeated(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

// A frame of a few kilobytes must not become a tree of gigabytes: the frames obey the limits of "notify".
TEST(IncomingNotificationPlugIn, PersistentNotificationsAreHeldToTheNotificationLimits) {
  // An object, an array and the rest of the million values: exactly at the bound.
  const std::string exact = R"({"indexedDownloads":[)" + Repeated("7,", 999997) + "7]}";
  // Inside the root object: 64 levels in all.
  const std::string deep = Repeated("[", 63) + Repeated("]", 63);
  const struct {
    std::string text;
    bool queued;
  } cases[] = {
      {exact, true},
      {R"({"indexedDownloads":[)" + Repeated("7,", 999998) + "7]}", false},
      {R"({"indexedDownloads":[7],"x":)" + deep + "}", true},
      {R"({"indexedDownloads":[7],"x":[)" + deep + "]}", false},
      {R"({"indexedDownloads":[7]})" + std::string((16u << 20) - 24, ' '), true},
      {R"({"indexedDownloads":[7]})" + std::string((16u << 20) - 23, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    IncomingNotificationQueue queue;
    const std::string frame = Compress(Bytes(c.text));
    ASSERT_LE(frame.size(), kPersistentRelayMessageLimit);
    if (c.queued) {
      QueuePersistentNotification(queue, Frame(frame));
      std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
      ASSERT_NE(batch, nullptr);
      EXPECT_EQ(batch->indexedDownloads, (std::set<uint32_t>{7}));
    } else {
      try {
        QueuePersistentNotification(queue, Frame(frame));
        ADD_FAILURE() << "queued";
      } catch (const JSONBodyLimitReached&) {
      } catch (const ZlibOutputLimitExceeded&) {
      }
      EXPECT_FALSE(queue.Pending().IsSet());
    }
  }
}

TEST(IncomingNotificationPlugIn, TheTextLimitIsTheSmallerOfTheBodyLimitAndItsOwn) {
  EXPECT_EQ(NotificationBodyLimits(1048576).text, 1048576u);
  EXPECT_EQ(NotificationBodyLimits(100u << 20).text, kNotificationTextLimit);
  EXPECT_EQ(NotificationBodyLimits(100u << 20).sent, 100u << 20);
}

} // namespace
