#include "platform/Mutex.h"

namespace {

// Tells the core that this is a spin: the other hyper-thread gets the cycles.
inline void CPURelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

} // namespace

namespace UnixPlatform {

Mutex::Mutex() : owner_(), depth_(0) {
  ThrowError<MutexError>(pthread_mutex_init(&internal_, nullptr));
  try {
    InitializeConditionVariable<MutexError>(condition_);
  } catch (...) {
    pthread_mutex_destroy(&internal_);
    throw;
  }
}

Mutex::~Mutex() {
  pthread_mutex_destroy(&internal_);
  pthread_cond_destroy(&condition_);
}

bool Mutex::Available() const {
  return depth_ == 0 || pthread_equal(owner_, pthread_self()) != 0;
}

void Mutex::Acquire() {
  owner_ = pthread_self();
  ++depth_;
}

void Mutex::Release() {
  if (depth_ == 0 || pthread_equal(owner_, pthread_self()) == 0)
    throw MutexNotHeld();
  --depth_;
  if (depth_ == 0)
    ThrowError<MutexError>(pthread_cond_signal(&condition_));
}

Mutex* WaitForMutex(Mutex& m) {
  LockedPthreadInternalMutex<MutexError> locked(m.internal_);
  while (!m.Available()) {
    // A wake-up without the mutex being free simply tests again.
    ThrowError<MutexError>(pthread_cond_wait(&m.condition_, &m.internal_));
  }
  m.Acquire();
  locked.Unlock();
  return &m;
}

Mutex* TryMutex(Mutex& m) {
  LockedPthreadInternalMutex<MutexError> locked(m.internal_);
  Mutex* result = nullptr;
  if (m.Available()) {
    m.Acquire();
    result = &m;
  }
  locked.Unlock();
  return result;
}

void ReleaseMutex(Mutex* m) {
  if (m == nullptr)
    return;
  LockedPthreadInternalMutex<MutexError> locked(m->internal_);
  m->Release();
  locked.Unlock();
}

} // namespace UnixPlatform

AutoMutexAquisition::~AutoMutexAquisition() {
  UnixPlatform::ReleaseMutex(mutex_);
}

AutoMutexAquisition& AutoMutexAquisition::operator=(AutoMutexAquisition& other) {
  if (&other == this)
    return *this; // releasing here would give up a hold still claimed
  UnixPlatform::Mutex* previous = mutex_;
  mutex_ = other.mutex_;
  other.mutex_ = nullptr;
  UnixPlatform::ReleaseMutex(previous);
  return *this;
}

AccessLock::AccessLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

AccessLock::~AccessLock() {
  pthread_mutex_destroy(&mutex_);
}

void AccessLock::Lock() {
  // Most holders keep the lock for a few lookups: a waiter that spins a moment takes it without the two
  // system calls and the sleep of a blocked one.
  for (int spin = 0; spin < 100; ++spin) {
    if (pthread_mutex_trylock(&mutex_) == 0)
      return;
    CPURelax();
  }
  pthread_mutex_lock(&mutex_);
}

void AccessLock::Unlock() {
  pthread_mutex_unlock(&mutex_);
}

ReferenceCounterPL::ReferenceCounterPL(const ReferenceCounterPL& other) {
  if (other.counter_ == nullptr)
    other.counter_ = new uint32_t(1);
  counter_ = other.counter_;
  ++*counter_;
}

ReferenceCounterPL::~ReferenceCounterPL() {
  if (counter_ != nullptr && --*counter_ == 0)
    delete counter_;
}

CriticalSectionTokenPL::~CriticalSectionTokenPL() {
  if (LastHolder())
    lock_->Unlock();
}
