#include "platform/ReadWriteLock.h"

#include "platform/ErrorString.h"

PthreadError::PthreadError(int errorNumber)
    : ExceptionPL(MakeErrorString(static_cast<uint32_t>(errorNumber)).Ref()),
      errorNumber_(static_cast<int32_t>(errorNumber)) {}

ReadLockAquisition::ReadLockAquisition(pthread_rwlock_t& lock) : lock_(&lock) {
  int result = pthread_rwlock_rdlock(lock_);
  if (result != 0)
    throw PthreadError(result);
}

ReadLockAquisition::~ReadLockAquisition() {
  try {
    if (lock_ != nullptr) {
      pthread_rwlock_t* lock = lock_;
      lock_ = nullptr;
      int result = pthread_rwlock_unlock(lock);
      if (result != 0)
        throw PthreadError(result);
    }
  } catch (...) {
  }
}
