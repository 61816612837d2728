#include "startup/IncomingNotifications.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/VersionChecksum.h"
#include "platform/ThreadLocal.h"
#include "support/NamedLogRecorder.h"
#include "support/TextTestSupport.h"

namespace {

// CRC-32 with polynomial 0x04C11DB7, most significant bit first, bit by bit: the oracle of the checksums.
uint32_t BitwiseCRC(const std::string& bytes) {
  uint32_t reg = 0xFFFFFFFFu;
  for (const char c : bytes) {
    reg ^= static_cast<uint32_t>(static_cast<unsigned char>(c)) << 24;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return ~reg;
}

std::string Flag(bool isCRC) {
  return isCRC ? "crc" : "plain";
}

// Every call as a line, in order, with the thread that made it; a call can be made to throw or to run a
// hook first.
class RecordingTargets : public IncomingNotificationTargets {
public:
  void NewActionSiteVersion(uint32_t version, bool isCRC) override {
    Record("action " + std::to_string(version) + " " + Flag(isCRC));
  }
  void NewSiteVersionByHash(uint32_t version, uint32_t urlHash, bool isCRC) override {
    Record("site " + std::to_string(version) + " " + std::to_string(urlHash) + " " + Flag(isCRC));
  }
  void IndexedDownloadPing(uint32_t actionID) override { Record("indexed " + std::to_string(actionID)); }
  void DynamicDownloadPing(uint32_t digestChecksum) override {
    Record("dynamic " + std::to_string(digestChecksum));
  }
  void MailboxNotification(const std::vector<MailboxVersion>& versions) override {
    std::string line = "mailboxes";
    for (const MailboxVersion& v : versions)
      line += " " + std::to_string(v.ComputerID) + ":" + std::to_string(v.Version[0]);
    Record(line);
  }
  bool AddFastQuestion(const SerializedFastQuestion& question) override {
    Record("add " + std::to_string(question.QueryId()));
    return held.insert(question.QueryId()).second;
  }
  void NewFastQuestion(const SerializedFastQuestion& question) override {
    Record("question " + std::to_string(question.QueryId()));
  }
  void Forward(const ForwardedClientNotification& command) override {
    {
      const std::scoped_lock lock(mutex);
      forwarded.push_back(command);
    }
    Record("forward " + std::to_string(command.notification.command));
  }

  std::vector<std::string> Calls() {
    const std::scoped_lock lock(mutex);
    return calls;
  }
  bool WaitForCalls(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return calls.size() >= count; });
  }

