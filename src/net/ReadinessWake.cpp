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
  const uint64_t one = 1;
  // EAGAIN means the counter is full: the descriptor is ready anyway.
  while (::write(descriptor_, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void ReadinessWake::Drain() noexcept {
  uint64_t count = 0;
  while (::read(descriptor_, &count, sizeof count) == -1 && errno == EINTR) {
  }
}
