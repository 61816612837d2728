/*
 * Exercises the task scheduler's timing, threading, stopping and logging by registering tasks
 * through Every (periodic) or Whenever (driven by an event) and observing their bodies. The tests
 * that run tasks share one order: register, Start, poll with WaitUntil for a counter the bodies
 * raise, Stop, then check. Bodies run on the scheduler's threads, so what they touch is atomic,
 * guarded by a mutex, or read only once the scheduler has stopped. Log lines reach the tests
 * through a writer the fixture installs, which appends to one process-wide list.
 */
#include "tasks/TaskScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadLocal.h"
#include "support/TextTestSupport.h"

namespace {

// TimeInterval counts microseconds, so kMs(100) is TimeInterval(100000).
constexpr TimeInterval kMs(int64_t n) {
  return TimeInterval(n * 1000);
}

// Guards gLog, since a scheduler's thread may log while the test's own thread reads.
std::mutex gLogMutex;
std::vector<std::string> gLog;

// Stores "log: line", the form the tests search for, such as "critical: Error running task ...".
// Being noexcept, it ends the process if an allocation here throws.
void RecordLog(const UStringRef<UTF8>& log, const UStringRef<UTF8>& line) noexcept {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.push_back(EncodingCast<std::string>(log) + ": " + EncodingCast<std::string>(line));
}

class TaskSchedulerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The list outlives each test, so lines of an earlier one would otherwise be found here. No
    // scheduler of this test exists yet, hence no lock.
    gLog.clear();
    SetNamedLogLineWriter(&RecordLog);
  }
  void TearDown() override { SetNamedLogLineWriter(nullptr); }
};

// Records what ran, on which thread and when (monotonic).
struct Journal {
  // Guards the three containers below. A journal must be declared before the scheduler whose
  // bodies use it, so that it is destroyed after it.
  std::mutex mutex;
  // Both are in order of time; the same index means the same run in both only while runs do not
  // overlap.
  std::vector<std::pair<std::string, TimeMark>> starts, ends;
  std::set<std::string> threads;

  void Start(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    starts.emplace_back(what, TimeMark::Now());
    threads.insert(GetThreadNameBytes());
  }
  void End(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    ends.emplace_back(what, TimeMark::Now());
  }
  // Counts runs that have begun, so a run counted here may still be in its body.
  std::size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(starts.begin(), starts.end(), [&](const auto& s) { return s.first == what; });
  }
};

// Checks every 5 ms, 400 times for the default 2000 ms, and once more after the last sleep. Sleeps
// can overrun, so the limit is a minimum rather than an exact time.
bool WaitUntil(const std::function<bool()>& done, int ms = 2000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The scheduler is never started: the due time is already set by registration. A default of 50 ms
// in units of 100 ms is 0 whole units, so that task is due at once.
TEST_F(TaskSchedulerTest, FirstRunIsTheDefaultInWholeUnitsAfterRegistration) {
  struct Case {
    TimeInterval units, defaultInterval, expected;
  } cases[] = {
      {TimeInterval(3600000000LL), TimeInterval(86400000000LL), TimeInterval(86400000000LL)},
      {TimeInterval(60000000LL), TimeInterval(90000000LL), TimeInterval(60000000LL)}, // 90 s in minutes: 1
      {kMs(100), kMs(50), TimeInterval::Zero()},
  };
  for (const Case& c : cases) {
    TaskScheduler scheduler;
    // Registration happens between the two marks, so its due time must lie between before +
    // expected and after + expected, with no tolerance needed on a slow machine.
    const TimeMark before = TimeMark::Now();
    scheduler.Every("QRNRelayTest", "Absent", "IntervalUnits")
        .Units(c.units)
        .Default(c.defaultInterval)
        .Name("T")
        .Run([](const UnixPlatform::Event&) {});
    const TimeMark after = TimeMark::Now();
    ASSERT_NE(scheduler.NextPeriodicTask(), nullptr);
    const TimeMark next = scheduler.NextPeriodicTask()->NextRun();
    EXPECT_GE(next, before + c.expected);
    EXPECT_LE(next, after + c.expected);
  }
}

TEST_F(TaskSchedulerTest, PeriodicTasksRunOneAfterAnotherAndNeverOverlap) {
  Journal journal;
  TaskScheduler scheduler;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto body = [&](const std::string& name, int ms) {
    // The name and duration are copied because the returned lambda outlives this call's
    // parameters; the journal and the counters are the test's locals and are taken by reference.
    return [&, name, ms](const UnixPlatform::Event&) {
      // fetch_add returns the count before the increment, so anything but 0 means another body is
      // still running.
      if (running.fetch_add(1) != 0)
        overlapped = true;
      journal.Start(name);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      journal.End(name);
      running.fetch_sub(1);
    };
  };
  // A due at 100 ms and running 300 ms; B due at 200 ms.
  scheduler.Every("QRNRelayTest", "Absent", "A")
      .Units(kMs(100))
      .Default(kMs(100))
      .Name("A")
      .Run(body("A", 300));
  scheduler.Every("QRNRelayTest", "Absent", "B")
      .Units(kMs(200))
      .Default(kMs(200))
      .Name("B")
      .Run(body("B", 10));
  scheduler.Start();
  ASSERT_TRUE(WaitUntil([&] { return journal.Count("B") >= 1; }));
  scheduler.Stop();
  EXPECT_FALSE(overlapped);
  // Taken only after Stop: a running body needs this mutex to record its end, and Stop waits for a
  // running body.
  std::lock_guard<std::mutex> lock(journal.mutex);
  ASSERT_GE(journal.starts.size(), 2u);
  EXPECT_EQ(journal.starts[0].first, "A");
  EXPECT_EQ(journal.starts[1].first, "B");
  // B waited for A's run and started right after it.
  const TimeInterval gap = journal.starts[1].second - journal.ends[0].second;
  EXPECT_GE(gap, TimeInterval::Zero());
  // A runs from about 100 to 400 ms, so B is some 200 ms overdue when A ends and has nothing left
  // to wait for; the limit only allows for thread wake-up.
  EXPECT_LT(gap, kMs(100));
  EXPECT_EQ(journal.threads, std::set<std::string>{"PeriodicTasks"});
}

// With three threads the names are numbered W1 to W3; a single thread keeps the plain name W.
TEST_F(TaskSchedulerTest, EventTaskThreadsAreNamedAndShareTheEvent) {
  struct Case {
    unsigned long count;
    std::set<std::string> names;
  } cases[] = {{3, {"W1", "W2", "W3"}}, {1, {"W"}}};
  for (const Case& c : cases) {
    Journal journal;
    UnixPlatform::Event event;
    std::atomic<int> runs{0};
    std::atomic<const UnixPlatform::Event*> stopSeen{nullptr}; // every thread stores it
    TaskScheduler scheduler;
    scheduler.Whenever(event).Name("W").ThreadCount(c.count).Run([&](const UnixPlatform::Event& stop) {
      journal.Start("W");
      stopSeen = &stop;
      // Every thread runs once, then waits for the stop; the scheduler never resets the event.
      ++runs;
      // Without this wait a thread would return and run again while the event is still set, so one
      // thread could account for several runs and the exact count awaited below could be overshot.
      WaitForSingleEvent(stop, TimeInterval::NoLimit());
    });
    scheduler.Start();
    event.SetEvent();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == static_cast<int>(c.count); }));
    scheduler.Stop();
    EXPECT_EQ(journal.threads, c.names);
    // Checked while the scheduler still exists, since the pointer refers to its event. A zero
    // timeout only asks whether the event is set, which it still is after Stop.
    EXPECT_TRUE(WaitForSingleEvent(*stopSeen.load(), TimeInterval::Zero())); // the scheduler's own stop event
  }
}

