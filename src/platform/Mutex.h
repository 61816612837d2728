#pragma once

// Recursive locks of the platform layer.
//
// UnixPlatform::Mutex counts its own recursion: a plain pthread mutex and a
// condition variable guard the owner thread and a depth count; the plain mutex
// is held only inside the functions below, never while caller code runs.
// AccessLock is a recursive pthread mutex for long-lived objects guarded as a
// whole.

#include <pthread.h>

#include <cstdint>
#include <stdexcept>

#include "core/DebuggableException.h"

namespace UnixPlatform {

// A failing pthread call of a Mutex; carries the error number it returned.
class MutexError : public DebuggableException {
public:
  explicit MutexError(int errorNumber) : errorNumber_(static_cast<int32_t>(errorNumber)) {}
  int32_t ErrorNumber() const { return errorNumber_; }

private:
  int32_t errorNumber_;
};

// A release by a thread that does not hold the mutex: a programming error,
// reported rather than giving up another thread's hold.
class MutexNotHeld : public std::logic_error {
public:
  MutexNotHeld() : std::logic_error("MutexNotHeld: released by a thread that does not hold it") {}
};

// Throws E made from result when a pthread call did not return 0.
template <class E>
void ThrowError(int result) {
  if (result != 0)
    throw E(result);
}

// A condition-attribute object with default attributes, destroyed however the
// scope is left.
template <class E>
class CondAttr {
public:
  CondAttr() { ThrowError<E>(pthread_condattr_init(&attr_)); }
  ~CondAttr() { pthread_condattr_destroy(&attr_); }
  CondAttr(const CondAttr&) = delete;
  CondAttr& operator=(const CondAttr&) = delete;
  pthread_condattr_t* Get() { return &attr_; }

private:
  pthread_condattr_t attr_;
};

template <class E>
void InitializeConditionVariable(pthread_cond_t& condition) {
  CondAttr<E> attr;
  ThrowError<E>(pthread_cond_init(&condition, attr.Get()));
}

// Locks an internal pthread mutex and unlocks it when the scope is left,
// including by an exception. Unlock() gives it up early and reports failure.
template <class E>
class LockedPthreadInternalMutex {
public:
  explicit LockedPthreadInternalMutex(pthread_mutex_t& mutex) : mutex_(&mutex) {
    ThrowError<E>(pthread_mutex_lock(mutex_));
  }
  ~LockedPthreadInternalMutex() {
    if (mutex_ != nullptr)
      pthread_mutex_unlock(mutex_);
  }
  LockedPthreadInternalMutex(const LockedPthreadInternalMutex&) = delete;
  LockedPthreadInternalMutex& operator=(const LockedPthreadInternalMutex&) = delete;

  void Unlock() {
    pthread_mutex_t* mutex = mutex_;
    mutex_ = nullptr;
    ThrowError<E>(pthread_mutex_unlock(mutex));
  }
  pthread_mutex_t& Internal() { return *mutex_; }

private:
  pthread_mutex_t* mutex_;
};

// Recursive mutex with its own depth count. Acquired with WaitForMutex or
// TryMutex, released with ReleaseMutex; normally through AutoMutexAquisition.
// It must be free and have no waiters when destroyed.
class Mutex {
public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Only with the internal mutex held.
  bool Available() const;
  void Acquire();
  // Throws MutexNotHeld, changing nothing, unless the calling thread holds it.
  void Release();

private:
  friend Mutex* WaitForMutex(Mutex&);
  friend Mutex* TryMutex(Mutex&);
  friend void ReleaseMutex(Mutex*);

  pthread_mutex_t internal_;
  pthread_cond_t condition_;
  pthread_t owner_;
  uint32_t depth_;
};

// Blocks until the calling thread holds m; never returns null.
Mutex* WaitForMutex(Mutex& m);
// Takes m when it is free or already held by the calling thread; null when
// another thread holds it.
Mutex* TryMutex(Mutex& m);
// Gives up one acquisition; null does nothing. Throws MutexNotHeld when the
// calling thread does not hold m.
void ReleaseMutex(Mutex* m);

} // namespace UnixPlatform

