// The command poll's mailbox versions come from the query the start-up installs; without one every
// mailbox reads as the zero version, and removing the query waits for the calls under way.

#include "registration/CommandPollVersions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

ManyVersionOfSize<128u> Version(uint32_t first, uint32_t second) {
  ManyVersionOfSize<128u> v;
  v[0] = first;
  v[1] = second;
  return v;
}

TEST(CommandPollMailboxVersions, TheInstalledQueryAnswersUntilItIsRemoved) {
  EXPECT_EQ(StoredMailboxVersion(5), ManyVersionOfSize<128u>());
  SetMailboxVersionQuery([](uint64_t id) { return Version(static_cast<uint32_t>(id), 7); });
  EXPECT_EQ(StoredMailboxVersion(5), Version(5, 7));
  EXPECT_EQ(StoredMailboxVersion(9), Version(9, 7));
  // An exception from the query passes through to the caller rather than reading as the zero
  // version.
  SetMailboxVersionQuery([](uint64_t) -> ManyVersionOfSize<128u> { throw std::runtime_error("store"); });
  EXPECT_THROW(StoredMailboxVersion(5), std::runtime_error);
  SetMailboxVersionQuery(nullptr);
  EXPECT_EQ(StoredMailboxVersion(5), ManyVersionOfSize<128u>());
}

TEST(CommandPollMailboxVersions, RemovingTheQueryWaitsForACallUnderWay) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> answered{false};
  SetMailboxVersionQuery([&](uint64_t) {
    entered.set_value();
    release.get_future().wait();
    answered = true;
    return Version(1, 1);
  });
  // The async policy gives the call a thread of its own; a deferred one would start only at
  // call.get(), and the wait on entered would never end.
  auto call = std::async(std::launch::async, [] { return StoredMailboxVersion(3); });
  entered.get_future().wait();
  std::atomic<bool> answeredAtRemoval{false};
  std::thread remover([&] {
    SetMailboxVersionQuery(nullptr);
    // The query sets answered just before it returns, so true here means the removal did not come
    // back ahead of the call.
    answeredAtRemoval = answered.load();
  });
  // Released before the join: the remover waits for the call and the call waits for this promise,
  // so joining first would hang the test.
  release.set_value();
  remover.join();
  EXPECT_TRUE(answeredAtRemoval.load());
  EXPECT_EQ(call.get(), Version(1, 1));
  EXPECT_EQ(StoredMailboxVersion(3), ManyVersionOfSize<128u>());
}

} // namespace
