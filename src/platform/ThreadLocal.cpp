#include "platform/ThreadLocal.h"

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Thread.h"
#include "text/Format.h"
#include "text/NativeText.h"

namespace UnixPlatform {

ThreadLocalKey::ThreadLocalKey() {
  const int result = pthread_key_create(&key_, nullptr);
  if (result == 0)
    return;
  if (result == EAGAIN)
    throw TooManyThreadLocalKeys();
  if (result == ENOMEM)
    throw InsufficientMemoryToCreateThreadLocalKey();
  throw UnknownThreadLocalError();
}

ThreadLocalKey::~ThreadLocalKey() {
  pthread_key_delete(key_);
}

void SetThreadLocalValue(const ThreadLocalKey& key, void* value) {
  const int result = pthread_setspecific(key.Key(), value);
  if (result == 0)
    return;
  if (result == ENOMEM)
    throw InsufficientMemoryToCreateThreadLocalKey();
  if (result == EINVAL)
    throw InvalidThreadLocalKey();
  throw UnknownThreadLocalError();
}

void* GetThreadLocalValue(const ThreadLocalKey& key) {
  return pthread_getspecific(key.Key());
}

} // namespace UnixPlatform

// ---- disposer registry

namespace {

struct DisposerRegistry {
  // Recursive: a disposed value may itself make or drop a thread-local object.
  std::recursive_mutex lock;
  std::vector<Callable<void()>*> disposers;
};

void DisposeThreadLocals();

// Never destroyed, so that objects going at process exit can still take
// themselves out of it, in whatever order they go.
DisposerRegistry& ThreadLocalDisposers() {
  static DisposerRegistry* const registry = [] {
    auto* made = new DisposerRegistry;
    AtThreadExit(&DisposeThreadLocals);
    return made;
  }();
  return *registry;
}

void DisposeThreadLocals() {
  DisposerRegistry& registry = ThreadLocalDisposers();
  // Held while the disposers run, so that an object cannot go half-way through.
  std::lock_guard<std::recursive_mutex> held(registry.lock);
  for (size_t i = 0; i < registry.disposers.size(); ++i)
    (*registry.disposers[i])();
}

} // namespace

void CallThreadLocalDisposerAtThreadExit(Callable<void()>* disposer) {
  DisposerRegistry& registry = ThreadLocalDisposers();
  std::lock_guard<std::recursive_mutex> held(registry.lock);
  registry.disposers.push_back(disposer);
}

void RemoveThreadLocalDisposer(Callable<void()>* disposer) {
  DisposerRegistry& registry = ThreadLocalDisposers();
  std::lock_guard<std::recursive_mutex> held(registry.lock);
  for (auto it = registry.disposers.begin(); it != registry.disposers.end(); ++it) {
    if (*it == disposer) {
      registry.disposers.erase(it);
      return;
    }
  }
}

// ---- thread names

namespace {

ThreadLocalPtr<std::string, DisposeByDeleting>& ThreadNames() {
  static ThreadLocalPtr<std::string, DisposeByDeleting> names;
  return names;
}

} // namespace

void SetThreadName(const char* name) {
  // The kernel's name too (15 bytes at most), so that ps, top and /proc tell the threads apart; a name it
  // refuses leaves the old one there.
  const std::string kernelName = std::string(name).substr(0, 15);
  static_cast<void>(::pthread_setname_np(::pthread_self(), kernelName.c_str()));
  auto copy = std::make_unique<std::string>(name);
  delete ThreadNames().Exchange(copy.get());
  copy.release();
}

AutoUString<UTF8> GetThreadName() {
  const std::string id = std::to_string(UnixPlatform::CurrentThreadIdentifier());
  const auto* idBytes = reinterpret_cast<const uint8_t*>(id.data());
  const UStringRef<UTF8> idText(idBytes, idBytes + id.size());
  const std::string* name = ThreadNames().Get();
  if (name == nullptr)
    return MakeUString(idText);
  const AutoUString<UTF8> nameText =
      UnixPlatform::ToUTF8(UStringRef<Local8Bit>(name->data(), name->data() + name->size()));
  return MakeUString(UFixedFormat(U8("{name} ({id})")) + nameText.Ref() + idText);
}

std::string GetThreadNameBytes() {
  const std::string* name = ThreadNames().Get();
  return name == nullptr ? std::string() : *name;
}

// ---- out of memory

const char* MemoryFullError::what() const noexcept {
  return "MemoryFullError";
}

namespace {
void ThrowMemoryFull() {
  throw MemoryFullError(0);
}
} // namespace

void SetNewHandler() {
  std::set_new_handler(&ThrowMemoryFull);
}
