/*
 * Checks how news for several routes is gathered into one waiting batch per route and handed out
 * again by ConsumeBatch. The tests queue through the producer methods, then consume until null
 * comes back and compare the routes and contents taken. Alongside, they follow the pending event,
 * which producers set and the consumer's last take resets. The final test runs producers and a
 * consumer on separate threads to show that the two sides can overlap without losing news.
 */
#include "notify/RelayNotificationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/SecureRandom.h"
#include "notify/OutgoingNotificationTestSupport.h"

namespace {

using namespace OutgoingTesting;

// Only the first component is set, so versions made here differ in that number alone.
ManyVersionOfSize<128u> Version(uint32_t a) {
  ManyVersionOfSize<128u> v;
  v[0] = a;
  return v;
}

// Equal numbers give equal commands, which is what lets the tests see a repeated command merge.
ForwardedClientNotification Command(uint32_t command) {
  ClientNotification n;
  n.command = command;
  return ForwardedClientNotification(n);
}

class RelayNotificationQueueTest : public OutgoingTest {
protected:
  // Built on first use rather than in the constructor, because list_ and requester_ are
  // dereferenced here and must exist by then. Later calls return the same queue, with whatever
  // still waits in it.
  RelayNotificationQueue& Queue() {
    if (!relays_)
      relays_ = std::make_unique<RelayNotificationQueue>(*list_, configuration_, *requester_, persistent_);
    return *relays_;
  }
  // Takes batches until null, keeping only the routes in the order they left. The contents are
  // dropped, and the queue is empty afterwards.
  std::vector<ClientRoute> Drain() {
    std::vector<ClientRoute> order;
    while (const std::shared_ptr<RelayNotificationBatch> batch = Queue().ConsumeBatch())
      order.push_back(batch->route);
    return order;
  }