TEST_F(TaskSchedulerTest, AnEventTaskRunsAgainWhileItsEventStaysSet) {
  UnixPlatform::Event event;
  std::atomic<int> runs{0};
  TaskScheduler scheduler;
  scheduler.Whenever(event).Name("Again").Run([&](const UnixPlatform::Event&) {
    // The task has one thread, so the reset comes before a fourth run could begin.
    if (++runs == 3)
      event.ResetEvent();
  });
  scheduler.Start();
  event.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 3; }));
  // Leaves time for an unwanted fourth run to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  scheduler.Stop();
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(TaskSchedulerTest, AThrowingBodyIsLoggedAndRunsAgainAtItsNextTime) {
  std::atomic<int> runs{0};
  TaskScheduler scheduler;
  scheduler.Every("QRNRelayTest", "Absent", "X")
      .Units(kMs(20))
      .Default(kMs(20))
      .Name("Thrower")
      .Run([&](const UnixPlatform::Event&) {
        ++runs;
        throw std::runtime_error("x");
      });
  scheduler.Start();
  // A second run proves that the thread survived the first exception.
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 2; }));
  scheduler.Stop();
  std::lock_guard<std::mutex> lock(gLogMutex);
  // The start's debug line comes first.
  const auto critical = std::find_if(gLog.begin(), gLog.end(),
                                     [](const std::string& l) { return l.rfind("critical: ", 0) == 0; });
  ASSERT_NE(critical, gLog.end());
  EXPECT_EQ(critical->rfind("critical: Error running task Thrower: ", 0), 0u) << *critical;
  // The prefix checked above contains no x, so a match can only come from the exception's text.
  EXPECT_NE(critical->find('x'), std::string::npos) << *critical;
}

TEST_F(TaskSchedulerTest, StopDuringAWaitRunsNothingAndDuringABodyWaitsForIt) {
  {
    std::atomic<int> runs{0};
    TaskScheduler scheduler;
    scheduler.Every("QRNRelayTest", "Absent", "Late")
        .Units(kMs(200))
        .Default(kMs(200))
        .Name("Late")
        .Run([&](const UnixPlatform::Event&) { ++runs; });
    scheduler.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scheduler.Stop();
    // Goes past the 200 ms at which the task was due, so a run that Stop failed to prevent would
    // be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(runs.load(), 0);
  }
  {
    std::atomic<bool> inBody{false}, finished{false};
    TaskScheduler scheduler;
    scheduler.Every("QRNRelayTest", "Absent", "Busy")
        .Units(kMs(1))
        .Default(TimeInterval::Zero())
        .Name("Busy")
        .Run([&](const UnixPlatform::Event&) {
          inBody = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          finished = true;
        });
    scheduler.Start();
    // Stop must come while the body is in its 100 ms sleep; finished can then be true only if Stop
    // waited for it.
    ASSERT_TRUE(WaitUntil([&] { return inBody.load(); }));
    scheduler.Stop();
    EXPECT_TRUE(finished.load());
  }
}

