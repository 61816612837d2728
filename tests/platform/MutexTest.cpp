/*
 * Exercises recursive locks, their scoped holders and copyable tokens by holding a lock on the
 * test's thread and probing it from another. The probe needs a thread of its own because an owner
 * can take the lock again, so a try from the holding thread would succeed and show nothing. Where
 * a thread has to be seen waiting, the test first spins until that thread has started, then yields
 * many times before it looks at the flag the waiter sets after getting in. Threads are joined
 * before plain variables they wrote are read.
 */
#include "platform/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using UnixPlatform::Mutex;
using UnixPlatform::ReleaseMutex;
using UnixPlatform::TryMutex;
using UnixPlatform::WaitForMutex;

// Result of TryMutex on another thread; a successful try is released there.
bool OtherThreadCanTake(Mutex& m) {
  // A plain bool is enough: the thread writes it before it ends, and join() orders that write
  // before the read below.
  bool taken = false;
  std::thread t([&] {
    Mutex* got = TryMutex(m);
    taken = got != nullptr;
    // A failed try gives null, which ReleaseMutex ignores, so no branch is needed. The release has
    // to happen in this thread, since a release by a thread that does not hold the mutex throws.
    ReleaseMutex(got);
  });
  t.join();
  return taken;
}

TEST(MutexTest, RecursiveHoldNeedsEveryRelease) {
  Mutex m;
  EXPECT_EQ(WaitForMutex(m), &m);
  EXPECT_EQ(WaitForMutex(m), &m);
  // The depth goes from 2 to 1 here, so the mutex is still owned and the other thread's try has to
  // fail.
  ReleaseMutex(&m);
  EXPECT_FALSE(OtherThreadCanTake(m));
  ReleaseMutex(&m);
  EXPECT_TRUE(OtherThreadCanTake(m));
}

TEST(MutexTest, TryByOwnerRaisesDepth) {
  Mutex m;
  WaitForMutex(m);
  // A try by the owner counts as a further hold, depth 1 to 2, and so needs a release of its own.
  EXPECT_EQ(TryMutex(m), &m);
  ReleaseMutex(&m);
  EXPECT_FALSE(OtherThreadCanTake(m));
  ReleaseMutex(&m);
  EXPECT_TRUE(OtherThreadCanTake(m));
}

TEST(MutexTest, ReleaseOfNullDoesNothing) {
  Mutex m;
  ReleaseMutex(nullptr);
  EXPECT_TRUE(OtherThreadCanTake(m));
  WaitForMutex(m);
  // While the mutex is held, a null release must not lower the depth: the probe still fails, and
  // one real release ends the hold.
  ReleaseMutex(nullptr);
  EXPECT_FALSE(OtherThreadCanTake(m));
  ReleaseMutex(&m);
}

TEST(MutexTest, WaiterProceedsAfterLastRelease) {
  Mutex m;
  WaitForMutex(m);
  WaitForMutex(m);
  std::atomic<bool> started{false};
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    // Set before the blocking call, so that the main thread can tell a waiter that is blocked from
    // one that has not run yet.
    started = true;
    Mutex* got = WaitForMutex(m);
    acquired = true;
    ReleaseMutex(got);
  });
  while (!started)
    std::this_thread::yield();
  ReleaseMutex(&m);
  // Still held once: the waiter must not get through.
  for (int i = 0; i < 1000; ++i)
    std::this_thread::yield();
  // A slow scheduler cannot make this check fail wrongly; it could only hide a waiter that got
  // through too early. The yields above give such a waiter time to show itself.
  EXPECT_FALSE(acquired);
  ReleaseMutex(&m);
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST(MutexTest, ExcludesAcrossThreads) {
  Mutex m;
  int counter = 0; // guarded by m only
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Both holders belong to one pass of the loop and go in reverse order, so the depth runs
        // 1, 2, 1, 0 and the mutex is free between passes.
        AutoMutexAquisition hold(WaitForMutex(m));
        AutoMutexAquisition again(WaitForMutex(m));
        ++counter;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // 8 threads times 2000 passes make 16000. Increments that overlapped could lose updates and
  // leave a smaller total.
  EXPECT_EQ(counter, 16000);
}

