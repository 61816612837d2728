// The gather main loop over a real gather state, site-ID map and inbox, with the site gather, the archive
// installer, the connectivity request, the clock and the wait replaced by recording fakes: what one pass
// starts, what it does with the inbox, how every failure is logged and passed by, the delays, the re-tests,
// and how the thread stops.

#include "gather/GatherMain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SubsectionStore.h"
#include "gather/GatherStateTestSupport.h"
#include "platform/ThreadLocal.h"

namespace {

using GatherStateTesting::Site;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
namespace fs = std::filesystem;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kMinute = 60 * kSecond;

class GatherMainTest : public GatherStateTesting::GatherStateFixture {
protected:
  void SetUp() override {
    GatherStateFixture::SetUp();
    steps_ = Fakes();
  }
  void TearDown() override {
    SetDownloadWorkHooks({});
    SetDownloadPluginHooks({});
    GatherStateFixture::TearDown();
  }

  // Every step outside the loop recorded; the wait sets the stop event after `passes_` passes.
  GatherMainSteps Fakes() {
    GatherMainSteps s;
    s.siteGather = [this](std::shared_ptr<SiteGatherParams> request, const GatherOptionsManager&,
                          const UnixPlatform::Event&, GatherState&, const RelayHTTPRequester&) {
      if (gatherBody_)
        gatherBody_(*request);
      const std::scoped_lock lock(mutex_);
      gathered_.push_back(request->siteID);
    };
    s.mirrorArchive = [this](const FileLocation& archive, GatherOptionsManager&, GatherState&,
                             URLToGatherIDMap&, const UnixPlatform::Event&) {
      const std::string name = Str(archive.Name().NameURef());
      archives_.push_back(name);
      if (name.find("bad") != std::string::npos)
        throw std::runtime_error(name.find("hook") != std::string::npos ? "hook archive failed"
                                                                        : "broken archive");
    };
    s.startThread = [this](ThreadGroup& group, const std::function<void()>& body) {
      if (launchFails_)
        throw std::runtime_error("hook launch failed");
      CreateThread(group, body);
    };
    s.connectivityRequest = [this](const UStringRef<UTF8>& url, const HTTPRequester&) {
      tests_.push_back(Str(url));
      if (testThrows_)
        throw std::runtime_error("test failed hard");
      return answer_;
    };
    s.wait = [this](const UnixPlatform::Event& stop, TimeInterval delay) {
      delays_.push_back(delay.Microseconds());
      queueAtWait_.push_back(QueueSize());
      queuedAtWait_.emplace_back();
      for (const SiteGatherParams& queued : state_->QueuedRequests())
        queuedAtWait_.back().push_back(queued.siteID);
      if (onWait_)
        onWait_();
      if (delays_.size() >= passes_)
        stop_.SetEvent();
      return stop.IsSet();
    };
    s.now = [this] { return TimeMark(clock_.load()); };
    return s;
  }
  void Run() { GatherMain(options_, stop_, *map_, *state_, *requester_, steps_); }

  static void SetTyped(const char* section, const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, Ref("QRNGather"), Ref(section),
                                                    Ref(name), Ref(value)));
  }
  // One parent test per connectivity check, to a URL that the fake answers.
  static void MirrorOnly() {
    Set("_QRNGather_Download_CheckInternetFlag", "0");
    ASSERT_TRUE(UnixPlatform::GatherServiceSettingStore().SetString(U8("DownloadMirror URL"),
                                                                    U8("http://parent.example/mirror")));
  }
  std::string Inbox() const { return Str(inbox_.PathRef()); }
  void PutFile(const std::string& name) const { TestSupport::WriteFileBytes(Inbox() + "/" + name, name); }
  void PutDirectory(const std::string& name) const { fs::create_directory(Inbox() + "/" + name); }
  bool InInbox(const std::string& name) const { return fs::exists(fs::symlink_status(Inbox() + "/" + name)); }
  std::vector<uint32_t> Gathered() {
    const std::scoped_lock lock(mutex_);
    return gathered_;
  }

  GatherMainSteps steps_;
  std::size_t passes_ = 1;
  std::vector<int64_t> delays_;
  std::vector<std::size_t> queueAtWait_;
  std::vector<std::vector<uint32_t>> queuedAtWait_;
  std::function<void()> onWait_;
  std::mutex mutex_;
  std::vector<uint32_t> gathered_;
  std::function<void(const SiteGatherParams&)> gatherBody_;
  std::vector<std::string> archives_;
  std::vector<std::string> tests_;
  bool answer_ = true;
  bool testThrows_ = false;
  bool launchFails_ = false;
  std::atomic<int64_t> clock_{1000 * kMinute};
};