  std::set<uint32_t> held;
  std::vector<ForwardedClientNotification> forwarded;
  // These calls throw after being recorded.
  std::set<std::string> throwOn;
  // Runs once, after the first call was recorded.
  std::function<void()> afterFirst;
  std::set<std::string> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

private:
  void Record(const std::string& line) {
    if (inside.fetch_add(1) != 0)
      overlapped = true;
    std::function<void()> hook;
    {
      const std::scoped_lock lock(mutex);
      calls.push_back(line);
      threads.insert(GetThreadNameBytes());
      hook.swap(afterFirst);
    }
    changed.notify_all();
    if (hook)
      hook();
    inside.fetch_sub(1);
    if (throwOn.count(line) != 0)
      throw std::runtime_error("refused " + line);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
};

RelayNotification::Version Version(uint32_t first, uint32_t second = 0) {
  RelayNotification::Version v;
  v[0] = first;
  v[1] = second;
  return v;
}

ForwardedClientNotification Command(ClientCommandID id, std::optional<uint32_t> arg1 = {},
                                    std::optional<uint32_t> arg2 = {}) {
  ForwardedClientNotification f;
  f.notification.command = id;
  f.notification.arg1 = arg1;
  f.notification.arg2 = arg2;
  return f;
}

RelayNotification WithCommand(const ForwardedClientNotification& command) {
  RelayNotification n;
  n.forwarded.insert(command);
  return n;
}

TEST(IncomingNotificationsTest, ChecksumsAreTheCRCOfTheURLTextAndOfTheRawDigest) {
  ASSERT_EQ(BitwiseCRC("123456789"), 0xFC891918u);
  for (const std::string text :
       {"http://parent:52311/cgi-bin/bfgather.exe/actionsite", "https://a.example/site?x=1#frag", ""})
    EXPECT_EQ(URLChecksum(URL(TestSupport::Utf8(text))), BitwiseCRC(text)) << text;

  // Bytes a text view would cut short: a NUL inside, high bytes.
  const std::array<unsigned char, 20> raw = {1,    2,    3,    0,    0xff, 0xfe, 0x10, 0x20, 0x30, 0x40,
                                             0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0};
  const std::string digestBytes(raw.begin(), raw.end());
  const OpenSSLHashValue digest(TextView::Bytes(digestBytes), NID_sha1);
  EXPECT_EQ(DigestChecksum(digest), BitwiseCRC(digestBytes));
}

// Every command number with both arguments present, against the table of what acts here and what goes on.
TEST(IncomingNotificationsTest, EachForwardedCommandActsHereGoesOnOrIsDropped) {
  const uint32_t a1 = 5;
  const uint32_t a2 = 0x12345678;
  auto local = [&](ClientCommandID id) -> std::optional<std::string> {
    switch (id) {
    case 2:
      return "action 5 plain";
    case 8:
      return "indexed 5";
    case 9:
      return "site 5 " + std::to_string(a2) + " plain";
    case 13:
      return "action 5 crc";
    case 16:
      return "site 5 " + std::to_string(a2) + " crc";
    case 21:
      return "dynamic 5";
    default:
      return std::nullopt;
    }
  };
  const std::set<ClientCommandID> passedOn = {4, 7, 12, 14, 20, 22, 24};
  for (ClientCommandID id = 0; id <= 70; ++id) {
    ForwardedClientNotification command = Command(id, a1, a2);
    command.dest = 77;
    command.path = {3, 9};
    command.notification.payload = CopiedUString<UTF8>(TestSupport::Utf8("AAEC"));
    RecordingTargets targets;
    ProcessIncomingNotification(WithCommand(command), targets);
    std::vector<std::string> expected;
    if (const auto line = local(id))
      expected.push_back(*line);
    if (passedOn.count(id) != 0 || id >= 30)
      expected.push_back("forward " + std::to_string(id));
    EXPECT_EQ(targets.Calls(), expected) << id;
    EXPECT_EQ(IsForwardedCommand(id), passedOn.count(id) != 0 || id >= 30) << id;
    for (const ForwardedClientNotification& f : targets.forwarded)
      EXPECT_TRUE(f == command) << "copied whole: " << id;
  }
}

TEST(IncomingNotificationsTest, LocalCommandsWithoutTheirArgumentsDoNothing) {
  const struct {
    ClientCommandID id;
    std::optional<uint32_t> arg1, arg2;
  } cases[] = {{2, {}, 1}, {8, {}, 1}, {9, 5, {}}, {9, {}, 5}, {13, {}, {}}, {16, 5, {}}, {21, {}, 3}};
  for (const auto& c : cases) {
    RecordingTargets targets;
    ProcessIncomingNotification(WithCommand(Command(c.id, c.arg1, c.arg2)), targets);
    EXPECT_TRUE(targets.Calls().empty()) << c.id;
  }
}

TEST(IncomingNotificationsTest, EveryFieldReachesItsTargetInOrder) {
  RelayNotification n;
  n.actionSite = Version(40, 2);
  const std::string siteB = "http://b.example/site";
  const std::string siteA = "http://a.example/site";
  n.localSites[URL(TestSupport::Utf8(siteB))] = Version(7);
  n.localSites[URL(TestSupport::Utf8(siteA))] = Version(8, 1);
  const std::string external = "http://ext.example/x";
  n.externalSites[URL(TestSupport::Utf8(external))] = 12;
  n.indexedDownloads = {30, 10};
  const std::string digestBytes(20, '\x5a');
  n.dynamicDownloads.insert(OpenSSLHashValue(TextView::Bytes(digestBytes), NID_sha1));
  n.mailboxes[900] = Version(3);
  n.mailboxes[20] = Version(4);
  n.forwarded.insert(Command(ClientCommand::ForceRefresh));
  n.forwarded.insert(Command(ClientCommand::GatherHash, 6, 99));
  n.queries.insert(SerializedFastQuestion(11, 1, TestSupport::Utf8("q"), std::nullopt));
  n.queries.insert(SerializedFastQuestion(12, 1, TestSupport::Utf8("r"), std::nullopt));

  RecordingTargets targets;
  targets.held = {12};
  ProcessIncomingNotification(n, targets);
  const std::vector<std::string> expected = {
      "action " + std::to_string(CRC(*n.actionSite)) + " crc",
      "site " + std::to_string(CRC(Version(8, 1))) + " " + std::to_string(BitwiseCRC(siteA)) + " crc",
      "site " + std::to_string(CRC(Version(7))) + " " + std::to_string(BitwiseCRC(siteB)) + " crc",
      "site 12 " + std::to_string(BitwiseCRC(external)) + " plain",
      "indexed 10",
      "indexed 30",
      "dynamic " + std::to_string(BitwiseCRC(digestBytes)),
      "mailboxes 20:4 900:3",
      "site 6 99 plain",
      "add 11",
      "question 11",
      // Already held: not passed on again.
      "add 12",
      "forward 4",
  };
  EXPECT_EQ(targets.Calls(), expected);
}

TEST(IncomingNotificationsTest, AnEmptyNotificationMakesNoCall) {
  RecordingTargets targets;
  ProcessIncomingNotification(RelayNotification(), targets);
  RelayNotification unlisted;
  unlisted.forwarded = {Command(23, 1, 2), Command(25, 1, 2), Command(0)};
  ProcessIncomingNotification(unlisted, targets);
  EXPECT_TRUE(targets.Calls().empty());
}

// One throwing piece does not keep the rest of the batch from its targets; the first failure reaches the
// caller afterwards and a later one is logged.
TEST(IncomingNotificationsTest, AThrowingTargetEndsItsPieceOnly) {
  TestSupport::NamedLogRecorder log;
  RelayNotification n;
  n.indexedDownloads = {1, 2};
  n.mailboxes[5] = Version(1);
  n.forwarded = {Command(ClientCommand::Register), Command(ClientCommand::ResendReport, 1)};
  RecordingTargets targets;
  targets.throwOn = {"indexed 1", "indexed 2"};
  EXPECT_THROW(ProcessIncomingNotification(n, targets), std::runtime_error);
  const std::vector<std::string> expected = {"indexed 1", "indexed 2", "mailboxes 5:1", "forward 7",
                                             "forward 12"};
  EXPECT_EQ(targets.Calls(), expected);
  const std::vector<std::string> critical = log.Take("critical");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("Error running task ProcessIncomingNotifications: ", 0), 0u) << critical[0];
  EXPECT_NE(critical[0].find("refused indexed 2"), std::string::npos) << critical[0];
}