TEST(MutexTest, AutoAquisitionReleasesOnDestruction) {
  Mutex m;
  {
    AutoMutexAquisition hold(WaitForMutex(m));
    EXPECT_EQ(hold.Held(), &m);
    EXPECT_FALSE(OtherThreadCanTake(m));
  }
  EXPECT_TRUE(OtherThreadCanTake(m));
  AutoMutexAquisition empty;
  EXPECT_EQ(empty.Held(), nullptr);
}

TEST(MutexTest, AutoAquisitionAssignmentMoves) {
  Mutex a;
  Mutex b;
  {
    AutoMutexAquisition holdA(WaitForMutex(a));
    {
      AutoMutexAquisition holdB(WaitForMutex(b));
      holdA = holdB; // a released, b now held by holdA
      EXPECT_EQ(holdB.Held(), nullptr);
      EXPECT_EQ(holdA.Held(), &b);
      EXPECT_TRUE(OtherThreadCanTake(a));
    }
    // The source went away and released nothing.
    EXPECT_FALSE(OtherThreadCanTake(b));
  }
  // The outer holder was built with a but releases b, the mutex it took over in the assignment.
  EXPECT_TRUE(OtherThreadCanTake(b));
}

TEST(MutexTest, AutoAquisitionSelfAssignmentKeepsHold) {
  Mutex m;
  AutoMutexAquisition hold(WaitForMutex(m));
  AutoMutexAquisition& alias = hold;
  // Source and target are one object here. An assignment that released its old mutex and then
  // cleared its source would end with no hold at all.
  hold = alias;
  EXPECT_EQ(hold.Held(), &m);
  EXPECT_FALSE(OtherThreadCanTake(m));
}

