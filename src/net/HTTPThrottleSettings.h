#pragma once

// How one transfer wants to be throttled: a fixed rate, the group that shares it on the serving side, and
// the dynamic throttle that follows the client's arrival reports. A downloading client sends these as
// request fields (PutThrottleHeaders); the serving relay reads them back and throttles its response.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"

struct DynamicThrottleSettings {
  DynamicThrottleSettings() noexcept = default;
  DynamicThrottleSettings(bool enabled, uint64_t maximum, uint64_t minimum, uint8_t percentage) noexcept
      : enabled(enabled), maximumBytesPerSecond(maximum), minimumBytesPerSecond(minimum),
        percentage(percentage) {}

  bool enabled = false;
  uint64_t maximumBytesPerSecond = 0;
  uint64_t minimumBytesPerSecond = 0;
  // Share of the estimated bandwidth the transfer may use.
  uint8_t percentage = 0;
};

struct HTTPThrottleSettings {
  HTTPThrottleSettings() = default;
  HTTPThrottleSettings(uint64_t bytesPerSecond, const UStringRef<UTF8>& group,
                       const DynamicThrottleSettings& dynamic)
      : bytesPerSecond(bytesPerSecond), throttleGroup(group), dynamic(dynamic) {}

  // 0: no fixed limit.
  uint64_t bytesPerSecond = 0;
  // Empty: no group.
  CopiedUString<UTF8> throttleGroup;
  DynamicThrottleSettings dynamic;
};