// Interval settings through the settings store under a temporary system root.
class TaskSchedulerSettingsTest : public TaskSchedulerTest {
protected:
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this function, not
  // the test that called it.
  static void SetInterval(uint32_t units) {
    ASSERT_TRUE(
        RegistryImplementation::WriteInteger(ConfigurationTypeClient, TestSupport::Ref("QRNRelayTest"),
                                             TestSupport::Ref("Sched"), TestSupport::Ref("Interval"), units));
  }
  TestSupport::SettingsRoot settings_;
};

TEST_F(TaskSchedulerSettingsTest, TheSettingIsInUnitsAndReadAgainAfterEveryRun) {
  SetInterval(0); // runs again at once
  std::atomic<int> runs{0};
  TaskScheduler scheduler;
  const TimeMark before = TimeMark::Now();
  scheduler.Every("QRNRelayTest", "Sched", "Interval")
      .Units(kMs(100))
      .Default(TimeInterval(3600000000LL))
      .Name("S")
      .Run([&](const UnixPlatform::Event&) {
        // Written inside the third run, before the task is rescheduled: 100 units of 100 ms put
        // the fourth run 10 s away, far beyond the 300 ms watched below.
        if (++runs == 3)
          SetInterval(100); // 10 s from the next reschedule on
      });
  // The default is an hour, so a due time this near shows that the stored 0 was used.
  EXPECT_LT(scheduler.NextPeriodicTask()->NextRun() - before, kMs(100));
  scheduler.Start();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  scheduler.Stop();
  EXPECT_EQ(runs.load(), 3);
}

// Linux lists one entry in this directory for each thread of the process.
std::size_t ThreadsOfThisProcess() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own along with the process's first other thread: started first.
  static const bool started = (std::thread([] {}).join(), true);
  (void)started;
#endif
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST_F(TaskSchedulerTest, WithoutPeriodicTasksNoPeriodicThreadStarts) {
  UnixPlatform::Event event;
  std::atomic<bool> ran{false};
  std::string name;
  TaskScheduler scheduler;
  const std::size_t threadsBefore = ThreadsOfThisProcess();
  scheduler.Whenever(event).Name("Only").Run([&](const UnixPlatform::Event&) {
    // Written before ran is set, so whoever sees ran true also sees the name, although the string
    // itself is not atomic.
    name = GetThreadNameBytes();
    ran = true;
    event.ResetEvent();
  });
  scheduler.Start();
  // Counted before the event is set, so the thread exists from the start and not from the first
  // run.
  EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore + 1); // the event task's thread only
  event.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  scheduler.Stop();
  EXPECT_EQ(name, "Only");
  TaskScheduler none;
  none.Start();
  none.Stop(); // nothing to join
}

// The names in registration order, event and periodic alike, on one debug line at the start; nothing is
// formatted when the debug log is off.
TEST_F(TaskSchedulerTest, StartNamesTheRegisteredTasksInOrderOnTheDebugLog) {
  for (const bool debug : {true, false}) {
    gLog.clear();
    // Static so that the filter, a lambda without captures, can read it; assigned separately
    // because a static's initializer runs only on the first pass.
    static bool wanted = false;
    wanted = debug;
    SetNamedLogLineFilter([](const UStringRef<UTF8>& log) noexcept {
      return wanted || EncodingCast<std::string>(log) != "debug";
    });
    UnixPlatform::Event event;
    TaskScheduler scheduler;
    // Registered first but due last, at 9 s against 1 s for Early, so the expected order can only
    // be that of registration.
    scheduler.Every("QRNRelay", "Tasks", "Late")
        .Units(kMs(1000))
        .Default(kMs(9000))
        .Name("Late")
        .Run([](const UnixPlatform::Event&) {});
    scheduler.Whenever(event).Name("OnEvent").Run([](const UnixPlatform::Event&) {});
    scheduler.Every("QRNRelay", "Tasks", "Early")
        .Units(kMs(1000))
        .Default(kMs(1000))
        .Name("Early")
        .Run([](const UnixPlatform::Event&) {});
    EXPECT_EQ(scheduler.TaskNames(), (std::vector<std::string>{"Late", "OnEvent", "Early"}));
    scheduler.Start();
    scheduler.Stop();
    // The filter refers to no object of this pass but would stay in force for later tests.
    SetNamedLogLineFilter(nullptr);
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (debug)
      EXPECT_EQ(gLog, std::vector<std::string>{"debug: Tasks scheduled: Late, OnEvent, Early"});
    else
      EXPECT_TRUE(gLog.empty());
  }
}

} // namespace