TEST_F(GatherMainTest, EachPassStartsAtMostOneQueuedGather) {
  const uint32_t a = Queue(Site("a"), VersionOrCRC::Integral(3));
  const uint32_t b = Queue(Site("b"), VersionOrCRC::Integral(4));
  const uint32_t c = Queue(Site("c"), VersionOrCRC::Integral(5));
  ASSERT_EQ(QueueSize(), 3u);
  passes_ = 5;
  Run();
  // Two passes over an empty queue start nothing more.
  EXPECT_EQ(queueAtWait_, (std::vector<std::size_t>{2, 1, 0, 0, 0}));
  // The oldest request goes first.
  EXPECT_EQ(queuedAtWait_, (std::vector<std::vector<uint32_t>>{{b, c}, {c}, {}, {}, {}}));
  // Every started gather has ended by the time the loop returns.
  std::vector<uint32_t> gathered = Gathered();
  std::sort(gathered.begin(), gathered.end());
  EXPECT_EQ(gathered, (std::vector<uint32_t>{a, b, c}));
}

TEST_F(GatherMainTest, AnEmptyQueueStartsNothing) {
  passes_ = 2;
  Run();
  EXPECT_EQ(delays_.size(), 2u);
  EXPECT_TRUE(Gathered().empty());
  EXPECT_TRUE(Critical().empty());
}

TEST_F(GatherMainTest, InboxArchivesAndPluginMessages) {
  PutFile("archive_1");
  PutFile("archive_bad");
  PutDirectory("archive_dir");
  PutFile("plugin_1");
  PutFile("plugin_2");
  PutDirectory("plugin_dir");
  PutFile("other_file");
  std::vector<std::string> messages;
  SetDownloadPluginHooks(
      {nullptr, [&messages](const FileLocation& m) { messages.push_back(Str(m.Name().NameURef())); },
       nullptr});
  Run();

  EXPECT_EQ(archives_, (std::vector<std::string>{"archive_1", "archive_bad"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"plugin_1", "plugin_2"}));
  for (const char* gone : {"archive_1", "archive_bad", "plugin_1", "plugin_2", "plugin_dir"})
    EXPECT_FALSE(InInbox(gone)) << gone;
  for (const char* kept : {"archive_dir", "other_file"})
    EXPECT_TRUE(InInbox(kept)) << kept;
  const std::vector<std::string> critical = Critical();
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("Failed to process archive_* file: ", 0), 0u) << critical[0];
  EXPECT_NE(critical[0].find("broken archive"), std::string::npos) << critical[0];
}

TEST_F(GatherMainTest, WithoutPluginHooksAMessageIsDeletedUnread) {
  PutFile("plugin_unread");
  Run();
  EXPECT_FALSE(InInbox("plugin_unread"));
  EXPECT_TRUE(Critical().empty());
}

