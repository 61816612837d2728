#include "net/ReadinessWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

ReadinessWake::ReadinessWake() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (descriptor_ == -1)
    throw ReadinessWakeError();
}

ReadinessWake::~ReadinessWake() {
  ::close(descriptor_);
}

void ReadinessWake::Signal() noexcept {
  // Already pending: the signal that set the flag writes the descriptor, and the drain that clears it
  // acquires this thread's work along with it.
  if (pending_.exchange(true, std::memory_order_acq_rel))
    return;
  const uint64_t one = 1;
  // EAGAIN means the counter is full: the descriptor is ready anyway.
  while (::write(descriptor_, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void ReadinessWake::Drain() noexcept {
  uint64_t count = 0;
  while (::read(descriptor_, &count, sizeof count) == -1 && errno == EINTR) {
  }
  // Cleared after the read, never before: a signal between the two would write, the read would take its
  // write, and the flag it set would stay with nothing to drain, so that no later signal wrote at all. A
  // signal that finds the flag still set is acquired here; one after this writes again. A write still to
  // come of a signal taken here leaves the descriptor ready once more, for nothing.
  pending_.exchange(false, std::memory_order_acq_rel);
}
