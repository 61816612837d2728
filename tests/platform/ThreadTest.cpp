/*
 * Tests threads from the plain joinable handle through the owning AutoThread to PortableThread and
 * LaunchThread, whose threads are not joined. Two exit routines, registered once for the process,
 * append "A" and "B" to a record kept under the ending thread's token. Where there is nothing to
 * join, a test polls that record to learn that the thread got past its body, so it has to call
 * RegisterExitRoutines before starting the thread. Bodies and the locals they capture must outlive
 * the thread, so blocked ones are released and joined before the test returns.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "support/TestSupport.h"
#include "support/ThreadTestSupport.h"

namespace {

using TestSupport::FunctionBody;

using UnixPlatform::Event;
using UnixPlatform::Thread;

constexpr TimeInterval kForever = TimeInterval::NoLimit();

// Asks for the attributes of the running thread, not for the defaults. On failure it gives 0,
// which fails the minimum size checks instead of passing unnoticed.
size_t CurrentStackSize() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0)
    return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

// Exit routines, registered once for the whole test program: each appends its
// letter to the record of the thread that runs it.
// Records are keyed by a per-thread token, not by the pthread id, which the
// system reuses for later threads.
// Never destroyed: detached threads may still end while the program exits.
std::mutex& g_exitLock = *new std::mutex;
// Reached only while g_exitLock is held, as several threads may be ending at once.
std::map<uint64_t, std::string>& g_exitRecord = *new std::map<uint64_t, std::string>;
// Incremented before use, so the first token is 1 and 0 is free to mean "not reported yet" in the
// tests that poll an id.
std::atomic<uint64_t> g_tokens{0};
uint64_t ThreadToken() {
  // Set on a thread's first call and kept from then on, so an exit routine gets the same token
  // that the body stored earlier.
  thread_local const uint64_t token = ++g_tokens;
  return token;
}

void ExitRoutineA() {
  std::lock_guard<std::mutex> held(g_exitLock);
  // Indexing creates an empty record on first use. Appending keeps the order, so running B before
  // A would show as "BA".
  g_exitRecord[ThreadToken()] += "A";
}
void ExitRoutineB() {
  std::lock_guard<std::mutex> held(g_exitLock);
  g_exitRecord[ThreadToken()] += "B";
}

void RegisterExitRoutines() {
  // A local static is initialised once, even with several callers, so each test can call this
  // without adding the routines again. The checks compare with exactly "AB".
  static const bool registered = [] {
    AtThreadExit(&ExitRoutineA);
    AtThreadExit(&ExitRoutineB);
    return true;
  }();
  (void)registered;
}

std::string ExitRecordOf(uint64_t id) {
  std::lock_guard<std::mutex> held(g_exitLock);
  // Uses find because indexing would add an empty record for a thread that has none.
  auto it = g_exitRecord.find(id);
  return it == g_exitRecord.end() ? std::string() : it->second;
}

// Waits (generously) until the exit routines have run on the given thread,
// which shows that the thread got past its body.
bool AwaitExitRoutines(uint64_t id) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Compares the whole record: a thread that has run only the first routine shows "A" and is still
  // waited for.
  while (ExitRecordOf(id) != "AB") {
    if (std::chrono::steady_clock::now() > limit)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(Thread, JoinableThreadHasTheMinimumStackAndRunsExitRoutinesInOrder) {
  RegisterExitRoutines();
  std::atomic<size_t> stack{0};
  std::atomic<uint64_t> id{0};
  FunctionBody body([&] {
    stack = CurrentStackSize();
    id = ThreadToken();
  });
  Thread t = UnixPlatform::CreateThread(body);
  UnixPlatform::JoinThread(t);
  // 524288 is 512 * 1024, the minimum of 512 KiB.
  EXPECT_GE(stack.load(), 524288u);
  // No polling is needed here: the exit routines are expected to have finished by the time the
  // join returns.
  EXPECT_EQ(ExitRecordOf(id), "AB");
  EXPECT_TRUE(t.IsFinished());
  // The main thread never runs them.
  EXPECT_EQ(ExitRecordOf(ThreadToken()), "");
}

TEST(Thread, DetachedThreadsHaveTheMinimumStackAndRunExitRoutines) {
  RegisterExitRoutines();
  struct Probe {
    std::atomic<size_t> stack{0};
    std::atomic<uint64_t> id{0};
  };
  // Without captures the lambda converts to a plain function pointer, so the probe travels through
  // the void pointer.
  auto routine = [](void* p) {
    auto* probe = static_cast<Probe*>(p);
    probe->stack = CurrentStackSize();
    // Stored last, as the signal that the probe is filled: once the test sees an id other than 0,
    // the stack size is there too.
    probe->id = ThreadToken();
  };
  Probe launched, run;
  LaunchThread(routine, &launched);
  ASSERT_TRUE(PortableThread::RunPortableThread(routine, &run));
  for (Probe* p : {&launched, &run}) {
    while (p->id == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(AwaitExitRoutines(p->id));
    EXPECT_GE(p->stack.load(), 524288u);
  }
}

// With a process default stack below 512 KiB, both kinds of thread still get
// the minimum; in a child, so that the default stays untouched here.
int SmallDefaultStackChild(void*) {
  // Each stage has its own exit code: 10 if the default cannot be set, 11 for the joinable thread,
  // 12 for the detached one, 13 if the larger size is lost.
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 128 * 1024);
  if (pthread_setattr_default_np(&small) != 0)
    return 10;
  pthread_attr_destroy(&small);

  std::atomic<size_t> joinable{0};
  FunctionBody body([&] { joinable = CurrentStackSize(); });
  UnixPlatform::JoinThread(UnixPlatform::CreateThread(body));
  if (joinable < 524288)
    return 11;

  // Static because the function passed to LaunchThread cannot capture; 0 means that the thread has
  // not reported yet.
  static std::atomic<size_t> detached{0};
  LaunchThread([](void*) { detached = CurrentStackSize(); }, nullptr);
  // 30000 rounds of at least 1 ms give the thread 30 seconds or more before the check below fails.
  for (int i = 0; i < 30000 && detached == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (detached < 524288)
    return 12;

  // A larger size keeps its value.
  pthread_attr_t large;
  pthread_attr_init(&large);
  pthread_attr_setstacksize(&large, 4 * 1024 * 1024);
  pthread_setattr_default_np(&large);
  pthread_attr_destroy(&large);
  // Runs the same body again, which overwrites the earlier size; the result must now reach 4 *
  // 1024 * 1024 = 4194304 bytes.
  UnixPlatform::JoinThread(UnixPlatform::CreateThread(body));
  return joinable >= 4u * 1024 * 1024 ? 0 : 13;
}

TEST(Thread, SmallDefaultStacksAreEnlarged) {
  EXPECT_EQ(TestSupport::RunInChild({}, &SmallDefaultStackChild, nullptr), 0);
}

TEST(Thread, TryJoinIsFalseWhileTheThreadRuns) {
  Event release;
  FunctionBody body([&] { UnixPlatform::WaitForSingleEvent(release, kForever); });
  Thread t = UnixPlatform::CreateThread(body);
  // Certain to find the thread running, as its body cannot end before the event is set.
  EXPECT_FALSE(UnixPlatform::TryJoinThread(t));
  EXPECT_FALSE(t.IsFinished());
  UnixPlatform::SetEvent(release);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The call that returns true has also joined the thread, so no JoinThread follows.
  while (!UnixPlatform::TryJoinThread(t)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(t.IsFinished());
}

TEST(Thread, NullThreadIsJoinedAtOnce) {
  Thread null;
  EXPECT_TRUE(null.IsNull());
  UnixPlatform::JoinThread(null);
  EXPECT_TRUE(UnixPlatform::TryJoinThread(null));
  AutoThread empty; // destroying it waits for nothing
}

TEST(Thread, CurrentThreadIdentifierMatchesPthreadSelf) {
  EXPECT_EQ(UnixPlatform::CurrentThreadIdentifier(), UnixPlatform::ThreadIdentifierValue(pthread_self()));
  std::atomic<uint64_t> other{0};
  // The main thread is alive while the other one reads its id, so the two cannot share a reused
  // id.
  std::thread([&] { other = UnixPlatform::CurrentThreadIdentifier(); }).join();
  EXPECT_NE(other.load(), UnixPlatform::CurrentThreadIdentifier());
}

TEST(AutoThread, DestructorWaitsForTheBody) {
  std::atomic<bool> done{false};
  FunctionBody body([&] {
    // Long enough that the owner's destructor is normally reached first; if it did not wait, done
    // would still be false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
  });
  { AutoThread owner = AutoThread::CreateThread(body); }
  EXPECT_TRUE(done);
}

TEST(AutoThread, ReleasedThreadIsNotWaitedFor) {
  Event release;
  std::atomic<bool> done{false};
  FunctionBody body([&] {
    UnixPlatform::WaitForSingleEvent(release, kForever);
    done = true;
  });
  Thread released;
  {
    AutoThread owner = AutoThread::CreateThread(body);
    // Release leaves the owner null and hands the duty to join to the caller, who does so below
    // before body and done go out of scope.
    released = owner.Release();
    EXPECT_TRUE(owner.Get().IsNull());
  }
  EXPECT_FALSE(done); // the destructor returned while the body still waits
  UnixPlatform::SetEvent(release);
  UnixPlatform::JoinThread(released);
  EXPECT_TRUE(done);
}

TEST(AutoThread, AssignmentFirstWaitsForTheThreadOwnedBefore) {
  std::atomic<bool> firstDone{false};
  Event releaseSecond;
  FunctionBody first([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    firstDone = true;
  });
  FunctionBody second([&] { UnixPlatform::WaitForSingleEvent(releaseSecond, kForever); });
  AutoThread owner = AutoThread::CreateThread(first);
  AutoThread other = AutoThread::CreateThread(second);
  // Assignment moves the thread out of other and leaves it null. The thread owned so far has to be
  // joined before its handle is replaced, or nobody could wait for it any more.
  owner = other;
  EXPECT_TRUE(firstDone);
  EXPECT_TRUE(other.Get().IsNull());
  EXPECT_FALSE(owner.Get().IsNull());
  UnixPlatform::SetEvent(releaseSecond); // owner joins it when the test ends
}

TEST(AutoThread, AnEmptyOwnerTakesANewThreadAndJoinsIt) {
  // The usual member set-up: an empty owner, then the started thread moved in.
  std::atomic<bool> done{false};
  FunctionBody body([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
  });
  {
    AutoThread member;
    member = AutoThread::CreateThread(body);
    EXPECT_FALSE(member.Get().IsNull());
  }
  EXPECT_TRUE(done);
}

TEST(AutoThread, SwapExchangesThreads) {
  FunctionBody body([] {});
  AutoThread a = AutoThread::CreateThread(body);
  AutoThread b;
  // Taken before the swap, so the check can show that b holds the very same thread and not just
  // some thread.
  const pthread_t id = a.Get().PThread();
  a.Swap(b);
  EXPECT_TRUE(a.Get().IsNull());
  EXPECT_TRUE(pthread_equal(b.Get().PThread(), id));
}

TEST(PortableThread, NullRoutinesStartNothing) {
  EXPECT_FALSE(PortableThread::RunPortableThread(nullptr, nullptr));
  EXPECT_EQ(PortableThread::CreatePortableThread(nullptr, nullptr), nullptr);
  EXPECT_EQ(PortableThread::CreatePortableThreadSuspended(nullptr, nullptr), nullptr);
}

TEST(PortableThread, ObjectLivesUntilAbandoned) {
  RegisterExitRoutines();
  static std::atomic<uint64_t> id{0};
  // The routine cannot capture, so it reports its token through a static.
  PortableThread* thread = PortableThread::CreatePortableThread([](void*) { id = ThreadToken(); }, nullptr);
  ASSERT_NE(thread, nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!thread->IsComplete()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Still there after its routine: reading it again is valid (ASan would object otherwise).
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(thread->IsComplete());
  EXPECT_TRUE(pthread_equal(thread->Id(), thread->Id()));
  EXPECT_EQ(ExitRecordOf(id), ""); // the thread is still waiting for Abandon
  // From here on the object may be gone, so the test uses only the token saved in the static.
  thread->Abandon();
  EXPECT_TRUE(AwaitExitRoutines(id));
}

TEST(PortableThread, SuspendedThreadRunsOnlyAfterStart) {
  RegisterExitRoutines();
  static std::atomic<int> runs{0};
  static std::atomic<uint64_t> id{0};
  PortableThread* thread = PortableThread::CreatePortableThreadSuspended(
      [](void*) {
        id = ThreadToken();
        ++runs;
      },
      nullptr);
  ASSERT_NE(thread, nullptr);
  // Gives a thread that wrongly started at once the time to show itself in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), 0);
  ASSERT_TRUE(thread->Start());
  // A second Start reports success but must not run the routine again, as the count of 1 below
  // confirms.
  EXPECT_TRUE(thread->Start()); // already started
  while (!thread->IsComplete())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(runs.load(), 1);
  thread->Abandon();
  EXPECT_TRUE(AwaitExitRoutines(id));
}

TEST(LaunchThread, AThrowingFunctionDoesNotEndTheProcess) {
  RegisterExitRoutines();
  static std::atomic<uint64_t> id{0};
  LaunchThread(
      [](void*) {
        // Stored before the throw, so the test can find the record of a thread whose function
        // never returns normally. That record must still reach "AB".
        id = ThreadToken();
        throw std::runtime_error("escaped");
      },
      nullptr);
  // Something other than a std::exception. This thread leaves no id to wait for; a failure would
  // show as the end of the process.
  LaunchThread([](void*) { throw 42; }, nullptr);
  while (id == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(AwaitExitRoutines(id));
}

} // namespace