// A release by a thread that does not hold the mutex is refused and leaves the
// owner's hold (and its depth) as it was; so is a release of a free mutex.
TEST(MutexTest, ReleaseByANonOwnerIsReportedAndChangesNothing) {
  Mutex m;
  WaitForMutex(m);
  WaitForMutex(m);
  bool refused = false;
  std::thread([&] {
    // The exception has to be caught inside the thread, because one that leaves a thread's
    // function ends the process through std::terminate.
    try {
      ReleaseMutex(&m);
    } catch (const std::logic_error&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(OtherThreadCanTake(m));
  ReleaseMutex(&m);
  // The depth was 2 and one release has brought it to 1. Had the refused release lowered it too,
  // the mutex would be free by now and this probe would succeed.
  EXPECT_FALSE(OtherThreadCanTake(m));
  ReleaseMutex(&m);
  EXPECT_TRUE(OtherThreadCanTake(m));
  EXPECT_THROW(ReleaseMutex(&m), UnixPlatform::MutexNotHeld);
}

TEST(MutexTest, AutoAquisitionMoveConstruction) {
  Mutex m;
  AutoMutexAquisition first(WaitForMutex(m));
  AutoMutexAquisition second(std::move(first));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_EQ(first.Held(), nullptr);
  EXPECT_EQ(second.Held(), &m);
}

TEST(AccessLockTest, RecursiveLockHeldUntilEveryUnlock) {
  AccessLock lock;
  std::atomic<int> stage{0};
  std::atomic<bool> otherGotIt{false};
  lock.Lock();
  lock.Lock();
  std::thread other([&] {
    stage = 1;
    // Blocks until the main thread has unlocked twice, then unlocks when the lambda ends.
    AccessLocker locker(lock);
    otherGotIt = true;
  });
  while (stage == 0)
    std::this_thread::yield();
  // First of two unlocks: the depth is still 1, so the other thread has to stay blocked during the
  // yields that follow.
  lock.Unlock();
  for (int i = 0; i < 1000; ++i)
    std::this_thread::yield();
  EXPECT_FALSE(otherGotIt);
  lock.Unlock();
  other.join();
  EXPECT_TRUE(otherGotIt);
}

TEST(AccessLockTest, LockerExcludesAcrossThreads) {
  AccessLock lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        AccessLocker outer(lock);
        AccessLocker inner(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(counter, 16000);
}

TEST(MutexErrorTest, MessageIsClassNameAndNumberKept) {
  UnixPlatform::MutexError e(EINVAL);
  EXPECT_STREQ(e.what(), "UnixPlatform::MutexError");
  EXPECT_EQ(e.ErrorNumber(), EINVAL);
  EXPECT_THROW(UnixPlatform::ThrowError<UnixPlatform::MutexError>(EAGAIN), UnixPlatform::MutexError);
  // Zero means no error, so ThrowError returns normally; the non-zero number above makes it throw.
  EXPECT_NO_THROW(UnixPlatform::ThrowError<UnixPlatform::MutexError>(0));
}

// ---------------------------------------------------------------- CriticalSectionTokenPL

// Starts a thread that takes a token on the section and reports when it has it.
struct Contender {
  // The section is captured by reference and has to outlive the thread. The constructor returns
  // only after the thread has started and had time to get in, so a false entered afterwards means
  // that it is waiting.
  explicit Contender(const CriticalSectionPL& section)
      : thread([this, &section] {
          started = true;
          CriticalSectionTokenPL token = section.GetToken();
          entered = true;
        }) {
    while (!started)
      std::this_thread::yield();
    for (int i = 0; i < 1000; ++i)
      std::this_thread::yield();
  }
  // Destroying a joinable std::thread would end the process, hence the join for a test that has
  // not joined itself. The section's lock has to be free by then, or the join never returns.
  ~Contender() {
    if (thread.joinable())
      thread.join();
  }
  // Both flags are declared before the thread because members are initialised in declaration order
  // and the thread writes to them as soon as it runs.
  std::atomic<bool> started{false};
  std::atomic<bool> entered{false};
  std::thread thread;
};

void TakesTokenByValue(CriticalSectionTokenPL token, std::optional<CriticalSectionTokenPL>& keep) {
  keep.emplace(token); // a further copy outlives this call
}

TEST(CriticalSectionTest, CopiedTokenKeepsLockUntilLastCopyGoes) {
  CriticalSectionPL section;
  std::optional<CriticalSectionTokenPL> kept;
  std::optional<CriticalSectionTokenPL> original;
  original.emplace(section.GetToken());
  // Three tokens share the lock during this call: the original, the parameter and the kept copy.
  // The parameter goes when the call ends and the original at the reset below, which leaves the
  // kept copy alone holding the lock.
  TakesTokenByValue(*original, kept);
  original.reset();
  Contender contender(section);
  EXPECT_FALSE(contender.entered);
  kept.reset();
  contender.thread.join();
  EXPECT_TRUE(contender.entered);
}

TEST(CriticalSectionTest, OriginalDestroyedLastAlsoUnlocks) {
  CriticalSectionPL section;
  std::optional<CriticalSectionTokenPL> original;
  original.emplace(section.GetToken());
  std::optional<CriticalSectionTokenPL> copy;
  copy.emplace(*original);
  // The copy goes first this time. It must not unlock, because the original still counts as a
  // holder.
  copy.reset();
  Contender contender(section);
  EXPECT_FALSE(contender.entered);
  original.reset();
  contender.thread.join();
  EXPECT_TRUE(contender.entered);
}

TEST(CriticalSectionTest, NestedTokensOnOneThread) {
  CriticalSectionPL section;
  std::optional<CriticalSectionTokenPL> outer;
  outer.emplace(section.GetToken());
  { CriticalSectionTokenPL inner = section.GetToken(); } // recursive; unlocks one level
  Contender contender(section);
  EXPECT_FALSE(contender.entered);
  outer.reset();
  contender.thread.join();
  EXPECT_TRUE(contender.entered);
}

} // namespace