// Each hook and step in turn throws, on every pass: its line is logged once a pass and every later step of
// the pass still runs.
TEST_F(GatherMainTest, AFailingStepIsLoggedAndThePassGoesOn) {
  struct Case {
    const char* failing;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"doWork", "Exception in ServiceDownloadManager::DoWork: "},
      {"markDeadPlugins", "Exception in MarkDeadPlugins: "},
      {"receiveMessage", "Failed to process plugin_* file: "},
      {"sweepDeadPlugins", "Exception in SweepDeadPlugins: "},
      {"archive", "Failed to process archive_* file: "},
      {"launch", "Exception launching ProcessSiteGatherRequest thread: "},
      {"runningDownloads", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const std::string failing = c.failing;
    stop_.ResetEvent();
    delays_.clear();
    std::vector<std::string> calls;
    auto hook = [&calls, failing](const std::string& name) {
      calls.push_back(name);
      if (name == failing)
        throw std::runtime_error("hook " + name + " failed");
    };
    SetDownloadWorkHooks({[hook] { hook("doWork"); },
                          [hook] {
                            hook("runningDownloads");
                            return 1u;
                          }});
    SetDownloadPluginHooks({[hook] { hook("markDeadPlugins"); },
                            [hook](const FileLocation&) { hook("receiveMessage"); },
                            [hook] { hook("sweepDeadPlugins"); }});
    launchFails_ = failing == "launch";
    passes_ = 2;
    for (uint32_t pass = 0; pass < 2; ++pass) {
      Queue(Site("launch-" + failing + std::to_string(pass)), VersionOrCRC::Integral(1));
      PutFile("archive_" + std::string(failing == "archive" ? "badhook" : "good") + std::to_string(pass));
      PutFile("plugin_" + std::to_string(pass));
    }
    onWait_ = [this] {
      // The second pass finds what the first left for it.
      if (delays_.size() == 1)
        PutFile("plugin_again");
    };
    Run();
    onWait_ = nullptr;

    EXPECT_EQ(delays_.size(), 2u);
    const std::vector<std::string> expected = {"markDeadPlugins",  "receiveMessage",  "receiveMessage",
                                               "sweepDeadPlugins", "doWork",          "runningDownloads",
                                               "markDeadPlugins",  "receiveMessage",  "sweepDeadPlugins",
                                               "doWork",           "runningDownloads"};
    EXPECT_EQ(calls, expected);
    // A failing count is no count: the long delay.
    EXPECT_EQ(delays_[0], failing == "runningDownloads" ? 3 * kSecond : kSecond);
    // Once for every failure: the plug-in messages fail three times over the two passes, the rest twice.
    // A gather that cannot start also fails its site, with lines of its own.
    std::size_t lines = 0;
    for (const std::string& line : Critical()) {
      if (c.line != nullptr && line.rfind(c.line, 0) == 0) {
        ++lines;
        EXPECT_NE(line.find("hook " + failing + " failed"), std::string::npos) << line;
      } else if (failing != "launch") {
        ADD_FAILURE() << line;
      }
    }
    EXPECT_EQ(lines, c.line == nullptr ? 0 : failing == "receiveMessage" ? 3 : 2);
    for (const auto& entry : fs::directory_iterator(Inbox()))
      EXPECT_EQ(entry.path().filename().string().rfind("archive_", 0), std::string::npos) << entry.path();
  }
}

TEST_F(GatherMainTest, AGatherThatCannotStartFailsAndLeavesNothingPending) {
  const uint32_t id = Queue(Site("nolaunch"), VersionOrCRC::Integral(9));
  ASSERT_TRUE(StatusOf(id).CurrentlyGathering(VersionOrCRC::Integral(9)));
  launchFails_ = true;
  Run();
  EXPECT_TRUE(Gathered().empty());
  EXPECT_FALSE(StatusOf(id).CurrentlyGathering(VersionOrCRC::Integral(9)));
  EXPECT_EQ(StatusOf(id).CurrentStatus(), SiteGatherStatus::GatherError);
  // The same version may be asked for again.
  Queue(Site("nolaunch"), VersionOrCRC::Integral(9));
  EXPECT_EQ(QueueSize(), 1u);
  bool launchLine = false;
  for (const std::string& line : Critical())
    launchLine = launchLine || line.rfind("Exception launching ProcessSiteGatherRequest thread: ", 0) == 0;
  EXPECT_TRUE(launchLine);
}

