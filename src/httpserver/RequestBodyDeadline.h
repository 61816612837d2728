#pragma once

// How long a request body may keep its request thread: "ReadTimeOut" in all, and after the first 10 s at
// least 1 KiB a second on average, however the bytes are spread. The clock runs only while the server waits
// for the client's bytes, from the first wait on: an endpoint's own work between two reads is not the
// client's delay, and a client that sends a head and then nothing is as slow as one that trickles.

#include <cstdint>

#include "core/Time.h"

class RequestBodyDeadline {
public:
  static constexpr TimeInterval kGrace = TimeInterval(10000000);
  static constexpr uint64_t kMinimumBytesPerSecond = 1024;

  // The server waited this long for the client.
  void Waited(TimeInterval interval) noexcept { waited_ += interval; }
  // Body bytes (framing included) came from the client.
  void Received(uint64_t bytes) noexcept { bytes_ += bytes; }

  // The limit is "ReadTimeOut"; 0 sets none, but the rate still holds.
  bool Passed(TimeInterval limit) const noexcept {
    if (limit != TimeInterval::Zero() && waited_ > limit)
      return true;
    if (waited_ <= kGrace)
      return false;
    const auto us = static_cast<uint64_t>(waited_.Microseconds());
    // Split so that no product overflows, whatever the wait.
    const uint64_t due =
        us / 1000000 * kMinimumBytesPerSecond + us % 1000000 * kMinimumBytesPerSecond / 1000000;
    return bytes_ < due;
  }

  TimeInterval WaitedFor() const noexcept { return waited_; }
  uint64_t BytesReceived() const noexcept { return bytes_; }

private:
  TimeInterval waited_;
  uint64_t bytes_ = 0;
};
