#pragma once

// A descriptor that a readiness wait watches for reading, which any thread makes ready to end the wait
// early. Signals coalesce: one drain takes back every signal given before it.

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
  // From any thread; never blocks.
  void Signal() noexcept;
  // Not ready again until the next signal.
  void Drain() noexcept;

private:
  int descriptor_;
};