TEST_F(GatherMainTest, TheDelayIsShortWhileDownloadsRun) {
  struct Case {
    const char* name;
    std::function<void()> hooks;
    int64_t delay;
  };
  const std::vector<Case> cases = {
      {"no download manager", [] { SetDownloadWorkHooks({}); }, 3 * kSecond},
      {"none running",
       [] {
         SetDownloadWorkHooks({nullptr, [] { return 0u; }});
       },
       3 * kSecond},
      {"one running",
       [] {
         SetDownloadWorkHooks({nullptr, [] { return 1u; }});
       },
       kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_.ResetEvent();
    delays_.clear();
    c.hooks();
    Run();
    EXPECT_EQ(delays_, std::vector<int64_t>{c.delay});
  }
  // The settings, read at every pass.
  stop_.ResetEvent();
  delays_.clear();
  SetTyped("Mirror", "ActiveLoopDelayMilliseconds", "250");
  SetTyped("Mirror", "InactiveLoopDelayMilliseconds", "7000");
  uint32_t running = 1;
  SetDownloadWorkHooks({nullptr, [&running] { return running; }});
  onWait_ = [&running] { running = 0; };
  passes_ = 2;
  Run();
  EXPECT_EQ(delays_, (std::vector<int64_t>{250000, 7 * kSecond}));
}

TEST_F(GatherMainTest, AStopSetBeforeTheStartTestsOnceAndRunsNoPass) {
  MirrorOnly();
  Queue(Site("waiting"), VersionOrCRC::Integral(2));
  PutFile("archive_waiting");
  bool worked = false;
  SetDownloadWorkHooks({[&worked] { worked = true; }, nullptr});
  stop_.SetEvent();
  Run();
  EXPECT_EQ(tests_, std::vector<std::string>{"http://parent.example/mirror/ConnectivityTest"});
  EXPECT_EQ(options_.GetConnectivityTestResult(), 7u);
  EXPECT_TRUE(delays_.empty());
  EXPECT_FALSE(worked);
  EXPECT_TRUE(archives_.empty());
  EXPECT_EQ(QueueSize(), 1u);
  EXPECT_TRUE(InInbox("archive_waiting"));
}

TEST_F(GatherMainTest, AFirstTestThatThrowsLeavesTheLoopRunning) {
  MirrorOnly();
  testThrows_ = true;
  passes_ = 2;
  Run();
  EXPECT_EQ(delays_.size(), 2u);
  const std::vector<std::string> critical = Critical();
  ASSERT_FALSE(critical.empty());
  EXPECT_EQ(critical[0].rfind("Exception in CheckConnectivity test: ", 0), 0u) << critical[0];
  EXPECT_NE(critical[0].find("test failed hard"), std::string::npos) << critical[0];
}

// The clock moves on while a pass waits; which of the following passes test again.
TEST_F(GatherMainTest, ReTestsFollowTheIntervalOfTheLastVerdict) {
  struct Case {
    const char* name;
    bool answer;
    const char* successMinutes;
    std::vector<int64_t> advances; // during the waits after passes 1, 2, ...
    std::vector<std::size_t> testsAtWait;
  };
  const std::vector<Case> cases = {
      // Passed: every ten minutes, strictly more than the interval.
      {"passed", true, "10", {5 * kMinute, 5 * kMinute, 1, 10 * kMinute, 1}, {1, 1, 1, 2, 2, 3}},
      // Failed: every minute.
      {"failed", false, "10", {kMinute, 1, kMinute - 1, 2}, {1, 1, 2, 2, 3}},
      // A success interval of 0 stops the re-tests after a passed one.
      {"zero interval", true, "0", {kMinute, 100 * kMinute, 1000 * kMinute}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_.ResetEvent();
    delays_.clear();
    tests_.clear();
    MirrorOnly();
    SetTyped("ConnectivityTest", "SuccessInterval", c.successMinutes);
    answer_ = c.answer;
    std::vector<std::size_t> testsAtWait;
    std::size_t pass = 0;
    onWait_ = [&] {
      testsAtWait.push_back(tests_.size());
      if (pass < c.advances.size())
        clock_ += c.advances[pass];
      ++pass;
    };
    passes_ = c.advances.size() + 1;
    Run();
    onWait_ = nullptr;
    EXPECT_EQ(testsAtWait, c.testsAtWait);
    EXPECT_EQ(options_.GetConnectivityTestResult(), c.answer ? 7u : 3u);
  }
}

// The thread as the relay starts it: named, stopped by the event in the middle of a long delay, its gather
// thread joined before Join returns.
TEST_F(GatherMainTest, TheStopEndsALongDelayAtOnceAndJoinsTheGatherThreads) {
  SetTyped("Mirror", "InactiveLoopDelayMilliseconds", "300000");
  Queue(Site("slow"), VersionOrCRC::Integral(1));
  std::mutex m;
  std::condition_variable changed;
  bool waiting = false;
  std::string threadName;
  bool gatherEnded = false;
  GatherMainSteps steps = GatherMainSteps::Relay();
  steps.siteGather = [&](std::shared_ptr<SiteGatherParams>, const GatherOptionsManager&,
                         const UnixPlatform::Event& stop, GatherState&, const RelayHTTPRequester&) {
    // A gather that runs until the service stops.
    UnixPlatform::WaitForSingleEvent(stop, TimeInterval(600 * kSecond));
    const std::scoped_lock lock(m);
    gatherEnded = true;
  };
  steps.connectivityRequest = [](const UStringRef<UTF8>&, const HTTPRequester&) { return false; };
  const auto realWait = steps.wait;
  steps.wait = [&](const UnixPlatform::Event& stop, TimeInterval delay) {
    {
      const std::scoped_lock lock(m);
      waiting = true;
      threadName = Str(GetThreadName().Ref());
    }
    changed.notify_all();
    return realWait(stop, delay);
  };
  std::unique_ptr<GatherMainThread> thread =
      StartGatherMain(options_, *map_, *state_, *requester_, stop_, steps);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting; }));
  }
  EXPECT_EQ(threadName.rfind("GatherMain (", 0), 0u) << threadName;

  const auto start = std::chrono::steady_clock::now();
  stop_.SetEvent();
  thread->Join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Far below the 300 s delay; generous against a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  RecordProperty("stop_to_join_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  const std::scoped_lock lock(m);
  EXPECT_TRUE(gatherEnded);
}

