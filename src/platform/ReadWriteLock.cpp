/*
 * Takes a pthread read-write lock in a constructor and gives it back in the destructor, for
 * readers and writers alike. Failing to lock throws, while both destructors share one release
 * helper that swallows errors.
 */
#include "platform/ReadWriteLock.h"

#include "platform/ErrorString.h"

PthreadError::PthreadError(int errorNumber)
    : ExceptionPL(MakeErrorString(static_cast<uint32_t>(errorNumber)).Ref()),
      errorNumber_(static_cast<int32_t>(errorNumber)) {}

ReadLockAquisition::ReadLockAquisition(pthread_rwlock_t& lock) : lock_(&lock) {
  int result = pthread_rwlock_rdlock(lock_);
  // A constructor that throws gets no destructor call, so a lock that was not taken is not
  // unlocked.
  if (result != 0)
    throw PthreadError(result);
}

namespace {
// Releases the held lock once; the pointer is cleared first so that no path releases it twice.
void Release(pthread_rwlock_t*& held) noexcept {
  try {
    if (held != nullptr) {
      pthread_rwlock_t* lock = held;
      held = nullptr;
      int result = pthread_rwlock_unlock(lock);
      // Caught just below, so it does not leave the destructor.
      if (result != 0)
        throw PthreadError(result);
    }
  } catch (...) {
  }
}
} // namespace

ReadLockAquisition::~ReadLockAquisition() {
  Release(lock_);
}

WriteLockAquisition::WriteLockAquisition(pthread_rwlock_t& lock) : lock_(&lock) {
  int result = pthread_rwlock_wrlock(lock_);
  if (result != 0)
    throw PthreadError(result);
}

WriteLockAquisition::~WriteLockAquisition() {
  Release(lock_);
}
