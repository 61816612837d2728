/*
 * Checks the scoped read and write holders of a pthread read-write lock and the error text they
 * throw. The lock's state is observed by tries from a second thread, which return at once whether
 * or not the lock is held. Errors are provoked by locking again on the thread that already has the
 * write lock.
 */
#include "platform/ReadWriteLock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/ErrorString.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;

TEST(ErrorStringTest, DecimalDigitsAfterLiteralPrefix) {
  // The digits are decimal in spite of the "0x": 13 stays "13" and does not become "d".
  EXPECT_EQ(Text(MakeErrorString(13).Ref()), "Error 0x13%: Unknown");
  EXPECT_EQ(Text(MakeErrorString(0).Ref()), "Error 0x0%: Unknown");
}

bool WriterCanLock(pthread_rwlock_t& lock) {
  bool locked = false;
  std::thread t([&] {
    if (pthread_rwlock_trywrlock(&lock) == 0) {
      locked = true;
      pthread_rwlock_unlock(&lock);
    }
  });
  t.join();
  return locked;
}

TEST(ReadLockAquisitionTest, HoldsReadLockForItsScope) {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  {
    ReadLockAquisition reading(lock);
    // Two read holds on one thread; both end with the block, and only then can a writer get in.
    ReadLockAquisition again(lock); // readers share
    EXPECT_FALSE(WriterCanLock(lock));
  }
  EXPECT_TRUE(WriterCanLock(lock));
  pthread_rwlock_destroy(&lock);
}

TEST(ReadLockAquisitionTest, FailingLockThrowsPthreadError) {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  ASSERT_EQ(pthread_rwlock_wrlock(&lock), 0);
  try {
    ReadLockAquisition reading(lock); // this thread holds the write lock
    FAIL() << "no error";
  } catch (const PthreadError& e) {
    EXPECT_EQ(e.ErrorNumber(), EDEADLK);
    // On Linux, where EDEADLK is 35, this reads "Error 0x35%: Unknown".
    EXPECT_EQ(Text(e.uwhat()), "Error 0x" + std::to_string(EDEADLK) + "%: Unknown");
  }
  // One unlock is enough: the constructor threw, so no destructor ran for the failed read holder.
  pthread_rwlock_unlock(&lock);
  EXPECT_TRUE(WriterCanLock(lock));
  pthread_rwlock_destroy(&lock);
}

bool ReaderCanLock(pthread_rwlock_t& lock) {
  bool locked = false;
  std::thread t([&] {
    if (pthread_rwlock_tryrdlock(&lock) == 0) {
      locked = true;
      pthread_rwlock_unlock(&lock);
    }
  });
  t.join();
  return locked;
}

TEST(WriteLockAquisitionTest, ExcludesReadersAndWritersForItsScope) {
  ReaderWriterLock lock;
  {
    WriteLockAquisition writing(lock);
    EXPECT_FALSE(ReaderCanLock(lock.Native()));
    EXPECT_FALSE(WriterCanLock(lock.Native()));
  }
  EXPECT_TRUE(ReaderCanLock(lock.Native()));
  {
    ReadLockAquisition reading(lock);
    EXPECT_FALSE(WriterCanLock(lock.Native()));
  }
  EXPECT_TRUE(WriterCanLock(lock.Native()));
}

TEST(WriteLockAquisitionTest, FailingLockThrowsAndLeavesTheLockAsItWas) {
  ReaderWriterLock lock;
  WriteLockAquisition writing(lock);
  // Pass 0 tries a second write hold, pass 1 a read hold. Both are refused on the thread that is
  // already writing.
  for (int kind = 0; kind < 2; ++kind) {
    try {
      if (kind == 0)
        WriteLockAquisition again(lock); // this thread already holds it
      else
        ReadLockAquisition reading(lock);
      FAIL() << "no error " << kind;
    } catch (const PthreadError& e) {
      EXPECT_EQ(e.ErrorNumber(), EDEADLK) << kind;
    }
  }
  // Still write-locked after two failures, so neither failed holder has unlocked what the first
  // one owns.
  EXPECT_FALSE(ReaderCanLock(lock.Native()));
}

} // namespace