TEST_F(GatherMainTest, AFailingWaitEndsTheThreadWithALineNotTheProcess) {
  GatherMainSteps steps = Fakes();
  steps.wait = [](const UnixPlatform::Event&, TimeInterval) -> bool {
    throw UnixPlatform::EventError(EINVAL);
  };
  std::unique_ptr<GatherMainThread> thread =
      StartGatherMain(options_, *map_, *state_, *requester_, stop_, steps);
  thread->Join();
  const std::vector<std::string> critical = Critical();
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("Exception in GatherMain: ", 0), 0u) << critical[0];
}

} // namespace

namespace {

TEST_F(GatherMainTest, AHandleLetGoUnjoinedStopsTheLoopFirst) {
  SetTyped("Mirror", "InactiveLoopDelayMilliseconds", "300000");
  GatherMainSteps steps = Fakes();
  std::promise<void> waiting;
  steps.wait = [&waiting](const UnixPlatform::Event& stop, TimeInterval delay) {
    waiting.set_value();
    return UnixPlatform::WaitForSingleEvent(stop, delay);
  };
  std::unique_ptr<GatherMainThread> thread =
      StartGatherMain(options_, *map_, *state_, *requester_, stop_, steps);
  waiting.get_future().wait();
  thread.reset();
  EXPECT_TRUE(stop_.IsSet());
}

} // namespace
