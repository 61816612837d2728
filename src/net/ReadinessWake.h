#pragma once

// A descriptor that a readiness wait watches for reading, which any thread makes ready to end the wait
// early. Signals coalesce: one drain takes back every signal given before it, and a signal given while an
// earlier one is still undrained costs no system call, so many threads signalling within one pass of the
// waiter write the descriptor once.

#include <atomic>

#include "core/DebuggableException.h"

class ReadinessWakeError : public DebuggableException {};

class ReadinessWake {
public:
  // Throws ReadinessWakeError when no descriptor can be made.
  ReadinessWake();
  ReadinessWake(const ReadinessWake&) = delete;
  ReadinessWake& operator=(const ReadinessWake&) = delete;
  ~ReadinessWake();

  int Descriptor() const noexcept { return descriptor_; }
  // From any thread; never blocks. What the thread did before it is seen by the drainer after the Drain
  // that takes the signal back.
  void Signal() noexcept;
  // Not ready again until the next signal.
  void Drain() noexcept;

private:
  int descriptor_;
  // A signal was given since the last drain, so the descriptor is ready or about to be.
  std::atomic<bool> pending_{false};
};