TEST(IncomingNotificationsTest, BatchesQueuedDuringARunAreTakenByThatRun) {
  IncomingNotificationQueue queue;
  RecordingTargets targets;
  targets.afterFirst = [&] {
    queue.Queue(WithCommand(Command(ClientCommand::GatherAction, 2)));
    queue.Queue(WithCommand(Command(ClientCommand::GatherAction, 3)));
  };
  queue.Queue(WithCommand(Command(ClientCommand::GatherAction, 1)));
  const UnixPlatform::Event stop;
  DrainIncomingNotifications(queue, targets, stop);
  const std::vector<std::string> expected = {"action 1 plain", "action 2 plain", "action 3 plain"};
  EXPECT_EQ(targets.Calls(), expected);
  EXPECT_FALSE(queue.Pending().IsSet());
  EXPECT_EQ(queue.ConsumeBatch(), nullptr);
}

TEST(IncomingNotificationsTest, WithTheStopEventSetARunEndsBeforeTheNextBatch) {
  IncomingNotificationQueue queue;
  UnixPlatform::Event stop;
  RecordingTargets targets;
  // Set during the first batch: the second, queued meanwhile, stays.
  targets.afterFirst = [&] {
    stop.SetEvent();
    queue.Queue(WithCommand(Command(ClientCommand::GatherAction, 2)));
  };
  queue.Queue(WithCommand(Command(ClientCommand::GatherAction, 1)));
  DrainIncomingNotifications(queue, targets, stop);
  EXPECT_EQ(targets.Calls(), std::vector<std::string>{"action 1 plain"});
  ASSERT_TRUE(queue.Pending().IsSet());
  DrainIncomingNotifications(queue, targets, stop);
  EXPECT_EQ(targets.Calls().size(), 1u);
  const std::unique_ptr<RelayNotification> left = queue.ConsumeBatch();
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(*left == WithCommand(Command(ClientCommand::GatherAction, 2)));
}

// Through the scheduler: one thread of the task's name; a failure is logged under the task's name and the
// next batch is processed again.
TEST(IncomingNotificationsTest, TheTaskRunsOnOneThreadAndOutlivesAFailure) {
  TestSupport::NamedLogRecorder log;
  IncomingNotificationQueue queue;
  RecordingTargets targets;
  targets.throwOn = {"indexed 1"};
  {
    TaskScheduler scheduler;
    ScheduleNotificationTask(scheduler, queue, targets);
    scheduler.Start();
    RelayNotification failing;
    failing.indexedDownloads = {1};
    queue.Queue(failing);
    ASSERT_TRUE(targets.WaitForCalls(1));
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < 4; ++p)
      producers.emplace_back([&queue, p] {
        for (uint32_t i = 0; i < 25; ++i) {
          RelayNotification n;
          n.indexedDownloads = {100 + p * 100 + i};
          queue.Queue(n);
        }
      });
    for (std::thread& t : producers)
      t.join();
    ASSERT_TRUE(targets.WaitForCalls(101));
    scheduler.Stop();
  }
  const std::vector<std::string> calls = targets.Calls();
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()).size(), 101u);
  EXPECT_EQ(targets.threads, std::set<std::string>{"ProcessIncomingNotifications"});
  EXPECT_FALSE(targets.overlapped);
  const std::vector<std::string> critical = log.Take("critical");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("Error running task ProcessIncomingNotifications: ", 0), 0u) << critical[0];
}

} // namespace
