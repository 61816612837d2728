#pragma once

// The largest single allocation while watched: a reader that trusted a declared length would ask for it
// before any content arrived. Replaces the global operator new and delete (every form, nothrow ones too,
// which the fuzzing engine's own allocations take) of the executable, so only one file of an executable may
// include it; a test or fuzz target sets largest to 0 and watching to true around the code it watches.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace TestSupport {
inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest{0};
} // namespace TestSupport

// The replacements pair malloc with free; the compiler cannot see that through the inlined operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (TestSupport::watching.load(std::memory_order_relaxed) &&
      size > TestSupport::largest.load(std::memory_order_relaxed))
    TestSupport::largest.store(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
