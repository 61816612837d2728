#include "platform/Thread.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/StringPL.h"
#include "platform/Mutex.h"

// ---- thread-exit routines

namespace {

struct ExitRoutineList {
  std::mutex lock;
  std::vector<void (*)()> routines;
};

// Never destroyed: detached threads may still end while the process exits.
ExitRoutineList& ExitRoutines() {
  static ExitRoutineList* const list = new ExitRoutineList;
  return *list;
}

} // namespace

void AtThreadExit(void (*routine)()) {
  ExitRoutineList& list = ExitRoutines();
  std::lock_guard<std::mutex> held(list.lock);
  list.routines.push_back(routine);
}

void DoThreadExitRoutines() {
  std::vector<void (*)()> routines;
  {
    ExitRoutineList& list = ExitRoutines();
    std::lock_guard<std::mutex> held(list.lock);
    routines = list.routines;
  }
  for (void (*routine)() : routines)
    routine();
}

// ---- joinable threads

namespace UnixPlatform {

namespace {

// Destroys a pthread attribute object however the scope is left.
class ThreadAttributes {
public:
  ThreadAttributes() { ThrowError<ThreadError>(pthread_attr_init(&attr_)); }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* Get() { return &attr_; }

private:
  pthread_attr_t attr_;
};

void* ThreadFunction(void* argument) {
  // The start routine holds its own reference, so the data outlives every handle.
  std::unique_ptr<std::shared_ptr<ThreadData>> hold(static_cast<std::shared_ptr<ThreadData>*>(argument));
  ThreadData& data = **hold;
  (*data.body)();
  DoThreadExitRoutines();
  data.finished.store(true, std::memory_order_release);
  return nullptr;
}

} // namespace

uint64_t ThreadIdentifierValue(pthread_t id) {
  static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "pthread_t wider than 64 bits");
  uint64_t value = 0;
  std::memcpy(&value, &id, sizeof id);
  return value;
}

uint64_t CurrentThreadIdentifier() {
  return ThreadIdentifierValue(pthread_self());
}

Thread CreateThread(Callable<void()>& body) {
  ThreadAttributes attributes;
  size_t stackSize = 0;
  ThrowError<ThreadError>(pthread_attr_getstacksize(attributes.Get(), &stackSize));
  if (stackSize < MinStackSize)
    ThrowError<ThreadError>(pthread_attr_setstacksize(attributes.Get(), MinStackSize));

  auto data = std::make_shared<ThreadData>(body);
  auto startReference = std::make_unique<std::shared_ptr<ThreadData>>(data);
  pthread_t id{};
  ThrowError<ThreadError>(pthread_create(&id, attributes.Get(), &ThreadFunction, startReference.get()));
  startReference.release(); // the thread owns it now
  return Thread(id, std::move(data));
}

void JoinThread(Thread thread) {
  if (thread.IsNull())
    return;
  ThrowError<ThreadError>(pthread_join(thread.PThread(), nullptr));
}

bool TryJoinThread(Thread thread) {
  if (thread.IsNull())
    return true;
  if (!thread.IsFinished())
    return false;
  ThrowError<ThreadError>(pthread_join(thread.PThread(), nullptr));
  return true;
}

} // namespace UnixPlatform

// ---- AutoThread

AutoThread::~AutoThread() {
  try {
    UnixPlatform::JoinThread(thread_);
  } catch (...) {
    // A join fails only for a handle that is not joinable; nothing is left to wait for.
  }
}

AutoThread& AutoThread::operator=(AutoThread& other) {
  if (&other == this)
    return *this;
  AutoThread previous(other.Release());
  Swap(previous);
  return *this; // previous joins the thread owned until now
}

AutoThread AutoThread::CreateThread(Callable<void()>& body) {
  return Seize(UnixPlatform::CreateThread(body));
}

AutoThread AutoThread::Seize(UnixPlatform::Thread thread) {
  return AutoThread(std::move(thread));
}

UnixPlatform::Thread AutoThread::Release() {
  UnixPlatform::Thread released = std::move(thread_);
  thread_ = UnixPlatform::Thread();
  return released;
}

void AutoThread::Swap(AutoThread& other) {
  std::swap(thread_, other.thread_);
}

// ---- PortableThread

namespace {

struct PortableStartRecord {
  void (*routine)(void*);
  void* argument;
  PortableThread* thread;
};

// Runs the record's routine, dropping whatever escapes it: a detached thread has no one to report to.
// False when there is nothing to run.
bool RunStartRecord(const PortableStartRecord* record) {
  if (record == nullptr || record->thread == nullptr)
    return false;
  try {
    record->routine(record->argument);
  } catch (...) {
  }
  return true;
}

} // namespace