// The same lock under the name used outside the platform layer.
class Mutex : public UnixPlatform::Mutex {
public:
  Mutex() = default;
};

// Holds one acquisition of a UnixPlatform::Mutex and releases it when
// destroyed. Assignment and construction from another holder move.
class AutoMutexAquisition {
public:
  AutoMutexAquisition() = default;
  explicit AutoMutexAquisition(UnixPlatform::Mutex* acquired) : mutex_(acquired) {}
  AutoMutexAquisition(AutoMutexAquisition& other) : mutex_(other.mutex_) { other.mutex_ = nullptr; }
  AutoMutexAquisition(AutoMutexAquisition&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
  ~AutoMutexAquisition();

  AutoMutexAquisition& operator=(AutoMutexAquisition& other);
  AutoMutexAquisition& operator=(AutoMutexAquisition&& other) { return *this = other; }

  UnixPlatform::Mutex* Held() const { return mutex_; }

private:
  UnixPlatform::Mutex* mutex_ = nullptr;
};

// Recursive pthread mutex; failing pthread calls are not reported. A waiter spins a
// moment before it blocks: the locks guard short lookups that many threads make.
class AccessLock {
public:
  AccessLock();
  ~AccessLock();
  AccessLock(const AccessLock&) = delete;
  AccessLock& operator=(const AccessLock&) = delete;

  void Lock();
  void Unlock();

private:
  pthread_mutex_t mutex_;
};

// Holds an AccessLock for its scope.
class AccessLocker {
public:
  explicit AccessLocker(AccessLock& lock) : lock_(lock) { lock_.Lock(); }
  ~AccessLocker() { lock_.Unlock(); }
  AccessLocker(const AccessLocker&) = delete;
  AccessLocker& operator=(const AccessLocker&) = delete;

private:
  AccessLock& lock_;
};

// Counts the copies of an object on a heap counter made when it is first
// copied. The counter is not locked: the copies stay on one thread.
class ReferenceCounterPL {
public:
  ReferenceCounterPL() = default;
  ReferenceCounterPL(const ReferenceCounterPL& other);
  ReferenceCounterPL& operator=(const ReferenceCounterPL&) = delete;
  virtual ~ReferenceCounterPL();

protected:
  // No other copy shares the counter.
  bool LastHolder() const { return counter_ == nullptr || *counter_ == 1; }
  // This object and other are copies of one another.
  bool SharesCounterWith(const ReferenceCounterPL& other) const {
    return this == &other || (counter_ != nullptr && counter_ == other.counter_);
  }
  // For assignment: gives up this object's share and shares other's counter (made at 1 when other has
  // none). Nothing for copies of one another.
  void ShareCounterOf(const ReferenceCounterPL& other) {
    if (SharesCounterWith(other))
      return;
    if (counter_ != nullptr && --*counter_ == 0)
      delete counter_;
    if (other.counter_ == nullptr)
      other.counter_ = new uint32_t(1);
    counter_ = other.counter_;
    ++*counter_;
  }

private:
  mutable uint32_t* counter_ = nullptr;
};

class CriticalSectionTokenPL;

// A critical section; held by whoever has a token made on it.
class CriticalSectionPL : public AccessLock {
public:
  CriticalSectionPL() = default;
  CriticalSectionTokenPL GetToken() const;
};

// Proof that a critical section is held. The lock stays held while any copy
// of the token exists; tokens are copied and destroyed only on the thread that
// holds the lock, which is what makes the unlocked counter safe.
class CriticalSectionTokenPL : public ReferenceCounterPL {
public:
  explicit CriticalSectionTokenPL(AccessLock& lock) : lock_(&lock) { lock_->Lock(); }
  CriticalSectionTokenPL(const CriticalSectionTokenPL& other) = default;
  CriticalSectionTokenPL& operator=(const CriticalSectionTokenPL&) = delete;
  ~CriticalSectionTokenPL() override;

private:
  AccessLock* lock_;
};

inline CriticalSectionTokenPL CriticalSectionPL::GetToken() const {
  // Locking does not change what the section guards.
  return CriticalSectionTokenPL(const_cast<CriticalSectionPL&>(*this));
}
