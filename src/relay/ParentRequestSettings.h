#pragma once

// What the parent requester reads of a service above it: the gather options (a higher library) give the
// throttle of every connection through ThrottleSettingsSource.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"

// Its answers change only with the settings (ConfigurationGeneration), so a reader may keep them while the
// settings stay as they were.
class ThrottleSettingsSource {
public:
  virtual ~ThrottleSettingsSource();
  virtual uint32_t GetDownloadLimitBytesPerSecond() const = 0;
  virtual AutoUString<UTF8> GetThrottleGroup() const = 0;
  virtual bool GetDynamicThrottleEnabled() const = 0;
  virtual uint32_t GetDynamicThrottleMaxBytesPerSecond() const = 0;
  virtual uint32_t GetDynamicThrottleMinBytesPerSecond() const = 0;
  virtual uint32_t GetDynamicThrottlePercentage() const = 0;
};