PortableThread::PortableThread(void (*routine)(void*), void* argument, bool waitForCompletion)
    : routine_(routine), argument_(argument), waitForCompletion_(waitForCompletion) {}

bool PortableThread::Start() {
  if (!pendingStart_)
    return true;
  pendingStart_ = false;

  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result != 0) {
    std::fprintf(stderr, "Unable to pthread_attr_init (%d)\n", result);
    return false;
  }
  struct Destroy {
    pthread_attr_t* attr;
    ~Destroy() { pthread_attr_destroy(attr); }
  } destroy{&attributes};

  result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (result != 0) {
    std::fprintf(stderr, "Unable to pthread_attr_setdetachstate (%d)\n", result);
    return false;
  }
  size_t stackSize = 0;
  result = pthread_attr_getstacksize(&attributes, &stackSize);
  if (result != 0) {
    std::fprintf(stderr, "Unable to pthread_attr_getstacksize (%d)\n", result);
    return false;
  }
  if (stackSize < MinStackSize) {
    result = pthread_attr_setstacksize(&attributes, MinStackSize);
    if (result != 0) {
      std::fprintf(stderr, "Unable to pthread_attr_setstacksize (%d)\n", result);
      return false;
    }
  }

  auto record = std::make_unique<PortableStartRecord>(PortableStartRecord{routine_, argument_, this});
  // In wait-for-completion mode the new thread may delete this object before
  // pthread_create returns, so the id goes to a local first.
  const bool ownedByThread = waitForCompletion_;
  pthread_t id{};
  result =
      pthread_create(&id, &attributes, ownedByThread ? &WaitForCompletion : &WaitForAbandon, record.get());
  if (result != 0) {
    std::fprintf(stderr, "Unable to pthread_create (%d)\n", result);
    return false;
  }
  record.release(); // the thread owns it now
  if (!ownedByThread)
    id_ = id;
  return true;
}

void* PortableThread::WaitForCompletion(void* argument) {
  {
    const std::unique_ptr<PortableStartRecord> record(static_cast<PortableStartRecord*>(argument));
    if (!RunStartRecord(record.get()))
      return nullptr;
    const Owner thread(record->thread);
  }
  DoThreadExitRoutines();
  return nullptr;
}

void* PortableThread::WaitForAbandon(void* argument) {
  {
    const std::unique_ptr<PortableStartRecord> record(static_cast<PortableStartRecord*>(argument));
    if (!RunStartRecord(record.get()))
      return nullptr;
    const Owner thread(record->thread);
    thread->Complete();
    while (!thread->abandoned_.load(std::memory_order_acquire))
      MilliSecondSleep(100);
  }
  DoThreadExitRoutines();
  return nullptr;
}

bool PortableThread::RunPortableThread(void (*routine)(void*), void* argument) {
  if (routine == nullptr)
    return false;
  Owner thread(new PortableThread(routine, argument, true));
  if (!thread->Start())
    return false;
  thread.release(); // the thread deletes it when its routine has returned
  return true;
}

PortableThread* PortableThread::CreatePortableThread(void (*routine)(void*), void* argument) {
  if (routine == nullptr)
    return nullptr;
  Owner thread(new PortableThread(routine, argument, false));
  if (!thread->Start())
    return nullptr;
  return thread.release();
}

PortableThread* PortableThread::CreatePortableThreadSuspended(void (*routine)(void*), void* argument) {
  if (routine == nullptr)
    return nullptr;
  return new PortableThread(routine, argument, false);
}

// ---- LaunchThread

namespace {

struct LaunchRecord {
  void (*function)(void*);
  void* argument;
};

void LaunchThreadHelper(void* argument) {
  std::unique_ptr<LaunchRecord> record(static_cast<LaunchRecord*>(argument));
  try {
    record->function(record->argument);
  } catch (...) {
    // Launched functions report their own failures; nothing escapes the thread.
  }
}

} // namespace

void LaunchThread(void (*function)(void*), void* argument) {
  auto record = std::make_unique<LaunchRecord>(LaunchRecord{function, argument});
  if (!PortableThread::RunPortableThread(&LaunchThreadHelper, record.get()))
    throw ThreadPoolError();
  record.release(); // LaunchThreadHelper owns it now
}