  // Declared before relays_, so it is destroyed after the queue that was built from it.
  ClientRegisterConfiguration configuration_;
  std::unique_ptr<RelayNotificationQueue> relays_;
};

// What waits for one route combines: the later version under one key, sets united.
TEST_F(RelayNotificationQueueTest, NewsForOneRouteMergesWhileItWaits) {
  RelayNotificationQueue& queue = Queue();
  const std::vector<ClientRoute> both = {Relay(2), Relay(3)};
  const URL a(Ref("http://s.example/a")), b(Ref("http://s.example/b"));
  queue.QueueActionSite(both, Version(1));
  queue.QueueActionSite({Relay(2)}, Version(3));
  // Later means queued later, not the higher number: 1, 3, 2 must leave 2. The local site (5, then
  // 4) and external site (8, then 7) below check the same.
  queue.QueueActionSite({Relay(2)}, Version(2));
  queue.QueueLocalSite(both, a, Version(5));
  queue.QueueLocalSite({Relay(2)}, a, Version(4));
  queue.QueueLocalSite({Relay(2)}, b, Version(6));
  queue.QueueExternalSite({Relay(2)}, a, 8);
  queue.QueueExternalSite({Relay(2)}, a, 7);
  queue.QueueIndexedDownload({Relay(2)}, 9);
  queue.QueueIndexedDownload(both, 10);
  queue.QueueIndexedDownload({Relay(2)}, 9);
  queue.QueueDynamicDownload({Relay(2)}, HashData(TestSupport::Bytes("x"), NID_sha256));
  queue.QueueDynamicDownload({Relay(2)}, HashData(TestSupport::Bytes("x"), NID_sha256));
  // The two questions differ only in their text, so they compete for one place in the batch.
  const SerializedFastQuestion first(12, 1, U8("a"), std::nullopt), second(12, 1, U8("b"), std::nullopt);
  queue.QueueFastQuestion({Relay(2)}, first);
  queue.QueueFastQuestion({Relay(2)}, second);
  queue.QueueMailboxes({{Relay(2), {{40, Version(1)}, {41, Version(1)}}}, {Relay(3), {{40, Version(9)}}}});
  // Merged per mailbox: 40 moves to version 2, while 41 keeps version 1 from the call before.
  queue.QueueMailboxes({{Relay(2), {{40, Version(2)}}}});
  queue.Queue(Relay(2), Command(7));
  // Relay 2 already holds this command from the line above, so only relay 3 gains one.
  queue.QueueAll(both, Command(7));

  std::map<ClientRoute, RelayNotification> batches;
  // emplace keeps the first batch of a route, so news split over two batches would show as missing
  // content in the checks below.
  while (const auto batch = queue.ConsumeBatch())
    batches.emplace(batch->route, batch->notification);
  ASSERT_EQ(batches.size(), 2u);
  const RelayNotification& two = batches.at(Relay(2));
  EXPECT_TRUE(two.actionSite && *two.actionSite == Version(2));
  EXPECT_EQ(two.localSites, (std::map<URL, ManyVersionOfSize<128u>>{{a, Version(4)}, {b, Version(6)}}));
  EXPECT_EQ(two.externalSites, (std::map<URL, uint32_t>{{a, 7}}));
  EXPECT_EQ(two.indexedDownloads, (std::set<uint32_t>{9, 10}));
  EXPECT_EQ(two.dynamicDownloads.size(), 1u);
  // One question per id: the first one queued stays.
  ASSERT_EQ(two.queries.size(), 1u);
  EXPECT_TRUE(*two.queries.begin() == first);
  EXPECT_EQ(two.mailboxes,
            (std::map<unsigned long long, ManyVersionOfSize<128u>>{{40, Version(2)}, {41, Version(1)}}));
  EXPECT_EQ(two.forwarded.size(), 1u);
  // Relay 3 holds only what was addressed to it; the later versions queued for relay 2 alone did
  // not reach it.
  const RelayNotification& three = batches.at(Relay(3));
  EXPECT_TRUE(three.actionSite && *three.actionSite == Version(1));
  EXPECT_EQ(three.localSites.size(), 1u);
  EXPECT_EQ(three.indexedDownloads, (std::set<uint32_t>{10}));
  EXPECT_EQ(three.mailboxes, (std::map<unsigned long long, ManyVersionOfSize<128u>>{{40, Version(9)}}));
  EXPECT_EQ(three.forwarded.size(), 1u);
  EXPECT_FALSE(queue.Pending().IsSet());
}

// The cursor takes the routes in turn: a route refilled behind it waits until it wraps.
TEST_F(RelayNotificationQueueTest, BatchesLeaveInTurnAndTheLastResetsThePendingEvent) {
  RelayNotificationQueue& queue = Queue();
  const ClientRoute five = Relay(5), nine = Relay(9), proxy = kProxy;
  // Listed as nine, proxy, five, yet five leaves first: the order of the list does not decide the
  // order of the batches.
  queue.QueueIndexedDownload({nine, proxy, five}, 1);
  ASSERT_TRUE(queue.Pending().IsSet());
  ASSERT_EQ(queue.ConsumeBatch()->route, five);
  // Five was just taken, so this makes a new batch behind the cursor; nine and the proxy go first.
  queue.QueueIndexedDownload({five}, 2);
  std::vector<ClientRoute> order;
  for (int i = 0; i < 3; ++i) {
    const std::shared_ptr<RelayNotificationBatch> batch = queue.ConsumeBatch();
    ASSERT_TRUE(batch);
    order.push_back(batch->route);
    // Set after the first two takes, while batches remain, and reset by the third, which empties
    // the queue.
    EXPECT_EQ(queue.Pending().IsSet(), i < 2) << i;
  }
  EXPECT_EQ(order, (std::vector<ClientRoute>{nine, proxy, five}));
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
  EXPECT_FALSE(queue.Pending().IsSet());
}

// An empty route list makes no batch; every producer but the forwarded commands still sets the event, and
// those only when a command was new to some batch.
TEST_F(RelayNotificationQueueTest, AnEmptyRouteListSetsThePendingEventButMakesNoBatch) {
  RelayNotificationQueue& queue = Queue();
  const std::vector<std::function<void()>> producers = {
      [&] { queue.QueueActionSite({}, Version(1)); },
      [&] { queue.QueueLocalSite({}, URL(Ref("http://s.example/a")), Version(1)); },
      [&] { queue.QueueExternalSite({}, URL(Ref("http://s.example/a")), 1); },
      [&] { queue.QueueIndexedDownload({}, 1); },
      [&] { queue.QueueDynamicDownload({}, HashData(TestSupport::Bytes("x"), NID_sha256)); },
      [&] { queue.QueueFastQuestion({}, SerializedFastQuestion(1, 1, U8("q"), std::nullopt)); },
      [&] { queue.QueueMailboxes({}); },
  };
  for (std::size_t i = 0; i < producers.size(); ++i) {
    producers[i]();
    EXPECT_TRUE(queue.Pending().IsSet()) << i;
    // The event can be set with nothing to take, so a consumer must accept null after waking. That
    // empty take is also what resets the event.
    EXPECT_EQ(queue.ConsumeBatch(), nullptr) << i;
    EXPECT_FALSE(queue.Pending().IsSet()) << i;
  }
  queue.QueueAll({}, Command(7));
  EXPECT_FALSE(queue.Pending().IsSet());
  queue.QueueAll({Relay(2), Relay(3)}, Command(7));
  ASSERT_TRUE(queue.Pending().IsSet());
  // Takes relay 2's batch and leaves relay 3's waiting, which sets up the two cases that follow.
  ASSERT_EQ(queue.ConsumeBatch()->route, Relay(2));
  // 3 holds the command already, 2 gets a new batch: the event is set again for 2 only.
  queue.QueueAll({Relay(3)}, Command(7));
  EXPECT_EQ(Drain(), (std::vector<ClientRoute>{Relay(3)}));
  // The same command was taken for relay 2 earlier, but only a waiting batch makes it a repeat, so
  // it counts as new and sets the event.
  queue.Queue(Relay(2), Command(7));
  EXPECT_TRUE(queue.Pending().IsSet());
  EXPECT_EQ(Drain(), (std::vector<ClientRoute>{Relay(2)}));
}

// Producers on many threads and a consumer at the same time lose nothing: every download queued is in some
// batch taken, and the event is clear only once the map is empty.
TEST_F(RelayNotificationQueueTest, ConcurrentProducersAndAConsumerLoseNothing) {
  RelayNotificationQueue& queue = Queue();
  constexpr uint32_t kThreads = 8, kEach = 500;
  std::atomic<bool> done{false};
  // Written by the consumer thread alone and read here only after its join, so it needs no lock.
  std::set<uint32_t> seen;
  std::thread consumer([&] {
    for (;;) {
      // Read before draining, not after: once true, all producers have finished, and the drain
      // that follows takes whatever they left. Read afterwards, news queued between the drain and
      // the check could be missed.
      const bool last = done.load();
      while (const auto batch = queue.ConsumeBatch())
        seen.insert(batch->notification.indexedDownloads.begin(), batch->notification.indexedDownloads.end());
      if (last)
        return;
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      // The numbers are distinct over all threads: t = 2, i = 10 queues 1010 for Relay(3) and
      // Relay(102). The first route is shared by the threads, so they merge into the same batches;
      // the second belongs to one thread.
      for (uint32_t i = 0; i < kEach; ++i)
        queue.QueueIndexedDownload({Relay(i % 7), Relay(100 + t)}, t * kEach + i);
    });
  for (std::thread& p : producers)
    p.join();
  // Set only after the producers are joined, as the consumer's final drain relies on it.
  done = true;
  consumer.join();
  // 8 times 500 makes 4000 distinct downloads; one that arrives through both of its routes counts
  // once in the set.
  EXPECT_EQ(seen.size(), kThreads * kEach);
  EXPECT_FALSE(queue.Pending().IsSet());
}

} // namespace
