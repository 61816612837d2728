#include "notify/IncomingNotificationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/FieldLogWriter.h"
#include "log/LogManager.h"
#include "log/NamedLog.h"

namespace {

using Version = RelayNotification::Version;

Version V(uint32_t major) {
  Version v;
  v[0] = major;
  return v;
}

ForwardedClientNotification Command(ClientCommandID command, std::optional<unsigned long long> dest) {
  ForwardedClientNotification f;
  f.notification.command = command;
  f.dest = dest;
  return f;
}

TEST(IncomingNotificationQueue, EmptyQueueHandsNoBatch) {
  IncomingNotificationQueue queue;
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
  EXPECT_FALSE(queue.Pending().IsSet());
  EXPECT_TRUE(queue.Peek().IsEmpty());
  EXPECT_EQ(queue.ConsumeBatch(), nullptr); // Peek made no batch
}

TEST(IncomingNotificationQueue, EmptyNotificationMakesAnEmptyBatch) {
  IncomingNotificationQueue queue;
  queue.Queue(RelayNotification());
  EXPECT_TRUE(queue.Pending().IsSet());
  std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_TRUE(batch->IsEmpty());
  EXPECT_FALSE(queue.Pending().IsSet());
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
}

TEST(IncomingNotificationQueue, LaterActionSiteWinsEvenWhenLower) {
  IncomingNotificationQueue queue;
  RelayNotification first;
  first.actionSite = V(9);
  first.indexedDownloads = {1};
  RelayNotification second;
  second.actionSite = V(3);
  second.indexedDownloads = {2};
  queue.Queue(first);
  queue.Queue(second);
  std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  ASSERT_TRUE(batch->actionSite.has_value());
  EXPECT_TRUE(*batch->actionSite == V(3));
  EXPECT_EQ(batch->indexedDownloads, (std::set<uint32_t>{1, 2}));
}

TEST(IncomingNotificationQueue, EqualForwardedCommandIsHeldOnceAndSetsPendingOnlyWhenNew) {
  IncomingNotificationQueue queue;
  const ForwardedClientNotification f = Command(ClientCommand::GatherAction, 17);
  queue.Queue(f);
  ASSERT_TRUE(queue.Pending().IsSet());
  // Reset by hand: a second, equal command must not set it again.
  const_cast<UnixPlatform::Event&>(queue.Pending()).ResetEvent();
  queue.Queue(f);
  EXPECT_FALSE(queue.Pending().IsSet());
  queue.Queue(Command(ClientCommand::GatherAction, 18));
  EXPECT_TRUE(queue.Pending().IsSet());
  std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->forwarded.size(), 2u);
  EXPECT_EQ(batch->forwarded.count(f), 1u);
}

TEST(IncomingNotificationQueue, NewsAfterConsumeStartsANewBatch) {
  IncomingNotificationQueue queue;
  queue.Queue(Command(ClientCommand::GatherAction, 1));
  std::unique_ptr<RelayNotification> first = queue.ConsumeBatch();
  ASSERT_NE(first, nullptr);
  queue.Queue(Command(ClientCommand::GatherAction, 1)); // equal to the taken one: new batch all the same
  EXPECT_TRUE(queue.Pending().IsSet());
  std::unique_ptr<RelayNotification> second = queue.ConsumeBatch();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->forwarded.size(), 1u);
  EXPECT_EQ(first->forwarded.size(), 1u); // the handed-over batch is the consumer's alone
}

TEST(IncomingNotificationQueue, PeekLeavesTheBatchWaiting) {
  IncomingNotificationQueue queue;
  RelayNotification n;
  n.actionSite = V(5);
  n.mailboxes[42] = V(2);
  queue.Queue(n);
  queue.Queue(Command(ClientCommand::ResendReport, std::nullopt));
  RelayNotification peeked = queue.Peek();
  EXPECT_TRUE(queue.Pending().IsSet());
  peeked.mailboxes.clear(); // a deep copy: the waiting batch keeps its own
  std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->mailboxes.size(), 1u);
  EXPECT_EQ(batch->forwarded.size(), 1u);
  EXPECT_TRUE(*batch->actionSite == V(5));
}

