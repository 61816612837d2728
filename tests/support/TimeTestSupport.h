#pragma once

// Short makers of dates and times for tests. Header-only: the support library
// itself links none of the project's libraries.

#include <cstdint>

#include "core/Time.h"

namespace TestSupport {

inline DateRecord D(unsigned day, unsigned month, unsigned year) {
  return DateRecord(static_cast<uint8_t>(day), static_cast<Month>(month), year);
}

inline TimeObject T(unsigned day, unsigned month, unsigned year, unsigned h, unsigned m, unsigned s,
                    int32_t zone = 0) {
  return TimeObject(D(day, month, year),
                    TimeOfDay(static_cast<uint8_t>(h), static_cast<uint8_t>(m), static_cast<uint8_t>(s)),
                    TimeZone(zone));
}

} // namespace TestSupport
