#pragma once

// Threads. Joinable threads run a Callable<void()> and are joined through a
// Thread handle (or owned by an AutoThread, which joins when destroyed);
// detached threads run a plain function (PortableThread, LaunchThread). Every
// thread gets a stack of at least 512 KiB and runs the process-wide thread-exit
// routines when its body has returned.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/DebuggableException.h"
#include "platform/Callable.h"

constexpr unsigned int MinimumStackSize() {
  return 0x80000;
}
// The smallest stack a thread of this system gets, in bytes.
inline constexpr uint32_t MinStackSize = MinimumStackSize();

// Registers a routine that every thread started by the system runs when its
// body has returned, in order of registration. The main thread never runs them.
void AtThreadExit(void (*routine)());
// Runs every registered routine on the calling thread.
void DoThreadExitRoutines();

// A failing thread call (LaunchThread could not start a thread).
class ThreadPoolError : public DebuggableException {};

// Starts a detached thread running function(argument); an exception escaping
// the function is dropped. Throws ThreadPoolError when no thread could start.
void LaunchThread(void (*function)(void*), void* argument);

namespace UnixPlatform {

// A failing pthread call of the thread functions; carries its error number.
class ThreadError : public DebuggableException {
public:
  explicit ThreadError(int errorNumber) : errorNumber_(static_cast<int32_t>(errorNumber)) {}
  int32_t ErrorNumber() const { return errorNumber_; }

private:
  int32_t errorNumber_;
};

// The pthread id as a number for text and logs. pthread_t is opaque; compare
// ids with pthread_equal, never as numbers.
uint64_t ThreadIdentifierValue(pthread_t id);
// The calling thread's id as a number.
uint64_t CurrentThreadIdentifier();

// Shared by every handle of one joinable thread.
struct ThreadData {
  explicit ThreadData(Callable<void()>& callable) : body(&callable) {}
  Callable<void()>* body; // not owned: the starter keeps it alive until the thread ends
  std::atomic<bool> finished{false};
};

// A copyable handle of a joinable thread; the null thread has no data.
class Thread {
public:
  Thread() = default;
  Thread(pthread_t id, std::shared_ptr<ThreadData> data) : id_(id), data_(std::move(data)) {}

  bool IsNull() const { return data_ == nullptr; }
  pthread_t PThread() const { return id_; }
  // True once the body and the exit routines have run.
  bool IsFinished() const { return data_ != nullptr && data_->finished.load(std::memory_order_acquire); }

private:
  pthread_t id_{};
  std::shared_ptr<ThreadData> data_;
};

// Starts a joinable thread running body; body must outlive the thread. An
// exception escaping body ends the process, so bodies catch what they throw.
Thread CreateThread(Callable<void()>& body);
// Waits for the thread's end; the null thread returns at once.
void JoinThread(Thread thread);
// Joins the thread when it has finished: true then (and for the null thread),
// false while it runs. A thread is joined once; its owner then drops the handle.
bool TryJoinThread(Thread thread);

} // namespace UnixPlatform

// The single owner of one joinable thread; joins it when destroyed. Movable,
// not copyable.
class AutoThread {
public:
  AutoThread() = default;
  AutoThread(AutoThread& other) : thread_(other.Release()) {}
  AutoThread(AutoThread&& other) noexcept : thread_(other.Release()) {}
  ~AutoThread();

  // Joins the thread owned so far, then takes the other's thread.
  AutoThread& operator=(AutoThread& other);
  AutoThread& operator=(AutoThread&& other) { return *this = other; }

  static AutoThread CreateThread(Callable<void()>& body);
  static AutoThread Seize(UnixPlatform::Thread thread);
  // Hands the thread out; this owner keeps the null thread.
  UnixPlatform::Thread Release();
  void Swap(AutoThread& other);

  const UnixPlatform::Thread& Get() const { return thread_; }

private:
  explicit AutoThread(UnixPlatform::Thread thread) : thread_(std::move(thread)) {}
  UnixPlatform::Thread thread_;
};

// A detached thread running routine(argument). In wait-for-completion mode the
// thread deletes this object when the routine has returned; in wait-for-abandon
// mode it sets complete and deletes the object only after the owner's Abandon().
class PortableThread {
public:
  // A detached thread that cleans up after itself; false when routine is null
  // or no thread could start.
  static bool RunPortableThread(void (*routine)(void*), void* argument);
  // A thread whose object lives until Abandon(); null when it could not start.
  static PortableThread* CreatePortableThread(void (*routine)(void*), void* argument);
  // The same object, not started yet: the owner calls Start().
  static PortableThread* CreatePortableThreadSuspended(void (*routine)(void*), void* argument);

  // Starts the thread once; later calls return true. Failures go to standard
  // error and give false.
  bool Start();
  // Gives the object up; the thread deletes it after its routine has returned.
  void Abandon() { abandoned_.store(true, std::memory_order_release); }
  void Complete() { complete_.store(true, std::memory_order_release); }
  bool IsComplete() const { return complete_.load(std::memory_order_acquire); }
  // Valid once Start() has succeeded.
  pthread_t Id() const { return id_; }

  // Start routines of the two modes; the argument is the start record.
  static void* WaitForCompletion(void* record);
  static void* WaitForAbandon(void* record);

private:
  PortableThread(void (*routine)(void*), void* argument, bool waitForCompletion);
  ~PortableThread() = default;
  PortableThread(const PortableThread&) = delete;
  PortableThread& operator=(const PortableThread&) = delete;
  // Holds the object until the thread or the owner takes it; the destructor is private.
  struct Deleter {
    void operator()(PortableThread* thread) const noexcept { delete thread; }
  };
  using Owner = std::unique_ptr<PortableThread, Deleter>;

  std::atomic<bool> abandoned_{false};
  std::atomic<bool> complete_{false};
  void (*routine_)(void*);
  void* argument_;
  bool pendingStart_ = true;
  bool waitForCompletion_;
  pthread_t id_{};
};
