#pragma once

// What the parent requester reads of services above it. The gather options (a higher library) give the
// throttle of every connection through ThrottleSettingsSource; the deployment masthead's TLS 1.2 requirement
// comes through a query that the start-up installs.

#include <cstdint>
#include <functional>

#include "core/DebuggableException.h"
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

// Asked before the start-up installed the query: a connection's protocol floor must not be guessed.
class RequireTLS12QueryUnset : public DebuggableException {};

// Installs the query (an empty function removes it); thread-safe.
void SetRequireTLS12Query(std::function<bool()> query);
// The installed query's answer; RequireTLS12QueryUnset without one.
bool DeploymentRequiresTLS12();
