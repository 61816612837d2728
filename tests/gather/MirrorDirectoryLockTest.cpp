/*
 * Checks that a content folder can be held by one token at a time. AcquireLock enters the folder
 * in the shared table behind MirrorDirectoryLock::The() or throws at once, and the end of the
 * token takes it out again. The tests share that table, so each uses paths of its own. The paths
 * serve as keys here; the tests create no such folders.
 */
#include "gather/MirrorDirectoryLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"

namespace {

using TestSupport::Loc;
using TestSupport::Str;

std::string Message(const ExceptionPL& e) {
  return Str(e.uwhat());
}

TEST(MirrorDirectoryLock, AFolderInUseIsRefusedAtOnceAndFreedWithItsToken) {
  const FileLocation folder = Loc("/srv/content/enterprisemirror_1_5");
  {
    MirrorDirectoryLockToken first;
    first.AcquireLock(folder);
    EXPECT_TRUE(MirrorDirectoryLock::The().IsLocked(folder));
    MirrorDirectoryLockToken second;
    try {
      second.AcquireLock(folder);
      ADD_FAILURE() << "a folder in use was taken twice";
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(Message(e), "MirrorDirectoryLock: Cannot acquire lock... already locked");
    }
    EXPECT_FALSE(second.Held());
  }
  // The failed token released nothing, the first gave the folder back.
  EXPECT_FALSE(MirrorDirectoryLock::The().IsLocked(folder));
  MirrorDirectoryLockToken again;
  again.AcquireLock(folder);
  EXPECT_TRUE(again.Held());
}

// The refusal has to come before the second folder is entered, or b would stay locked with no
// token to free it.
TEST(MirrorDirectoryLock, ASecondAcquireOnOneTokenKeepsTheFirstFolder) {
  const FileLocation a = Loc("/srv/content/manymirror_2_1_7");
  const FileLocation b = Loc("/srv/content/manymirror_2_2_8");
  MirrorDirectoryLockToken token;
  token.AcquireLock(a);
  try {
    token.AcquireLock(b);
    ADD_FAILURE() << "a held token took a second folder";
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(Message(e), "MirrorDirectoryLockToken: AcquireLock called when it is already locked");
  }
  EXPECT_TRUE(MirrorDirectoryLock::The().IsLocked(a));
  EXPECT_FALSE(MirrorDirectoryLock::The().IsLocked(b));
}

TEST(MirrorDirectoryLock, OfManyTakersAtOnceExactlyOneHoldsTheFolder) {
  const FileLocation folder = Loc("/srv/content/enterprisemirror_3_9");
  std::atomic<int> held{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The tokens outlive the threads, so the winner keeps the folder until the count is read. Were
  // they local to the threads, a later taker could rightly succeed too.
  std::vector<MirrorDirectoryLockToken> tokens(16);
  for (MirrorDirectoryLockToken& token : tokens)
    threads.emplace_back([&] {
      // Holds the threads back until all are started, so that they compete for the folder.
      while (!go.load())
        std::this_thread::yield();
      try {
        token.AcquireLock(folder);
        ++held;
      } catch (const ExceptionPL&) {
      }
    });
  go = true;
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(held.load(), 1);
}

} // namespace
