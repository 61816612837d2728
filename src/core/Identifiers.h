#pragma once

// The 32-bit identities that records carry: an action of the deployment and a computer (client or relay).
// Each is its own type so that an action ID is never passed where a computer ID is meant; both are plain
// values with the order of their numbers. Their text, binary and JSON forms live with those formats.

#include <cstdint>

class ActionID {
public:
  constexpr ActionID() noexcept = default;
  constexpr explicit ActionID(uint32_t value) noexcept : value_(value) {}

  constexpr uint32_t Value() const noexcept { return value_; }

  friend constexpr bool operator==(ActionID a, ActionID b) noexcept { return a.value_ == b.value_; }
  friend constexpr bool operator<(ActionID a, ActionID b) noexcept { return a.value_ < b.value_; }

private:
  uint32_t value_ = 0;
};

class ComputerID {
public:
  constexpr ComputerID() noexcept = default;
  constexpr explicit ComputerID(uint32_t value) noexcept : value_(value) {}

  constexpr uint32_t Value() const noexcept { return value_; }

  friend constexpr bool operator==(ComputerID a, ComputerID b) noexcept { return a.value_ == b.value_; }
  friend constexpr bool operator<(ComputerID a, ComputerID b) noexcept { return a.value_ < b.value_; }

private:
  uint32_t value_ = 0;
};
