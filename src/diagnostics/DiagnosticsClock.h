#pragma once

// The two clocks of the diagnostics login: the monotonic one ages nonces and sessions (600 s), the wall
// clock times lockouts (minutes, as stored failure instants). Both come through this pair so that a test
// can step over ten minutes or a lockout without waiting for them.

#include <functional>

#include "core/Time.h"

struct DiagnosticsClock {
  std::function<TimeMark()> mark;
  std::function<Instant()> wall;

  TimeMark Mark() const { return mark ? mark() : TimeMark::Now(); }
  Instant Wall() const { return wall ? wall() : Instant::Now(); }
};
