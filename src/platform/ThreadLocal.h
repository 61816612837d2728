#pragma once

// Per-thread values through one pthread key each, the thread names shown in
// log lines, and the handler that turns a failed allocation into
// MemoryFullError.

#include <pthread.h>

#include <cstdint>
#include <new>
#include <string>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "platform/Callable.h"

namespace UnixPlatform {

class TooManyThreadLocalKeys : public DebuggableException {};
class InsufficientMemoryToCreateThreadLocalKey : public DebuggableException {};
class InvalidThreadLocalKey : public DebuggableException {};
class UnknownThreadLocalError : public DebuggableException {};

// One pthread key, made without a destructor function: values are disposed of
// by the thread-exit routines of the system's own threads.
class ThreadLocalKey {
public:
  ThreadLocalKey();
  // A failed deletion can only mean a key this object did not make; it is
  // not reported from a destructor.
  ~ThreadLocalKey();
  ThreadLocalKey(const ThreadLocalKey&) = delete;
  ThreadLocalKey& operator=(const ThreadLocalKey&) = delete;

  pthread_key_t Key() const { return key_; }

private:
  pthread_key_t key_;
};

void SetThreadLocalValue(const ThreadLocalKey& key, void* value);
// The calling thread's value; null when it has set none.
void* GetThreadLocalValue(const ThreadLocalKey& key);

} // namespace UnixPlatform

// Registers a disposer that runs on every thread started by the system when it
// ends, in order of registration.
void CallThreadLocalDisposerAtThreadExit(Callable<void()>* disposer);
// Takes a disposer out again (an object that goes before the process ends).
void RemoveThreadLocalDisposer(Callable<void()>* disposer);

// One heap value per thread, disposed of when that thread ends through
// Disposer::Dispose(value), the policy of the owning holders (DisposeByDeleting
// for heap values).
template <class T, class Disposer>
class ThreadLocalPtr : public Callable<void()> {
public:
  // When the registration throws, the key member is deleted on the way out.
  ThreadLocalPtr() { CallThreadLocalDisposerAtThreadExit(this); }
  ~ThreadLocalPtr() override {
    RemoveThreadLocalDisposer(this);
    Dispose();
  }
  ThreadLocalPtr(const ThreadLocalPtr&) = delete;
  ThreadLocalPtr& operator=(const ThreadLocalPtr&) = delete;

  // Disposes of the calling thread's value.
  void operator()() override { Dispose(); }

  // The calling thread's value, null when it has none.
  T* Get() const { return static_cast<T*>(UnixPlatform::GetThreadLocalValue(key_)); }
  // Makes value the calling thread's value and returns the one it had before,
  // which the caller now owns.
  T* Exchange(T* value) {
    T* old = Get();
    UnixPlatform::SetThreadLocalValue(key_, value);
    return old;
  }

private:
  void Dispose() {
    T* value = Get();
    if (value == nullptr)
      return;
    UnixPlatform::SetThreadLocalValue(key_, nullptr);
    disposer_.Dispose(value);
  }

  UnixPlatform::ThreadLocalKey key_;
  Disposer disposer_;
};

// Sets the calling thread's name (bytes in the local 8-bit encoding), also as the kernel's name of the
// thread (its first 15 bytes).
void SetThreadName(const char* name);
// The calling thread's name and id for log lines: "{name} ({id})", or only
// the decimal id when the thread has no name.
AutoUString<UTF8> GetThreadName();
// The calling thread's name as given (empty when it has none).
std::string GetThreadNameBytes();

// The allocation failure that operator new reports once SetNewHandler ran.
class MemoryFullError : public std::bad_alloc {
public:
  explicit MemoryFullError(uint32_t size = 0) : size_(size) {}
  const char* what() const noexcept override;
  uint32_t Size() const { return size_; }

private:
  uint32_t size_;
};

// Makes failed allocations throw MemoryFullError; main calls it first.
void SetNewHandler();