std::vector<std::string> AuditLinesOf(const std::set<std::string>& served,
                                      const std::vector<ForwardedClientNotification>& commands) {
  LogWriterThread running;
  auto owned = std::make_unique<TestSupport::FieldLogWriter>(served);
  TestSupport::FieldLogWriter* writer = owned.get();
  LogWriterLink link(std::move(owned));
  IncomingNotificationQueue queue;
  for (const ForwardedClientNotification& f : commands)
    queue.Queue(f);
  LogManager::The().FlushMessages();
  return writer->Lines();
}

TEST(IncomingNotificationQueue, RefreshCommandsAreAudited) {
  const std::vector<std::string> lines = AuditLinesOf(
      {"audit"},
      {Command(ClientCommand::ForceRefresh, 12), Command(ClientCommand::ForceRefresh, std::nullopt),
       Command(ClientCommand::ForceRefreshMV, 3), Command(ClientCommand::GatherAction, 12),
       Command(ClientCommand::ResendReport, std::nullopt)});
  const std::vector<std::string> expected = {
      "audit|audit|0|2||4|6|5||Unknown user sent a refresh to 1 computer",
      "audit|audit|0|2||4|6|5||Unknown user sent a refresh to all computers",
      "audit|audit|0|2||4|6|5||Unknown user sent a refresh to 1 computer",
  };
  EXPECT_EQ(lines, expected);
}

TEST(IncomingNotificationQueue, NoAuditRecordWhileTheAuditLogIsOff) {
  EXPECT_TRUE(AuditLinesOf({"critical"}, {Command(ClientCommand::ForceRefresh, 12)}).empty());
}

// Producers queue distinct items through both entries while a consumer takes batches; every item must
// arrive exactly once, those queued after the consumer stopped in the last batch.
TEST(IncomingNotificationQueue, ConcurrentProducersLoseAndDuplicateNothing) {
  constexpr unsigned kProducers = 8;
  constexpr unsigned kItems = 10000;
  // Bounds above everything queued: a consumer held up by a loaded machine must lose nothing here.
  IncomingNotificationQueue queue({kProducers * kItems, kProducers * kItems});
  std::vector<unsigned> seen(kProducers * kItems, 0);
  auto take = [&seen](const RelayNotification& batch) {
    for (const ForwardedClientNotification& f : batch.forwarded)
      ++seen.at(static_cast<std::size_t>(*f.dest));
    for (uint32_t id : batch.indexedDownloads)
      ++seen.at(id);
  };
  std::atomic<bool> stop{false};
  std::size_t batches = 0;
  std::thread consumer([&] {
    while (!stop.load()) {
      if (!queue.Pending().IsSet()) {
        std::this_thread::yield();
        continue;
      }
      std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
      if (batch) {
        ++batches;
        take(*batch);
      }
    }
  });
  std::vector<std::thread> producers;
  for (unsigned p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (unsigned i = 0; i < kItems; ++i) {
        const unsigned id = p * kItems + i;
        if (p % 2 == 0) {
          queue.Queue(Command(ClientCommand::GatherAction, id));
        } else {
          RelayNotification n;
          n.indexedDownloads.insert(id);
          queue.Queue(n);
        }
      }
    });
  }
  for (std::thread& t : producers)
    t.join();
  stop = true;
  consumer.join();
  if (std::unique_ptr<RelayNotification> last = queue.ConsumeBatch())
    take(*last);
  EXPECT_FALSE(queue.Pending().IsSet());
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
  std::size_t wrong = 0;
  for (unsigned count : seen)
    wrong += count != 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(batches, 0u);
}

// The queue under a small bound, with the "critical" lines it wrote.
struct BoundedQueue {
  explicit BoundedQueue(IncomingNotificationQueue::Bounds bounds) : queue(bounds) {
    auto owned = std::make_unique<TestSupport::FieldLogWriter>(std::set<std::string>{"critical"});
    writer = owned.get();
    link = std::make_unique<LogWriterLink>(std::move(owned));
  }
  std::vector<std::string> Lines() {
    LogManager::The().FlushMessages();
    return writer->Lines();
  }
  std::vector<unsigned long long> Destinations() {
    std::vector<unsigned long long> ids;
    for (const ForwardedClientNotification& f : queue.Peek().forwarded)
      ids.push_back(*f.dest);
    return ids;
  }
  LogWriterThread running;
  TestSupport::FieldLogWriter* writer = nullptr;
  std::unique_ptr<LogWriterLink> link;
  IncomingNotificationQueue queue;
};

TEST(IncomingNotificationQueue, PastTheBoundTheOldestForwardedCommandsGo) {
  BoundedQueue q({3, 100});
  // Arriving in the opposite of the set's order: age, not order, decides.
  for (unsigned long long dest : {50, 40, 30})
    q.queue.Queue(Command(ClientCommand::GatherAction, dest));
  q.queue.Queue(Command(ClientCommand::GatherAction, 40)); // waiting already: nothing goes
  EXPECT_EQ(q.Destinations(), (std::vector<unsigned long long>{30, 40, 50}));
  q.queue.Queue(Command(ClientCommand::GatherAction, 20));
  EXPECT_EQ(q.Destinations(), (std::vector<unsigned long long>{20, 30, 40}));
  RelayNotification n;
  for (unsigned long long dest : {10, 30, 60})
    n.forwarded.insert(Command(ClientCommand::GatherAction, dest));
  // 10 and 60 are new; 30 waits already and keeps its age: the two oldest, 40 and 30, go.
  q.queue.Queue(n);
  EXPECT_EQ(q.Destinations(), (std::vector<unsigned long long>{10, 20, 60}));
  const std::vector<std::string> expected = {
      "critical|plain|Incoming notification queue holds 3 forwarded commands: dropped the 1 oldest",
      "critical|plain|Incoming notification queue holds 3 forwarded commands: dropped the 2 oldest"};
  EXPECT_EQ(q.Lines(), expected);
  // A new batch starts with nothing to count.
  ASSERT_NE(q.queue.ConsumeBatch(), nullptr);
  for (unsigned long long dest : {1, 2, 3})
    q.queue.Queue(Command(ClientCommand::GatherAction, dest));
  EXPECT_EQ(q.Destinations(), (std::vector<unsigned long long>{1, 2, 3}));
  EXPECT_EQ(q.Lines().size(), 2u);
}

TEST(IncomingNotificationQueue, EntriesThatDoNotFitAreLeftOutAndTheRestIsMerged) {
  BoundedQueue q({10, 4});
  RelayNotification first;
  first.indexedDownloads = {1, 2, 3};
  q.queue.Queue(first);
  RelayNotification second;
  second.actionSite = V(8);
  second.mailboxes[5] = V(1);
  second.indexedDownloads = {4};
  second.forwarded.insert(Command(ClientCommand::GatherAction, 7));
  q.queue.Queue(second);
  RelayNotification waiting = q.queue.Peek();
  EXPECT_EQ(waiting.indexedDownloads, (std::set<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(waiting.mailboxes.empty());
  ASSERT_TRUE(waiting.actionSite.has_value());
  EXPECT_TRUE(*waiting.actionSite == V(8));
  EXPECT_EQ(waiting.forwarded.size(), 1u);
  EXPECT_EQ(q.Lines(), (std::vector<std::string>{"critical|plain|Incoming notification queue holds up to 4 "
                                                 "entries: left out the 2 of a notification"}));
  // Exactly to the bound, and after the batch was taken the same notification fits.
  RelayNotification fourth;
  fourth.indexedDownloads = {9};
  q.queue.Queue(fourth);
  EXPECT_EQ(q.queue.Peek().indexedDownloads.size(), 4u);
  ASSERT_NE(q.queue.ConsumeBatch(), nullptr);
  q.queue.Queue(second);
  std::unique_ptr<RelayNotification> batch = q.queue.ConsumeBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->mailboxes.size(), 1u);
  EXPECT_EQ(batch->indexedDownloads, (std::set<uint32_t>{4}));
  EXPECT_EQ(q.Lines().size(), 1u);
}

} // namespace
